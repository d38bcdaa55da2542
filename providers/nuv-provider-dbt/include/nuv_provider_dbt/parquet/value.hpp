#pragma once
// The values the Parquet reader yields: one per top-level column and row. A value keeps the
// column's typing (a 16-bit integer stays distinguishable from a 32-bit one, a timestamp keeps its
// unit) so that callers can accept exactly the kinds they expect and treat the rest as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nuv_provider_dbt::parquet {

enum class TimeUnit : std::uint8_t { Millis, Micros, Nanos };

// A null, or a row whose list column is null.
struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// An INT32 or INT64 column, with the width and signedness of its annotation (a plain INT32 is a
// signed 32-bit integer). `value` holds the number; for unsigned 64-bit columns it holds the
// two's-complement bit pattern, see `as_unsigned`.
struct Integer {
  std::int64_t value = 0;
  std::uint8_t bit_width = 64;  // 8, 16, 32 or 64
  bool is_signed = true;
  [[nodiscard]] std::uint64_t as_unsigned() const { return static_cast<std::uint64_t>(value); }
  friend bool operator==(const Integer&, const Integer&) = default;
};

// A TIMESTAMP column: `value` units since the Unix epoch.
struct Timestamp {
  std::int64_t value = 0;
  TimeUnit unit = TimeUnit::Micros;
  bool is_adjusted_to_utc = false;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// A DATE column: days since the Unix epoch.
struct Date {
  std::int32_t days = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// A BYTE_ARRAY column annotated as UTF-8 text (STRING, ENUM or JSON); always valid UTF-8.
struct Text {
  std::string value;
  friend bool operator==(const Text&, const Text&) = default;
};

// Any other byte array: unannotated BYTE_ARRAY, FIXED_LEN_BYTE_ARRAY, INT96.
struct Binary {
  std::string bytes;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// A column of a type the reader does not decode (nested groups other than a list of scalars,
// decimals, times). Its pages are never read.
struct Other {
  friend bool operator==(const Other&, const Other&) = default;
};

struct Value;

// A LIST column (or a repeated scalar column); its items are scalars or Null.
struct List {
  std::vector<Value> items;
  friend bool operator==(const List&, const List&);
};

struct Value {
  std::variant<Null, bool, Integer, float, double, Text, Binary, Timestamp, Date, List, Other> data;

  [[nodiscard]] bool is_null() const { return std::holds_alternative<Null>(data); }
  // Typed views: nullptr or nothing when the value is of another kind.
  [[nodiscard]] const std::string* as_text() const;
  [[nodiscard]] std::optional<bool> as_bool() const;
  [[nodiscard]] const Integer* as_integer() const;
  [[nodiscard]] const List* as_list() const;

  friend bool operator==(const Value&, const Value&) = default;
};

}  // namespace nuv_provider_dbt::parquet
