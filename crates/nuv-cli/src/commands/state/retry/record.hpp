#pragma once
// The retry record kept beside the state database: the last `nuv state` command that ran dbt,
// the arguments it kept, and, once it finished, what it left to retry. This file holds the
// record and its JSON form; which versions are accepted is decided by the code that loads it.

#include "commands/state/retry/outcome.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::state_retry {

// The version this program writes.
inline constexpr nuv_core::SchemaVersion k_last_run_schema_version{1, 3};

struct LastRun {
  nuv_core::SchemaVersion schema_version = k_last_run_schema_version;
  std::string command;                // the `state` sub-command: "run", "seed", "snapshot", "build", "test"
  std::vector<std::string> args;      // the kept arguments
  std::vector<std::string> withheld;  // option names whose values were not kept; "--" for dbt's arguments
  nuv_core::state::Timestamp recorded_at;  // when the command started
  std::optional<LastOutcome> outcome{};    // set once the command finished with a report
  std::optional<std::string> scope{};      // "{project}/{environment}", set once finished
  std::optional<std::string> run_id{};     // set only when dbt was executed
  friend bool operator==(const LastRun&, const LastRun&) = default;
};

// {schema_version, command, args, withheld, recorded_at, outcome, scope, run_id}: `withheld` is
// left out when empty, the last three when absent.
void write_json(nuv_core::json::Writer& out, const LastRun& record);

// Reads one record document. `schema_version`, `command`, `args` and `recorded_at` are required
// (MissingField); the other known keys may be missing, and `outcome`, `scope` and `run_id` may be
// null, which counts as missing; unknown keys are skipped; a known key
// given twice or of the wrong type fails, and so does a `recorded_at` that is not RFC 3339 text.
[[nodiscard]] std::expected<LastRun, nuv_core::json::ParseError> read_last_run(std::string_view text);

}  // namespace nuv_cli::commands::state_retry
