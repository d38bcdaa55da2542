#pragma once
// A reader of Thrift's compact protocol, the encoding of Parquet's footer and page headers. It
// reads from a byte span it never leaves; every failure is a BadMetadata error. Unknown fields
// are skipped with an explicit stack, so deeply nested junk cannot exhaust the call stack.

#include <nuv_provider_dbt/parquet/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::parquet::thrift {

enum class Type : std::uint8_t {
  Stop = 0,
  BoolTrue = 1,
  BoolFalse = 2,
  Byte = 3,
  I16 = 4,
  I32 = 5,
  I64 = 6,
  Double = 7,
  Binary = 8,
  List = 9,
  Set = 10,
  Map = 11,
  Struct = 12,
};

struct FieldHeader {
  Type type = Type::Stop;  // Stop ends the struct
  std::int16_t id = 0;
};

struct ListHeader {
  Type element_type = Type::Stop;
  std::size_t size = 0;  // checked: at most one element per remaining byte
};

class CompactReader {
 public:
  explicit CompactReader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t position() const { return position_; }

  // Opens and closes a struct: field ids are deltas from the previous field of the same struct.
  void begin_struct();
  void end_struct();
  [[nodiscard]] std::expected<FieldHeader, Error> read_field_header();

  [[nodiscard]] std::expected<std::int64_t, Error> read_i64();  // I64, I32, I16 or Byte
  [[nodiscard]] std::expected<std::int32_t, Error> read_i32(Type type);
  [[nodiscard]] std::expected<bool, Error> read_bool(Type type);  // field header or list element
  [[nodiscard]] std::expected<std::string_view, Error> read_binary();
  [[nodiscard]] std::expected<ListHeader, Error> read_list_header();
  // Skips a value of `type`, nested lists, maps and structs included.
  [[nodiscard]] std::expected<void, Error> skip(Type type);

 private:
  [[nodiscard]] std::expected<std::uint64_t, Error> read_varint();
  [[nodiscard]] std::expected<std::uint8_t, Error> read_byte();

  std::string_view bytes_;
  std::size_t position_ = 0;
  std::int16_t last_field_id_ = 0;
  std::int16_t saved_ids_[128] = {};  // skip nests at most 64 deep inside a few known structs
  std::size_t depth_ = 0;
};

// The error of a malformed Thrift value, naming what was being read.
[[nodiscard]] Error malformed(std::string_view what);

}  // namespace nuv_provider_dbt::parquet::thrift
