#pragma once
// The step runner drives dbt's logging itself (JSON lines at debug level) and reads them line by
// line, so dbt must never run quiet or at another level: these functions take dbt's quiet switches
// and log-level option out of the user's pass-through arguments.

#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::executor {

// A short-option cluster of the letters d, q and x that holds a q (-q, -dq, -xqd). Bytes are
// compared one at a time, so a cluster holding any other character, multi-byte ones included, is
// none.
[[nodiscard]] bool is_quiet_cluster(std::string_view argument);

// The text less every lower-case q; everything else is kept in place.
[[nodiscard]] std::string without_quiet(std::string_view cluster);

// Whether the user chose dbt's log format: an argument "--log-format" or "--log-format=..."
// ("--log-format-file" doesn't count).
[[nodiscard]] bool chooses_log_format(const std::vector<std::string>& passthrough);

// The arguments that end the dbt command line: when the user chose a log format themselves
// (`--log-format` or `--log-format=...`), their arguments unchanged; otherwise "--log-format json
// --log-level debug" followed by the user's arguments without quiet switches and log levels.
[[nodiscard]] std::vector<std::string> with_runner_logging(const std::vector<std::string>& passthrough);

}  // namespace nuv_provider_dbt::executor
