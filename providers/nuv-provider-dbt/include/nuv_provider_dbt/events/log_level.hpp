#pragma once
// The levels of dbt's own log messages, as dbt names them in its JSON log lines and on its
// command line, and the lowest of them that the executor echoes to the user.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuv_provider_dbt::events {

// Ordered from the most to the least verbose; `None` shows nothing.
enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3, None = 4 };

// "debug", "info", "warn" or "warning", "error", "none", in any ASCII letter case; none for
// anything else, the empty text included.
[[nodiscard]] std::optional<LogLevel> parse_log_level(std::string_view text);

}  // namespace nuv_provider_dbt::events
