/*
 * Converts decoded values to JSON for comparison, and builds Thrift bytes for tests that need
 * files no tool would write. to_json picks a conversion by the type the value holds, calls itself
 * for list items and passes timestamps to duckdb_timestamp. CompactWriter only appends to one byte
 * string, so the order of calls is the layout: a begin call, then the contents, then stop() for a
 * struct. It doesn't check that counts and nesting agree.
 */
#pragma once
// Helpers shared by the Parquet reader's tests: the fixture directory, values as JSON in the form
// DuckDB dumps them, and a small Thrift compact-protocol writer for hand-made files.

#include <nuv_provider_dbt/parquet/value.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace parquet_test {

// Found from this header's own path as the compiler saw it, so the tests need no setting for it
// but do need the source tree at run time.
inline std::filesystem::path fixture_dir() { return std::filesystem::path(__FILE__).parent_path() / "data" / "parquet"; }

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string, not an
// error.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// DuckDB's text of a timestamp: "2024-01-02 03:04:05.123456", the fraction without trailing
// zeros, and "+00" after a UTC-adjusted one (the dumps are written in the UTC time zone).
inline std::string duckdb_timestamp(const nuv_provider_dbt::parquet::Timestamp& stamp) {
  using nuv_provider_dbt::parquet::TimeUnit;
  // Any unit other than Millis and Micros is taken as nanoseconds.
  std::int64_t per_second = stamp.unit == TimeUnit::Millis ? 1000 : stamp.unit == TimeUnit::Micros ? 1000000 : 1000000000;
  std::int64_t seconds = stamp.value / per_second;
  std::int64_t fraction = stamp.value % per_second;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder; one second is
  // borrowed. For -1 ms, seconds 0 and fraction -1 become -1 and 999, which prints as 1969-12-31
  // 23:59:59.999.
  if (fraction < 0) {
    fraction += per_second;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  // The same borrow for days: second -1 becomes day -1, second 86399.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  std::int64_t shifted = days + 719468;
  // An era is 400 years, 146097 days, counted from 1 March so that a leap day ends its year. The
  // subtraction rounds negative days down. For 2024-01-02, days is 19724, shifted 739192, era 5,
  // day_of_era 8707, year_of_era 23 and day_of_year 307.
  std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  std::int64_t day_of_era = shifted - era * 146097;
  std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March as 0. Day 307 gives index 10, then day 2 and month 1.
  std::int64_t month_index = (5 * day_of_year + 2) / 153;
  std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 23 + 2000 + 1 = 2024.
  std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
  std::string text = buffer;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    std::size_t width = per_second == 1000 ? 3 : per_second == 1000000 ? 6 : 9;
    // Restores leading zeros lost as a number: 5000 microseconds become "005000", and then ".005"
    // once trailing zeros go.
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  if (stamp.is_adjusted_to_utc) text += "+00";
  return text;
}

inline nuv_core::json::Value to_json(const nuv_provider_dbt::parquet::Value& value) {
  namespace pq = nuv_provider_dbt::parquet;
  using nuv_core::json::Value;
  struct Visitor {
    Value operator()(const pq::Null&) const { return nullptr; }
    Value operator()(bool flag) const { return flag; }
    Value operator()(const pq::Integer& number) const {
      // A 64-bit unsigned number may exceed the signed range; narrower ones fit in a long long.
      if (!number.is_signed && number.bit_width == 64) return static_cast<unsigned long long>(number.as_unsigned());
      return static_cast<long long>(number.value);
    }
    Value operator()(float number) const { return static_cast<double>(number); }
    Value operator()(double number) const { return number; }
    Value operator()(const pq::Text& text) const { return text.value; }
    // The prefix keeps binary from comparing equal to text with the same bytes.
    Value operator()(const pq::Binary& binary) const { return "binary:" + binary.bytes; }
    Value operator()(const pq::Timestamp& stamp) const { return duckdb_timestamp(stamp); }
    Value operator()(const pq::Date& date) const { return static_cast<long long>(date.days); }
    Value operator()(const pq::List& list) const {
      nuv_core::json::Array items;
      for (const pq::Value& item : list.items) items.push_back(to_json(item));
      return items;
    }
    // Values of this type all become the same word, so a comparison can't tell them apart.
    Value operator()(const pq::Other&) const { return "other"; }
  };
  return std::visit(Visitor{}, value.data);
}

// Writes Thrift's compact protocol, enough to hand-build footers and page headers.
class CompactWriter {
 public:
  std::string bytes;

  // Seven bits per byte, lowest first, with the high bit set while more follow: 300 becomes AC 02.
  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      bytes.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    bytes.push_back(static_cast<char>(value));
  }
  // Keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. The cast comes before the
  // shift so that it works on unsigned bits.
  void zigzag(std::int64_t value) { varint((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63)); }
  // A field header in the long form (type byte, then the id), valid whatever the previous id.
  void field(std::uint8_t type, std::int16_t id) {
    // The high four bits must be zero to mark the long form, so field(5, 1) writes 05 02.
    bytes.push_back(static_cast<char>(type));
    zigzag(id);
  }
  void i32(std::int16_t id, std::int64_t value) {
    field(5, id);
    zigzag(value);
  }
  void i64(std::int16_t id, std::int64_t value) {
    field(6, id);
    zigzag(value);
  }
  void text(std::int16_t id, std::string_view value) {
    field(8, id);
    varint(value.size());
    bytes.append(value);
  }
  // The type itself carries the value, 1 for true and 2 for false, so no value byte follows.
  void boolean(std::int16_t id, bool value) { field(value ? 1 : 2, id); }
  void begin_struct(std::int16_t id) { field(12, id); }
  // Writes the header only; the caller must append exactly size elements. Three structs (type 12)
  // give the single byte 3C, while 20 elements of type 5 give F5 14, as a high half of 15 says the
  // size follows.
  void begin_list(std::int16_t id, std::uint8_t element_type, std::size_t size) {
    field(9, id);
    if (size < 15) {
      bytes.push_back(static_cast<char>((size << 4) | element_type));
    } else {
      bytes.push_back(static_cast<char>(0xf0 | element_type));
      varint(size);
    }
  }
  // A zero byte ends the fields of the innermost open struct.
  void stop() { bytes.push_back(0); }
};

}  // namespace parquet_test
