/*
 * Reads one log line in a single forward pass into a record of string views, and builds a run
 * result's value in a separate call. The top-level walk hands "info" and "data" to their own
 * readers, which share its cursor and record. Parse errors travel up as `std::expected` and come
 * out as none, so a line that breaks halfway yields no partial record.
 */
#include "events/log_line.hpp"

#include <nuv_core/json/reader.hpp>

#include <expected>

namespace nuv_provider_dbt::events {
namespace {

using nuv_core::json::Cursor;
using nuv_core::json::ParseError;
using nuv_core::json::Token;

// Levels open above "run_result": the line's object and "data".
constexpr std::size_t k_run_result_depth = 2;

// A string member's value, or none after skipping a value of another type. A string without
// escapes reads as long as it is written, and is then a view into the line itself; only one that
// held escapes is copied.
std::expected<std::optional<std::string_view>, ParseError> string_value(Cursor& in, LogLine& line) {
  // Peeking also moves past white space, so the offset taken below lies on the quote.
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::String) {
    if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
    return std::nullopt;
  }
  const std::size_t start = in.offset();  // at the opening quote
  std::expected<std::string_view, ParseError> text = in.read_string_view();
  if (!text) return std::unexpected(text.error());
  // Both offsets include the quotes, hence the 2: `"abc"` from offset 10 to 15 gives 3, the
  // decoded length, so the view starts at 11. Every JSON escape decodes to fewer bytes than it is
  // written with, so equal lengths prove that there was none.
  const std::size_t written = in.offset() - start - 2;
  if (written == text->size()) return in.text().substr(start + 1, written);
  return std::string_view(line.decoded.emplace_front(*text));
}

// Whether an object begins here; a value of another type is skipped.
std::expected<bool, ParseError> object_or_skip(Cursor& in) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::ObjectBegin) return true;
  if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
  return false;
}

// Walks an object's members, handing each key to `member`, which must consume the value.
template <class Member>
std::expected<void, ParseError> members(Cursor& in, Member member) {
  if (auto begun = in.begin_object(); !begun) return begun;
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty optional marks the object's end; a key of "" is still a key and goes to `member`.
    if (!*key) return {};
    if (auto read = member(**key); !read) return read;
  }
}

std::expected<void, ParseError> read_info(Cursor& in, LogLine& line) {
  return members(in, [&](std::string_view key) -> std::expected<void, ParseError> {
    // Stays null for a key the record doesn't keep, whose value must still be skipped for the walk
    // to reach the next key.
    std::optional<std::string_view>* field = nullptr;
    if (key == "name") field = &line.name;
    if (key == "ts") field = &line.ts;
    if (key == "invocation_id") field = &line.invocation_id;
    if (key == "level") field = &line.level;
    if (key == "msg") field = &line.msg;
    if (key == "thread") field = &line.thread;
    if (field == nullptr) return in.skip_value();
    // A value that isn't a string comes back as none and is stored too, so `"name": "a"` followed
    // by `"name": 1` leaves `name` empty.
    std::expected<std::optional<std::string_view>, ParseError> value = string_value(in, line);
    if (!value) return std::unexpected(value.error());
    *field = *value;
    return {};
  });
}

std::expected<void, ParseError> read_node_info(Cursor& in, LogLine& line) {
  return members(in, [&](std::string_view key) -> std::expected<void, ParseError> {
    if (key != "unique_id") return in.skip_value();
    std::expected<std::optional<std::string_view>, ParseError> value = string_value(in, line);
    if (!value) return std::unexpected(value.error());
    line.unique_id = *value;
    return {};
  });
}

std::expected<void, ParseError> read_data(Cursor& in, LogLine& line) {
  return members(in, [&](std::string_view key) -> std::expected<void, ParseError> {
    if (key == "node_info") {
      // Cleared before the value is looked at, so a repeated "node_info" that is no object, or has
      // no "unique_id", doesn't keep the earlier id.
      line.unique_id.reset();
      std::expected<bool, ParseError> object = object_or_skip(in);
      if (!object) return std::unexpected(object.error());
      // When this is false the value has already been skipped, and reading further would eat the
      // next member.
      return *object ? read_node_info(in, line) : std::expected<void, ParseError>();
    }
    if (key == "run_result") {
      std::expected<Token, ParseError> token = in.peek();  // past the white space before the value
      if (!token) return std::unexpected(token.error());
      const std::size_t start = in.offset();
      // Skipping checks the syntax and moves the cursor to the value's end, so the two offsets cut
      // out exactly its text.
      if (auto skipped = in.skip_value(); !skipped) return skipped;
      line.run_result = in.text().substr(start, in.offset() - start);
      return {};
    }
    return in.skip_value();
  });
}

}  // namespace

std::optional<LogLine> read_log_line(std::string_view text) {
  Cursor in(text);
  std::expected<Token, ParseError> token = in.peek();
  if (!token || *token != Token::ObjectBegin) return std::nullopt;
  LogLine line;
  bool info_object = false;
  auto read = members(in, [&](std::string_view key) -> std::expected<void, ParseError> {
    const bool info = key == "info";
    if (!info && key != "data") return in.skip_value();
    if (info) {
      // A repeated "info" or "data" replaces the earlier one as a whole, so its fields are emptied
      // before the new value's type is known.
      line.name = line.ts = line.invocation_id = line.level = line.msg = line.thread = std::nullopt;
    } else {
      line.unique_id.reset();
      line.run_result.reset();
    }
    std::expected<bool, ParseError> object = object_or_skip(in);
    if (!object) return std::unexpected(object.error());
    // The last "info" decides: an object followed by `"info": 3` makes the line rejected.
    if (info) info_object = *object;
    if (!*object) return {};
    return info ? read_info(in, line) : read_data(in, line);
  });
  // `finish` turns down text after the closing brace. "data" isn't required, so a line without it
  // is accepted with `unique_id` and `run_result` empty.
  if (!read || !in.finish() || !info_object) return std::nullopt;
  return line;
}

std::optional<nuv_core::json::Value> read_run_result(std::string_view text) {
  Cursor in(text);
  // Starting at depth 2 counts the levels that enclosed this text in the line, so the nesting
  // limit falls at the same place. The text should be the slice kept in `run_result`, which ends
  // where the value does; nothing here checks for a remainder.
  std::expected<nuv_core::json::Value, ParseError> value = in.read_value(k_run_result_depth);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace nuv_provider_dbt::events
