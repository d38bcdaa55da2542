#pragma once
// Durations as people write them in configuration (45m, 4h, 1d, 2 hours, 1h 30m) and as the
// program writes them back (1h30m).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_core::freshness {

struct DurationError {
  std::string text;  // the argument exactly as passed
};
// "`{text}` is not a duration (e.g. 45m, 4h, 1d, 2 hours)".
[[nodiscard]] std::string to_string(const DurationError& error);

// The seconds in one period named by a unit word (s, min, hours, d, weeks, ... in any ASCII
// case), or none for any other word.
[[nodiscard]] std::optional<std::uint64_t> period_seconds(std::string_view word);

// The total of a sequence of numbers, each with an optional unit (a bare number counts seconds).
// Fails on anything else and on totals beyond 64 bits.
[[nodiscard]] std::expected<std::uint64_t, DurationError> parse_duration(std::string_view text);

// Weeks, days, hours, minutes and seconds with their letters, zero counts left out: 1d1h1m1s;
// zero is "0s".
[[nodiscard]] std::string format_duration(std::uint64_t seconds);

}  // namespace nuv_core::freshness
