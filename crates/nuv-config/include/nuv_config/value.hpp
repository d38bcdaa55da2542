#pragma once
// The values a configuration document holds, independent of the TOML reader: strings, 64-bit
// integers, floats, booleans, date-times, arrays and tables. Tables keep their keys in byte
// order, which is the order in which loading visits, checks and decodes them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_config {

// A list of segments from the root of the document to a value: table keys as written, list
// positions as «[0]». Ordered segment by segment in byte order, a prefix before longer paths.
using KeyPath = std::vector<std::string>;

struct Date {
  std::int32_t year = 0;
  std::uint8_t month = 1;  // 1-12
  std::uint8_t day = 1;    // 1-31
  friend bool operator==(const Date&, const Date&) = default;
};

struct Time {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// A TOML date-time: an offset date-time (all three parts), a local date-time (no offset), a
// local date (date only) or a local time (time only). At least one of date and time is set;
// the offset is set only together with both.
struct DateTime {
  std::optional<Date> date;
  std::optional<Time> time;
  std::optional<std::int16_t> offset_minutes;  // east of UTC; 0 is written "Z"
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// RFC 3339 form as TOML writes it: «1979-05-27T07:32:00.5-07:00», «1979-05-27», «07:32:00».
std::string to_string(const DateTime& date_time);

class TomlValue;
using TomlArray = std::vector<TomlValue>;
using TomlTable = std::map<std::string, TomlValue, std::less<>>;

enum class TomlKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

class TomlValue {
 public:
  TomlValue() : data_(TomlTable{}) {}
  TomlValue(std::string text) : data_(std::move(text)) {}
  TomlValue(const char* text) : data_(std::string(text)) {}
  TomlValue(std::int64_t number) : data_(number) {}
  TomlValue(int number) : data_(static_cast<std::int64_t>(number)) {}
  TomlValue(double number) : data_(number) {}
  TomlValue(bool flag) : data_(flag) {}
  TomlValue(DateTime date_time) : data_(date_time) {}
  TomlValue(TomlArray items) : data_(std::move(items)) {}
  TomlValue(TomlTable entries) : data_(std::move(entries)) {}

  [[nodiscard]] TomlKind kind() const { return static_cast<TomlKind>(data_.index()); }
  [[nodiscard]] bool is_table() const { return kind() == TomlKind::Table; }
  [[nodiscard]] bool is_array() const { return kind() == TomlKind::Array; }

  // Typed views; nullptr when the value is of another kind.
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&data_); }
  [[nodiscard]] const double* as_float() const { return std::get_if<double>(&data_); }
  [[nodiscard]] const bool* as_boolean() const { return std::get_if<bool>(&data_); }
  [[nodiscard]] const DateTime* as_date_time() const { return std::get_if<DateTime>(&data_); }
  [[nodiscard]] const TomlArray* as_array() const { return std::get_if<TomlArray>(&data_); }
  [[nodiscard]] const TomlTable* as_table() const { return std::get_if<TomlTable>(&data_); }
  [[nodiscard]] TomlTable* as_table() { return std::get_if<TomlTable>(&data_); }

  friend bool operator==(const TomlValue& left, const TomlValue& right) { return left.data_ == right.data_; }

 private:
  std::variant<std::string, std::int64_t, double, bool, DateTime, TomlArray, TomlTable> data_;
};

// The value written as TOML, on one line: strings in basic-string form with escapes, tables as
// inline tables ({ secret = "env:PW" }), floats always with a fraction or exponent ("80.0",
// "inf", "nan"). For showing a setting; a table's keys come out in byte order.
std::string to_toml_text(const TomlValue& value);

}  // namespace nuv_config
