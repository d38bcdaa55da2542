#pragma once
// The one canonical JSON writer of nuv. Compact form: no spaces. Pretty form: two-space indents,
// ": " between a name and its value, empty containers as [] and {}. Strings escape only '"', '\'
// and the control characters below U+0020 (\b \t \n \f \r, else \u00xx in lower case); text that
// is not valid UTF-8 is written with U+FFFD in place of each bad sequence. Integers are written
// exactly; other numbers in the shortest form that reads back to the same double, always with a
// fraction or an exponent (1.0, 0.25, 1e20); non-finite numbers as null.

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::json {

[[nodiscard]] std::string to_compact(const Value& value);
// Pretty form without a final newline.
[[nodiscard]] std::string to_pretty(const Value& value);

// Appends one escaped, quoted string.
void append_string(std::string& out, std::string_view text);
// Appends a number as the writer writes it.
void append_double(std::string& out, double number);
void append_value(std::string& out, const Value& value, bool pretty);

// Writes a document piece by piece, for records that write themselves without a tree. Members and
// elements are separated and indented automatically; the caller keeps begin/end balanced.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);  // inside an object, before each value

  Writer& null();
  Writer& boolean(bool flag);
  Writer& integer(std::int64_t number);
  Writer& unsigned_integer(std::uint64_t number);
  Writer& number(double number);
  Writer& string(std::string_view text);
  Writer& value(const Value& tree);
  // A value already written as compact JSON text by this writer's rules (pasted as it is).
  Writer& raw(std::string_view json_text);
  // An array of the texts in the range's order.
  template <class Texts>
  Writer& string_array(const Texts& texts) {
    begin_array();
    for (const auto& text : texts) string(text);
    return end_array();
  }

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  bool after_key_ = false;
  std::vector<bool> has_items_;  // per open container
  std::string out_;
};

}  // namespace nuv_core::json
