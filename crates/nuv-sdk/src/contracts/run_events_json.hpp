#pragma once
// Small typed readers shared by the run-event records. Each reads one value at the cursor and
// fails with the JSON reader's error; nothing shows these texts, so they stay short.

#include <nuv_core/json/reader.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuv_sdk::contracts::run_events::json_read {

using nuv_core::json::Cursor;
using nuv_core::json::ParseError;

[[nodiscard]] ParseError wrong_type(Cursor& in, std::string_view expected);
[[nodiscard]] ParseError duplicate(Cursor& in, std::string_view key);
[[nodiscard]] ParseError missing(Cursor& in, std::string_view key);

// A whole number that fits `max` (no sign, fraction or exponent).
[[nodiscard]] std::expected<std::uint64_t, ParseError> read_unsigned(Cursor& in, std::uint64_t max);
[[nodiscard]] std::expected<std::string, ParseError> read_text(Cursor& in);
[[nodiscard]] std::expected<bool, ParseError> read_flag(Cursor& in);
// A list of texts; null is a wrong type.
[[nodiscard]] std::expected<std::vector<std::string>, ParseError> read_text_list(Cursor& in);
// True (and the null consumed) when the next value is null.
[[nodiscard]] std::expected<bool, ParseError> take_null(Cursor& in);

// Reads an optional value: null gives none, anything else goes to `read`. A field seen before is
// a duplicate.
template <typename T, typename Read>
[[nodiscard]] std::expected<void, ParseError> read_optional(Cursor& in, std::string_view key, bool& seen,
                                                           std::optional<T>& slot, Read read) {
  if (seen) return std::unexpected(duplicate(in, key));
  seen = true;
  std::expected<bool, ParseError> is_null = take_null(in);
  if (!is_null) return std::unexpected(is_null.error());
  if (*is_null) return {};
  std::expected<T, ParseError> value = read(in);
  if (!value) return std::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

// Reads a required value once.
template <typename T, typename Read>
[[nodiscard]] std::expected<void, ParseError> read_required(Cursor& in, std::string_view key, bool& seen, T& slot,
                                                           Read read) {
  if (seen) return std::unexpected(duplicate(in, key));
  seen = true;
  std::expected<T, ParseError> value = read(in);
  if (!value) return std::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

}  // namespace nuv_sdk::contracts::run_events::json_read
