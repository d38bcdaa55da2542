/*
 * Writes values as TOML text on one line. to_toml_text starts an empty string, and append_value
 * recurses through the value and appends to that same string, with helpers for strings, floats and
 * times. Tables come out inline, in the order in which the table iterates. Date-times go through
 * the public to_string, so both entry points give the same form.
 */
#include <nuv_config/value.hpp>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace nuv_config {

namespace {

void append_time(std::string& out, const Time& time) {
  out += fmt::format("{:02}:{:02}:{:02}", time.hour, time.minute, time.second);
  // Besides leaving out a useless fraction, this return lets the trimming below rely on a digit
  // that isn't zero, so the string can't run empty.
  if (time.nanosecond == 0) return;
  // Padding to nine digits keeps the place value: 50000000 nanoseconds become `050000000`, then
  // `05` after trimming, and print as `.05`.
  std::string fraction = fmt::format("{:09}", time.nanosecond);
  while (fraction.back() == '0') fraction.pop_back();
  out += '.';
  out += fraction;
}

void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
        // control characters. They are copied unchanged, which keeps UTF-8 intact, while a byte
        // such as 0x1B is written as a four-digit escape.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool bare =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

std::string float_text(double number) {
  // The sign is read with signbit because comparing a NaN with zero is false either way.
  if (std::isnan(number)) return std::signbit(number) ? "-nan" : "nan";
  std::string text = fmt::format("{}", number);
  // The number 1.0 is formatted as `1`, which would read back as an integer, so it gets `.0`. The
  // letters in the search leave exponents such as `1e+20` and the word `inf` as they are.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Tables and arrays nest only as deep as the reader allows, so recursion here is bounded.
void append_value(std::string& out, const TomlValue& value) {
  switch (value.kind()) {
    case TomlKind::String:
      append_basic_string(out, *value.as_string());
      break;
    case TomlKind::Integer:
      out += fmt::format("{}", *value.as_integer());
      break;
    case TomlKind::Float:
      out += float_text(*value.as_float());
      break;
    case TomlKind::Boolean:
      out += *value.as_boolean() ? "true" : "false";
      break;
    case TomlKind::DateTime:
      out += to_string(*value.as_date_time());
      break;
    case TomlKind::Array: {
      const TomlArray& items = *value.as_array();
      out += '[';
      for (std::size_t index = 0; index < items.size(); ++index) {
        if (index > 0) out += ", ";
        append_value(out, items[index]);
      }
      out += ']';
      break;
    }
    case TomlKind::Table: {
      const TomlTable& entries = *value.as_table();
      // Handled apart because the general form below would give two spaces between the braces.
      if (entries.empty()) {
        out += "{}";
        break;
      }
      out += "{ ";
      bool first = true;
      for (const auto& [key, entry] : entries) {
        if (!first) out += ", ";
        first = false;
        // Other keys need quotes to stay one segment: a key `a.b` written bare would read back as
        // `b` inside `a`. The empty key is quoted too.
        if (is_bare_key(key)) {
          out += key;
        } else {
          append_basic_string(out, key);
        }
        out += " = ";
        append_value(out, entry);
      }
      out += " }";
      break;
    }
  }
}

}  // namespace

std::string to_string(const DateTime& date_time) {
  std::string out;
  if (date_time.date)
    out += fmt::format("{:04}-{:02}-{:02}", date_time.date->year, date_time.date->month, date_time.date->day);
  // The separator belongs only between two parts; a lone date or a lone time is written without
  // it.
  if (date_time.date && date_time.time) out += 'T';
  if (date_time.time) append_time(out, *date_time.time);
  if (date_time.offset_minutes) {
    const int offset = *date_time.offset_minutes;
    if (offset == 0) {
      out += 'Z';
    } else {
      // Division and remainder keep the sign in C++, so both work on the absolute value and the
      // sign is written once: -330 gives `-05:30`.
      out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
    }
  }
  return out;
}

std::string to_toml_text(const TomlValue& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace nuv_config
