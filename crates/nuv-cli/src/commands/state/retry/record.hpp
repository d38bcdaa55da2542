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

// The run whose lock refused the command a record keeps (see `LastRun::lock_holder`): its
// command line as its own record kept it and, once it finished, what it left to retry.
struct LockHolder {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> withheld;
  nuv_core::state::Timestamp recorded_at;
  std::optional<LastOutcome> outcome{};
  friend bool operator==(const LockHolder&, const LockHolder&) = default;
};

struct LastRun {
  nuv_core::SchemaVersion schema_version = k_last_run_schema_version;
  std::string command;                // the `state` sub-command: "run", "seed", "snapshot", "build", "test"
  std::vector<std::string> args;      // the kept arguments
  std::vector<std::string> withheld;  // option names whose values were not kept; "--" for dbt's arguments
  nuv_core::state::Timestamp recorded_at;  // when the command started
  std::optional<LastOutcome> outcome{};    // set once the command finished with a report
  std::optional<std::string> scope{};      // "{project}/{environment}", set once finished
  std::optional<std::string> run_id{};     // set only when dbt was executed
  // For a command another run's lock refused: that run, which finishes it with what it left to
  // retry, so that `--failed` still finds it.
  std::optional<LockHolder> lock_holder{};
  friend bool operator==(const LastRun&, const LastRun&) = default;
};

// Whether `holder` is the command `record` kept at its start: the same command line, kept at
// the same time.
[[nodiscard]] bool is_holder(const LockHolder& holder, const LastRun& record);
// The holder as a record of its own, of the version this program writes.
[[nodiscard]] LastRun holder_record(const LockHolder& holder);

// {schema_version, command, args, withheld, recorded_at, outcome, scope, run_id, lock_holder}:
// `withheld` is left out when empty, the last four when absent. `lock_holder` is {command, args,
// withheld, recorded_at, outcome}, with the same rules.
void write_json(nuv_core::json::Writer& out, const LastRun& record);

// Reads one record document. `schema_version`, `command`, `args` and `recorded_at` are required
// (MissingField), and `command`, `args` and `recorded_at` of a `lock_holder`; the other known keys
// may be missing, and `outcome`, `scope`, `run_id` and `lock_holder` may be null, which counts as
// missing; unknown keys are skipped; a known key
// given twice or of the wrong type fails, and so does a `recorded_at` that is not RFC 3339 text.
[[nodiscard]] std::expected<LastRun, nuv_core::json::ParseError> read_last_run(std::string_view text);

}  // namespace nuv_cli::commands::state_retry
