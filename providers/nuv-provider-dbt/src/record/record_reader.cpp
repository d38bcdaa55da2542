/*
 * Reads the single JSON values that records are built from, either from a cursor moving over text
 * or from a tree already in memory, and words the errors for values of the wrong kind. The text
 * readers that expect one kind peek at the token first, so a mismatch is reported at the value
 * itself, before it is consumed. The record, list and map templates call these overloads for their
 * members and call `check_depth` before they open a level. The first failure is handed back
 * through the callers and ends the read.
 */
#include "record/record_reader.hpp"

#include <limits>

namespace nuv_provider_dbt::record {

namespace {

// Counted in bytes of the input, not of the output: an escaped line break writes two characters
// but uses up one.
constexpr std::size_t k_max_described = 60;


}  // namespace

std::string one_line(std::string description) {
  std::string out;
  out.reserve(description.size());
  std::size_t kept = 0;
  for (char byte : description) {
    // Tested before a byte is added, so a text of exactly 60 bytes comes back whole and only a
    // 61st byte causes the cut.
    if (kept >= k_max_described) {
      // Cut at a character boundary: drop a partial UTF-8 sequence at the end.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
      out.append("…");
      // A description starting with `s` is taken to be a string with its text in quotes; the cut
      // lost the closing quote, so it is put back after the ellipsis.
      if (description.front() == 's') out.push_back('"');
      return out;
    }
    if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (static_cast<unsigned char>(byte) < 0x20) {
      out.push_back('?');
    } else {
      out.push_back(byte);
    }
    ++kept;
  }
  return out;
}

std::string describe_tree(const Value& value) {
  switch (value.kind()) {
    case nuv_core::json::Kind::Null: return "null";
    case nuv_core::json::Kind::Bool: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    // By kind alone, as the cursor describes what it reads: the file's texts and digits are not
    // quoted.
    case nuv_core::json::Kind::Int:
    case nuv_core::json::Kind::UInt: return "integer";
    case nuv_core::json::Kind::Double: return "floating point";
    case nuv_core::json::Kind::String: return "string";
    case nuv_core::json::Kind::Array: return "sequence";
    case nuv_core::json::Kind::Object: return "map";
  }
  // Reached only if the kind is none of the enumerators above; the switch has no default.
  return "value";
}

ParseError invalid_type(Cursor& in, std::string_view expected) {
  // Input that ends where a value should start is a syntax error, not a type error, so it is
  // sorted out before anything is described.
  if (auto token = in.peek(); token && *token == Token::End) {
    return in.error_here(ErrorKind::Syntax, "EOF while parsing a value");
  }
  std::string found = one_line(in.describe_next());
  return in.error_here(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", found, expected));
}

TreeError invalid_type_tree(const Value& value, std::string_view expected) {
  return TreeError{ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", describe_tree(value), expected)};
}

Read check_depth(Cursor& in, Nesting depth) {
  // `depth.open` counts the levels already open, so the level about to open is the one tested:
  // with `k_max_depth - 1` open it still fits, with `k_max_depth` open it fails.
  if (depth.open + 1 > nuv_core::json::k_max_depth) {
    return std::unexpected(in.error_here(ErrorKind::RecursionLimit, "recursion limit exceeded"));
  }
  return {};
}

Read read_kind(Cursor& in, std::string& out, Nesting /*depth*/) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::String) return std::unexpected(invalid_type(in, "a string"));
  auto text = in.read_string_view();
  if (!text) return std::unexpected(text.error());
  // Copies the characters, so the record owns its text and does not depend on the view.
  out.assign(text->data(), text->size());
  return {};
}

Read read_kind(Cursor& in, std::int64_t& out, Nesting /*depth*/) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Number) return std::unexpected(invalid_type(in, "i64"));
  auto number = in.read_number();
  if (!number) return std::unexpected(number.error());
  using Type = nuv_core::json::Number::Type;
  // Only `Int` is accepted. `UInt` is refused without looking at its value, which relies on the
  // cursor giving `Int` to whatever fits. The number has been consumed by now, hence `error_after`
  // instead of `error_here`.
  if (number->type == Type::Int) {
    out = number->int_value;
    return {};
  }
  if (number->type == Type::UInt) {
    return std::unexpected(in.error_after(
        ErrorKind::InvalidValue, "invalid value: integer out of range, expected i64"));
  }
  // A number of type `Double` is refused even when its value is whole; nothing is rounded or
  // truncated.
  return std::unexpected(in.error_after(
      ErrorKind::InvalidType, "invalid type: floating point, expected i64"));
}

