#pragma once
// The event time of an OpenLineage export: the user's --event-time, checked to be an RFC 3339
// date-time as every OpenLineage consumer reads it, or the moment of the run.

#include <nuv_cli/exit.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_cli::commands::lineage {

// True for a full RFC 3339 date-time: "YYYY-MM-DD", "T", "hh:mm:ss", an optional fraction of one
// or more digits, and "Z" or an offset "+hh:mm" / "-hh:mm" (the T and the Z in either case, a
// leap second allowed). Nothing may come before or after it.
[[nodiscard]] bool is_rfc3339_time(std::string_view text);

// The text unchanged when it is an RFC 3339 time; otherwise "`{}` is not an RFC 3339 time"
// (NUV-E0203, exit status 2) with a hint that shows one.
[[nodiscard]] std::expected<std::string, exit::CliError> checked_event_time(std::string_view text);

// The instant in UTC, whole seconds, as "YYYY-MM-DDThh:mm:ssZ"; an instant before 1970 gives
// the epoch.
[[nodiscard]] std::string event_time_at(std::chrono::system_clock::time_point now);

}  // namespace nuv_cli::commands::lineage
