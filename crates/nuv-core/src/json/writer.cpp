/*
 * Turns values into JSON text in two ways: write_tree walks a finished Value recursively, while
 * Writer builds a document from chained calls. Both append to a string through the same helpers
 * for strings, integers and doubles, so a value is spelled alike either way. Each Writer call that
 * starts a value or a key first runs before_value, which settles the comma, the line break and the
 * handing over of a full buffer. Its has_items_ stack holds one flag per open container, so begin
 * and end calls must pair up.
 */
#include <nuv_core/json/writer.hpp>

#include "json/scan.hpp"

#include <nuv_core/text/utf8.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <variant>

namespace nuv_core::json {

namespace {

constexpr char k_hex_digits[] = "0123456789abcdef";

void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

void append_integer(std::string& out, auto number) {
  std::array<char, 24> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  out.append(buffer.data(), result.ptr);
}

void append_unicode_escape(std::string& out, unsigned code) {
  const char escape[6] = {'\\', 'u', '0', '0', k_hex_digits[(code >> 4) & 0x0F], k_hex_digits[code & 0x0F]};
  out.append(escape, sizeof escape);
}

// The bytes of a string between its quotes. `output` also escapes DEL and the C1 controls.
template <bool output>
void append_escaped(std::string& out, std::string_view text) {
  const char* cursor = text.data();
  const char* const end = cursor + text.size();
  while (cursor < end) {
    const char* stop = detail::find_string_stop<output>(cursor, end);
    out.append(cursor, stop);
    if (stop == end) return;
    cursor = stop;
    const unsigned char byte = static_cast<unsigned char>(*cursor);
    if (byte >= 0x80) {
      const std::size_t length = text::valid_sequence_length(std::string_view(cursor, static_cast<std::size_t>(end - cursor)));
      if (length == 0) {
        // Not UTF-8: write the replacement character for the rest of this bad stretch.
        const char* bad_end = cursor + 1;
        // The stretch takes in continuation bytes alone; any other byte ends it and is judged
        // afresh on the next round. In E2 82 41 the first two bytes are replaced and the 41 is
        // kept as "A".
        while (bad_end < end && static_cast<unsigned char>(*bad_end) >= 0x80 &&
               text::valid_sequence_length(std::string_view(bad_end, static_cast<std::size_t>(end - bad_end))) == 0 &&
               (static_cast<unsigned char>(*bad_end) & 0xC0) == 0x80) {
          ++bad_end;
        }
        out.append(text::lossy_utf8(std::string_view(cursor, static_cast<std::size_t>(bad_end - cursor))));
        cursor = bad_end;
      } else if (output && length == 2 && byte == 0xC2 && static_cast<unsigned char>(cursor[1]) <= 0x9F) {
        append_unicode_escape(out, static_cast<unsigned char>(cursor[1]));  // U+0080 to U+009F
        cursor += 2;
      } else {
        out.append(cursor, length);
        cursor += length;
      }
      continue;
    }
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: append_unicode_escape(out, byte); break;  // the other controls, and DEL for output
    }
    ++cursor;
  }
}

// Recursion here follows the tree's depth: trees from outside text come from the reader,
// which caps nesting, and trees built in code are shallow.
void write_tree(std::string& out, const Value& value, bool pretty, std::size_t depth, Escape escape) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(*value.as_bool() ? "true" : "false"); return;
    case Kind::Int: append_integer(out, *value.as_int()); return;
    case Kind::UInt: append_integer(out, *value.as_uint()); return;
    case Kind::Double:
      // Such a Double carries its integer as text, and writing the digits as they are avoids the
      // rounding, exponent or ".0" that append_double could bring.
      if (const std::string* digits = value.big_integer_text()) {
        out.append(*digits);
      } else {
        append_double(out, *value.as_double());
      }
      return;
    case Kind::String: append_string(out, value.as_string()->view(), escape); return;
    case Kind::Array: {
      const Array& items = *value.as_array();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& item : items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          append_indent(out, depth + 1);
        }
        write_tree(out, item, pretty, depth + 1, escape);
      }
      if (pretty) {
        out.push_back('\n');
        append_indent(out, depth);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& members = *value.as_object();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const Member& member : members) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          append_indent(out, depth + 1);
        }
        append_string(out, member.key.view(), escape);
        out.append(pretty ? ": " : ":");
        write_tree(out, member.value, pretty, depth + 1, escape);
      }
      if (pretty) {
        out.push_back('\n');
        append_indent(out, depth);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

// The escape choice is made once per string here and becomes a template argument, so the byte loop
// does not test it at run time.
void append_string(std::string& out, std::string_view text, Escape escape) {
  out.push_back('"');
  if (escape == Escape::Output) {
    append_escaped<true>(out, text);
  } else {
    append_escaped<false>(out, text);
  }
  out.push_back('"');
}

// Writes the shortest digits that read back as the same double, with a point or an exponent so
// that a finite number does not look like an integer: 1.0 gives "1.0" and 100000.0 gives "1e5".
// NaN and the infinities have no JSON form and become null.
void append_double(std::string& out, double number) {
  if (!std::isfinite(number)) {
    out.append("null");
    return;
  }
  std::array<char, 40> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  const std::string_view digits(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t exponent_at = digits.find('e');
  if (exponent_at == std::string_view::npos) {
    out.append(digits);
    if (digits.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // "1e+20" -> "1e20", "1e-07" -> "1e-7".
  out.append(digits.substr(0, exponent_at + 1));
  std::size_t pos = exponent_at + 1;
  if (digits[pos] == '+') {
    ++pos;
  } else if (digits[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  while (pos + 1 < digits.size() && digits[pos] == '0') ++pos;
  out.append(digits.substr(pos));
}

void append_value(std::string& out, const Value& value, bool pretty, Escape escape) {
  write_tree(out, value, pretty, 0, escape);
}

std::string to_compact(const Value& value, Escape escape) {
  std::string out;
  write_tree(out, value, false, 0, escape);
  return out;
}

std::string to_pretty(const Value& value, Escape escape) {
  std::string out;
  write_tree(out, value, true, 0, escape);
  return out;
}

// Indents by the number of open containers, which is why the end calls pop has_items_ before they
// come here.
void Writer::newline_indent() {
  out_.push_back('\n');
  append_indent(out_, has_items_.size());
}

// Must run before anything of a value or key is appended. After a key it adds nothing, since the
// key has already placed the comma; at the top level there is no separator either. In an array of
// 1 and 2, the first call finds the flag false and sets it, the second finds it true and writes
// the comma.
void Writer::before_value() {
  // The buffer is passed on only here, so it can grow past the limit within one value, and text
  // after the last value stays in out_. Clearing it does not disturb the commas, as their state is
  // in has_items_.
  if (sink_ != nullptr && out_.size() >= hand_over_bytes_) [[unlikely]] {
    sink_->take(out_);
    out_.clear();
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (pretty_) newline_indent();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

// Needs an open container, as back() and pop_back() are undefined on an empty stack. An object
// without members stays "{}" in pretty form too.
Writer& Writer::end_object() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (pretty_ && had_items) newline_indent();
  out_.push_back(']');
  return *this;
}

// The key takes the comma and line break for the whole member, and after_key_ tells the next
// before_value to add none, so a value must follow.
Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name, escape_);
  out_.append(pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool flag) {
  before_value();
  out_.append(flag ? "true" : "false");
  return *this;
}

Writer& Writer::integer(std::int64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t number) {
  before_value();
  append_integer(out_, number);
  return *this;
}

Writer& Writer::number(double number) {
  before_value();
  append_double(out_, number);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text, escape_);
  return *this;
}

Writer& Writer::value(const Value& tree) {
  before_value();
  // Passing the current depth makes a tree's inner lines line up with the text around it.
  write_tree(out_, tree, pretty_, has_items_.size(), escape_);
  return *this;
}

// The text is neither parsed nor laid out again, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json_text) {
  before_value();
  if (escape_ == Escape::Canonical) {
    out_.append(json_text);
    return *this;
  }
  // In JSON text DEL and the C1 controls can only stand inside strings, where an escape means the same.
  for (std::size_t at = 0; at < json_text.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(json_text[at]);
    if (byte == 0x7F) {
      append_unicode_escape(out_, byte);
    } else if (byte == 0xC2 && at + 1 < json_text.size() && static_cast<unsigned char>(json_text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(json_text[at + 1]) <= 0x9F) {
      append_unicode_escape(out_, static_cast<unsigned char>(json_text[++at]));
    } else {
      out_.push_back(static_cast<char>(byte));
    }
  }
  return *this;
}

}  // namespace nuv_core::json
