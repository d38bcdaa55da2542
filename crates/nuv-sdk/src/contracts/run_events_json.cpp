/*
 * Reads single JSON values from a cursor for the run-event records and builds the errors for
 * values and fields that don't fit. The value readers peek at the next token first, so a value of
 * the wrong type is refused before it is consumed, and then let the cursor read it. An error from
 * the cursor itself is passed on unchanged.
 */
#include "contracts/run_events_json.hpp"

#include <fmt/format.h>

#include <limits>

namespace nuv_sdk::contracts::run_events::json_read {

using nuv_core::json::ErrorKind;
using nuv_core::json::Number;
using nuv_core::json::Token;

// Call this while the refused value is still unread, since describe_next tells what comes next at
// the cursor.
ParseError wrong_type(Cursor& in, std::string_view expected) {
  return in.error_here(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", in.describe_next(), expected));
}

ParseError duplicate(Cursor& in, std::string_view key) {
  return in.error_after(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", key));
}

ParseError missing(Cursor& in, std::string_view key) {
  return in.error_after(ErrorKind::MissingField, fmt::format("missing field `{}`", key));
}

std::expected<std::uint64_t, ParseError> read_unsigned(Cursor& in, std::uint64_t max) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Number) return std::unexpected(wrong_type(in, "an unsigned integer"));
  // After the peek the cursor stands on the number's first byte: any sign, also of "-0", refuses it.
  const bool signed_text = in.text().substr(in.offset()).starts_with('-');
  std::expected<Number, ParseError> number = in.read_number();
  if (!number) return std::unexpected(number.error());
  // The reader may deliver a whole number as UInt or as Int, so both are accepted; any other type
  // leaves `value` empty and fails below.
  std::optional<std::uint64_t> value;
  if (number->type == Number::Type::UInt) value = number->uint_value;
  if (number->type == Number::Type::Int && number->int_value >= 0) value = static_cast<std::uint64_t>(number->int_value);
  if (signed_text || !value || *value > max) {
    return std::unexpected(in.error_after(ErrorKind::InvalidValue, "invalid value: expected an unsigned integer in range"));
  }
  return *value;
}

std::expected<std::string, ParseError> read_text(Cursor& in) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::String) return std::unexpected(wrong_type(in, "a string"));
  return in.read_string();
}

std::expected<bool, ParseError> read_flag(Cursor& in) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::True && *token != Token::False) return std::unexpected(wrong_type(in, "a boolean"));
  return in.read_bool();
}

// Elements go through read_text, so one that is not a string, null included, fails the whole list
// and the items gathered so far are dropped.
std::expected<std::vector<std::string>, ParseError> read_text_list(Cursor& in) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::ArrayBegin) return std::unexpected(wrong_type(in, "a list of strings"));
  if (std::expected<void, ParseError> begun = in.begin_array(); !begun) return std::unexpected(begun.error());
  std::vector<std::string> items;
  while (true) {
    std::expected<bool, ParseError> more = in.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return items;
    std::expected<std::string, ParseError> item = read_text(in);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
}

// False leaves the value unread, so the caller can go on with its own reader; read_optional relies
// on this.
std::expected<bool, ParseError> take_null(Cursor& in) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::Null) return false;
  if (std::expected<void, ParseError> consumed = in.read_null(); !consumed) return std::unexpected(consumed.error());
  return true;
}

}  // namespace nuv_sdk::contracts::run_events::json_read
