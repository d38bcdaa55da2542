#pragma once
// The retry record's life and `nuv state retry`. Every `state run`, `seed`, `snapshot`, `build`
// and `test` that isn't a dry run keeps its command line beside the state database when it
// starts, and what it left to do when it ends; `state retry` reads it back and builds the command
// line to run again. The record keeps no value that may hold a secret: `--vars`, any option off a
// fixed list of harmless ones, and dbt's arguments after `--` are withheld by name, and whoever
// retries gives them again. Problems with the record are logged warnings and never fail the
// command that keeps it.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/io.hpp>

#include "commands/state/retry/outcome.hpp"
#include "commands/state/retry/record.hpp"

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands::state_retry {

// Options whose values the record keeps; every other option that takes a value is withheld.
inline constexpr std::array<std::string_view, 17> k_kept_value_options = {
    "select",   "target",     "exclude",    "environment",  "project-dir", "resource-type", "exclude-resource-type",
    "state-db", "dbt-output", "target-dir", "profiles-dir", "dbt-profile", "artifacts",     "dbt",
    "sources",  "lock-wait",  "lock-dir"};

// Options whose kept values the dashboard shows; the others are shown as "<redacted>".
inline constexpr std::array<std::string_view, 7> k_shown_value_options = {
    "select", "target", "exclude", "dbt-output", "environment", "resource-type", "exclude-resource-type"};

// The state database path with ".last-run.json" appended to its text.
[[nodiscard]] std::filesystem::path last_run_path(const std::filesystem::path& state_db);

// A record as it is kept from the start of a command to its end.
struct KeptRun {
  LastRun record;
  std::filesystem::path path;
};

// The definition a kept command is read with: `test_command` for "test", the run command of a
// kind `run_kind_from_name` knows, else none.
[[nodiscard]] std::optional<cli::Command> definition_of(std::string_view command);

// Keeps the command line given on the command line (values from variables or defaults are not
// kept; a retry takes them from there again) and writes the record at once. None for a dry run,
// where the earlier record stays, and for arguments that can't be read (logged).
[[nodiscard]] std::optional<KeptRun> keep_last_run(const cli::Command& definition, const cli::Matches& matches,
                                                   const DbtSettings& settings);

// `keep_last_run` for a command that another run's lock refused: the record it replaces names
// the run that holds the lock (the command it kept at its start, or the holder that record
// named itself, when it was kept by another refused command), which fills in what it left to do
// when it ends (see `finish_last_run`).
void keep_refused_run(const cli::Command& definition, const cli::Matches& matches, const DbtSettings& settings);

// The command line given, as a lock holder shows it to the commands that wait for it: "nuv state
// {name}" and the options given on the command line, each withheld value as '<not kept>'.
[[nodiscard]] std::string shown_command(const cli::Command& definition, const cli::Matches& matches);

// The words split into those the record keeps and the names of the options whose values it
// withholds ("--" for dbt's arguments), each once in order of first appearance; none when a word
// isn't a long option of the definition or a kept option lacks its value.
struct SplitArgs {
  std::vector<std::string> kept;
  std::vector<std::string> withheld;
  friend bool operator==(const SplitArgs&, const SplitArgs&) = default;
};
[[nodiscard]] std::optional<SplitArgs> split_kept_args(const cli::Command& definition,
                                                       std::span<const std::string> words);

// Whether this program reads a record of that version: 1.0 to 1.3.
[[nodiscard]] bool accepts_version(nuv_core::SchemaVersion version);

// The record's text: pretty JSON without a final line feed.
[[nodiscard]] std::string last_run_text(const LastRun& record);
// Replaces the record file (private ".tmp…" file, permission 0600, one rename); the old record
// stays on failure.
[[nodiscard]] std::expected<void, io::IoError> write_last_run(const std::filesystem::path& path, const LastRun& record);
// `write_last_run`, with a failure logged as a warning rather than returned.
void store_last_run(const KeptRun& kept);
// Sets what the command left to do, its scope and run id, and stores the record. Where a command
// its lock refused has kept its own line since, the record stays that command's, and what this
// one left to do goes into it as its lock holder's.
void finish_last_run(KeptRun kept, LastOutcome outcome, std::string scope, std::optional<std::string> run_id);

// The dashboard's reader: the record (upgraded in memory when older), or none, every problem a
// logged warning.
[[nodiscard]] std::optional<LastRun> last_run(const std::filesystem::path& state_db);

// What reading an older record gives.
struct Current {};
struct Upgraded {
  LastRun record;
};
struct Unreadable {};
using Upgrade = std::variant<Current, Upgraded, Unreadable>;

// A 1.3 record is current; one of 1.0 to 1.2 is split again with the definition (older programs
// kept values that are withheld now), unreadable without a definition or when the split fails.
[[nodiscard]] Upgrade upgrade_last_run(const LastRun& record, const std::optional<cli::Command>& definition);

// The withheld options as words: "--{name}" and the value placeholder for each name but "--", then
// "--" and the dbt placeholder when "--" is among them.
[[nodiscard]] std::vector<std::string> command_line(std::span<const std::string> withheld,
                                                    std::string_view value_placeholder,
                                                    std::string_view dbt_placeholder);
// "nuv state {command} {kept…}" with each withheld value as '<not kept>'.
[[nodiscard]] std::string last_command_line(const LastRun& record);
// "nuv state {command} {redacted…}" with each withheld value as '<redacted>'.
[[nodiscard]] std::string retry_command_line(const LastRun& record);
// "nuv state retry [--failed]" and the withheld options with '<value>' and '<dbt arguments>'.
[[nodiscard]] std::string retry_hint(const LastRun& record, bool failed);
// The kept arguments for display: the values of options not in `k_shown_value_options` and
// everything after "--" as "<redacted>".
[[nodiscard]] std::vector<std::string> redact_args(std::span<const std::string> args);
// The words joined with spaces, each quoted for a POSIX shell where it needs it; unquoted when a
// word can't be quoted (it holds a NUL).
[[nodiscard]] std::string shell_words(std::span<const std::string> words);

// `nuv state retry`.
[[nodiscard]] cli::Command retry_command();

// What `state retry --failed` hands the run handler: the last command line as shown, and what
// the last run left to do.
struct RetrySet {
  std::string of;
  IdSet failed;
  IdSet skipped;
  IdSet failed_source_tests;
};

// What `retry` gives: the record as read (upgraded when it was older), the command line to run
// again (its first word "state"), and the retry set with --failed.
struct RetryPlan {
  LastRun record;
  std::vector<std::string> command_line;
  std::optional<RetrySet> retry;
};

// Reads and checks the record and rebuilds the command line; every refusal is "NUV-E0403".
[[nodiscard]] std::expected<RetryPlan, exit::CliError> retry(const cli::Matches& matches,
                                                             const nuv_config::load::Loaded& configuration);

}  // namespace nuv_cli::commands::state_retry