Read read_kind(Cursor& in, double& out, Nesting /*depth*/) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Number) return std::unexpected(invalid_type(in, "f64"));
  auto number = in.read_number();
  if (!number) return std::unexpected(number.error());
  using Type = nuv_core::json::Number::Type;
  // Integers are accepted and converted. Beyond 2^53 the nearest double is stored, so
  // 9007199254740993 becomes 9007199254740992.
  switch (number->type) {
    case Type::Int: out = static_cast<double>(number->int_value); break;
    case Type::UInt: out = static_cast<double>(number->uint_value); break;
    case Type::Double: out = number->double_value; break;
  }
  return {};
}

Read read_kind(Cursor& in, bool& out, Nesting /*depth*/) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  // There is no coercion: the number 1 and the string "true" both fail here.
  if (*token != Token::True && *token != Token::False) return std::unexpected(invalid_type(in, "a boolean"));
  auto flag = in.read_bool();
  if (!flag) return std::unexpected(flag.error());
  out = *flag;
  return {};
}

Read read_kind(Cursor& in, Value& out, Nesting depth) {
  // Passing the levels already open makes the nesting inside the raw value count from the document
  // root, not from the value.
  auto value = in.read_value(depth.open, nuv_core::json::k_max_depth);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

Read read_kind(Cursor& in, nuv_core::json::Object& out, Nesting depth) {
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  // Checked before reading, so a wrong kind fails without building a tree, and `as_object` below
  // has an object to return.
  if (*token != Token::ObjectBegin) return std::unexpected(invalid_type(in, "a map"));
  auto value = in.read_value(depth.open, nuv_core::json::k_max_depth);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value->as_object());
  return {};
}

TreeRead read_tree_kind(const Value& in, std::string& out) {
  const auto* text = in.as_string();
  if (text == nullptr) return std::unexpected(invalid_type_tree(in, "a string"));
  out = *text;
  return {};
}

TreeRead read_tree_kind(const Value& in, std::int64_t& out) {
  if (in.kind() == nuv_core::json::Kind::Int) {
    out = *in.as_int();
    return {};
  }
  // Same split as when reading text: an integer out of range is `InvalidValue`, while other kinds,
  // floating point included, are `InvalidType`.
  if (in.kind() == nuv_core::json::Kind::UInt) {
    return std::unexpected(
        TreeError{ErrorKind::InvalidValue, "invalid value: integer out of range, expected i64"});
  }
  return std::unexpected(invalid_type_tree(in, "i64"));
}

TreeRead read_tree_kind(const Value& in, double& out) {
  auto number = in.as_double();
  if (!number) return std::unexpected(invalid_type_tree(in, "f64"));
  out = *number;
  return {};
}

TreeRead read_tree_kind(const Value& in, bool& out) {
  auto flag = in.as_bool();
  if (!flag) return std::unexpected(invalid_type_tree(in, "a boolean"));
  out = *flag;
  return {};
}

TreeRead read_tree_kind(const Value& in, Value& out) {
  out = in;  // trees come from the depth-limited reader, so the copy's recursion is bounded
  return {};
}

TreeRead read_tree_kind(const Value& in, nuv_core::json::Object& out) {
  if (!in.is_object()) return std::unexpected(invalid_type_tree(in, "a map"));
  // Copies the members, since the tree is const and stays with the caller; the text reader can
  // move out of its own temporary.
  out = *in.as_object();
  return {};
}

}  // namespace nuv_provider_dbt::record
