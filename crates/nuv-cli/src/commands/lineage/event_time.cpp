/*
 * Checks a typed event time and formats the clock's time when none was typed. The check walks the
 * text once with a cursor, `at`, that the small helpers move past what they accept, so the order
 * of their calls is the grammar. The parsed numbers serve only the range checks; accepted text is
 * handed back as typed.
 */
#include "commands/lineage/event_time.hpp"

#include <nuv_core/state/timestamp.hpp>
#include <nuv_core/text/escape.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace nuv_cli::commands::lineage {

namespace {

// Reads `count` digits at `at` into `value`; false when they are not all there.
bool digits(std::string_view text, std::size_t& at, std::size_t count, int& value) {
  // `at` never passes the end of the text, so this subtraction can't wrap.
  if (text.size() - at < count) return false;
  value = 0;
  for (std::size_t end = at + count; at < end; ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    value = value * 10 + (text[at] - '0');
  }
  return true;
}

// Consumes one character if it is among those in `either`. A mismatch leaves `at` in place, so the
// caller can try another form at the same position.
bool take(std::string_view text, std::size_t& at, std::string_view either) {
  if (at >= text.size() || either.find(text[at]) == std::string_view::npos) return false;
  ++at;
  return true;
}

// Needs a month from 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024 but
// 28 in 1900.
int days_in_month(int year, int month) {
  constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : k_days[month - 1];
}

}  // namespace

bool is_rfc3339_time(std::string_view text) {
  std::size_t at = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!digits(text, at, 4, year) || !take(text, at, "-") || !digits(text, at, 2, month) || !take(text, at, "-") ||
      !digits(text, at, 2, day) || !take(text, at, "Tt") || !digits(text, at, 2, hour) || !take(text, at, ":") ||
      !digits(text, at, 2, minute) || !take(text, at, ":") || !digits(text, at, 2, second)) {
    return false;
  }
  // The month is tested before the day because days_in_month may only be called with a valid one.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  if (take(text, at, ".")) {
    const std::size_t fraction = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    // A point needs a digit after it: "12:00:00.Z" fails here.
    if (at == fraction) return false;
  }
  if (take(text, at, "Zz")) return at == text.size();
  int offset_hour = 0;
  int offset_minute = 0;
  if (!take(text, at, "+-") || !digits(text, at, 2, offset_hour) || !take(text, at, ":") ||
      !digits(text, at, 2, offset_minute)) {
    return false;
  }
  return offset_hour <= 23 && offset_minute <= 59 && at == text.size();
}

std::expected<std::string, exit::CliError> checked_event_time(std::string_view text) {
  if (is_rfc3339_time(text)) return std::string(text);
  return std::unexpected(
      exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                           fmt::format("`{}` is not an RFC 3339 time", nuv_core::text::escape(text, "`")))
          .with_hint("give a date and a time with its offset, such as 2024-06-01T12:00:00Z or "
                     "2024-06-01T14:00:00+02:00; without --event-time the export uses the current time"));
}

std::string event_time_at(std::chrono::system_clock::time_point now) {
  const std::int64_t seconds =
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // The clamp keeps the seconds between 0 and k_max_seconds, because the result of from_seconds is
  // dereferenced without a check.
  const std::int64_t clamped = std::clamp<std::int64_t>(seconds, 0, nuv_core::state::Timestamp::k_max_seconds);
  return nuv_core::state::to_string(*nuv_core::state::Timestamp::from_seconds(clamped));
}

}  // namespace nuv_cli::commands::lineage
