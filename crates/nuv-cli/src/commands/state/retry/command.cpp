/*
 * Turns the recorded last command back into a command line to run again, without running it.
 * `retry` finds the state database, reads the record beside it, works out with --failed what is
 * left to rebuild, checks that withheld values were given again, and only then puts the words
 * together. With --failed the record may be exchanged for that of the run that held the lock, so
 * this has to come before the values are checked and the line is built. The first step that fails
 * ends the retry with its error. Reading isn't free of side effects: an older record is rewritten
 * or removed on the way.
 */
#include "commands/state/retry/command.hpp"

#include <nuv_cli/side_files.hpp>

#include "commands/state/retry/warn.hpp"
#include "commands/state/run_lock.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

namespace nuv_cli::commands::state_retry {

namespace {

constexpr std::string_view k_run_it_yourself = "run the command again yourself; retry will then use it";

// A native path may hold bytes that aren't UTF-8, while messages need valid text.
std::string shown_path(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

// Builds the errors raised here under one code. The status tells the two kinds apart: Usage when
// the retry was asked for in a way the record doesn't allow, Failure when the record can't be read
// or leaves nothing to retry.
exit::CliError refusal(exit::ExitCode status, std::string message, std::optional<std::string> hint) {
  exit::CliError error = exit::CliError::make(status, "NUV-E0403", std::move(message));
  if (hint) error = std::move(error).with_hint(std::move(*hint));
  return error;
}

// The hint fits because a new run writes its own record over the one that can't be used.
exit::CliError unreadable_record(const std::filesystem::path& path, std::string why) {
  return refusal(exit::ExitCode::Failure, fmt::format("the last run in `{}` can't be read: {}", shown_path(path), why),
                 std::string(k_run_it_yourself));
}

// The record file read, parsed, of a version this program reads, and brought up to date.
std::expected<LastRun, exit::CliError> read_record(const std::filesystem::path& state_db) {
  const std::filesystem::path path = last_run_path(state_db);
  auto text = read_file(path);
  if (!text) {
    return std::unexpected(refusal(exit::ExitCode::Failure,
                                   fmt::format("can't read `{}`: {}", shown_path(path), io::to_string(text.error())),
                                   std::nullopt));
  }
  // A failed read and a missing file are told apart: the outer result holds the error, the inner
  // optional is empty when there is no file.
  if (!*text) {
    return std::unexpected(refusal(
        exit::ExitCode::Failure, fmt::format("there is no run to retry for `{}`", shown_path(state_db)),
        "`nuv state run`, `seed`, `snapshot`, `build` and `test` keep their command line for retry; dry runs don't"));
  }
  auto record = read_last_run(**text);
  if (!record) return std::unexpected(unreadable_record(path, nuv_core::json::to_string(record.error())));
  // This has to come before the upgrade, which takes any version but the current one for an older
  // one: a newer record would be split again, or its file removed.
  if (!accepts_version(record->schema_version)) {
    return std::unexpected(unreadable_record(path, fmt::format("it was written by a newer NUV (version {}.{})",
                                                               record->schema_version.major,
                                                               record->schema_version.minor)));
  }
  Upgrade upgrade = upgrade_last_run(*record, definition_of(record->command));
  if (std::holds_alternative<Unreadable>(upgrade)) {
    // The file goes because its arguments may include values that are withheld now. If it can't be
    // removed, that is only logged, and the refusal below is returned either way.
    std::error_code failed;
    std::filesystem::remove(path, failed);
    if (failed) warn(fmt::format("can't remove the last run: {}", failed.message()), path);
    return std::unexpected(unreadable_record(
        path, "it was kept by an older NUV with options this one doesn't know, so it was removed"));
  }
  if (auto* upgraded = std::get_if<Upgraded>(&upgrade)) {
    // Written back at once, on a dry run too, so that values now withheld don't stay on disk. A
    // failed write is only a warning, as the upgraded record in memory is all this retry needs.
    auto written = write_last_run(path, upgraded->record);
    if (!written) {
      warn(fmt::format("can't rewrite the last run without its withheld values: {}", io::to_string(written.error())),
           path);
    }
    return std::move(upgraded->record);
  }
  return std::move(*record);
}

// Why a run whose record says nothing of what failed hasn't said: it still holds the run lock, or
// it ended without finishing.
// `otherwise` is what is said when no run holds the lock.
std::string unfinished_because(const std::filesystem::path& state_db, std::string_view otherwise) {
  // The lock is looked at now, not when the record was written, so the same record gives "hasn't
  // finished yet" while a run holds the lock and `otherwise` once none does.
  if (std::optional<std::string> holder = state_plan::run_lock_holder(state_db)) {
    return fmt::format("it hasn't finished yet ({} holds the lock)", *holder);
  }
  return std::string(otherwise);
}

// What --failed retries: refused for a test, a run that finished without saying what failed, and
// one in which nothing failed.
std::expected<RetrySet, exit::CliError> retry_set_of(const LastRun& record, const std::string& shown,
                                                     const std::filesystem::path& state_db) {
  // Checked before the outcome, so that a test is refused for being a test whether or not an
  // outcome was recorded.
  if (record.command == "test") {
    return std::unexpected(
        refusal(exit::ExitCode::Usage, fmt::format("the last run, `{}`, only ran tests: --failed retries builds", shown),
                "`nuv state test` already runs only the tests that haven't passed; `nuv state retry` runs it again"));
  }
  if (!record.outcome) {
    return std::unexpected(refusal(exit::ExitCode::Failure,
                                   fmt::format("nothing is recorded to retry from the last run, `{}`: {}", shown,
                                               unfinished_because(state_db,
                                                                  "it was kept by an older NUV, or stopped "
                                                                  "before dbt finished")),
                                   "`nuv state retry` without --failed runs it again, planned afresh"));
  }
  if (record.outcome->empty()) {
    return std::unexpected(refusal(
        exit::ExitCode::Failure,
        fmt::format("the last run, `{}`, succeeded: nothing failed, so there is nothing to retry", shown),
        "`nuv state retry` without --failed runs it again, planned afresh"));
  }
  // Copied rather than moved, since the record goes back to the caller whole, with its outcome, in
  // the same RetryPlan.
  return RetrySet{shown, record.outcome->failed, record.outcome->skipped, record.outcome->failed_source_tests};
}

// What was given to the retry itself in place of withheld values. `vars` tells an option that
// wasn't given from one given as an empty string; for dbt's arguments, an empty list means none
// were given.
struct GivenValues {
  std::optional<std::string> vars;
  std::vector<std::string> dbt_args;
};

// The words of the hint that repeats this retry with what was missing.
std::string again_words(const cli::Matches& matches, const std::vector<std::string>& missing) {
  std::vector<std::string> words{"nuv state retry"};
  if (matches.value_source("state-db") == cli::ValueSource::CommandLine) {
    const std::string path(*matches.get_one("state-db"));
    words.emplace_back("--state-db");
    // The path is quoted by itself and the words are joined unquoted, because placeholders such as
    // `--vars <value>` must stay readable. With the path `my db/s.db`, --failed and vars missing,
    // the hint is `nuv state retry --state-db 'my db/s.db' --failed --vars <value>`.
    const std::string one[] = {path};
    words.push_back(shell_words(one));
  }
  if (matches.get_flag("dry-run")) words.emplace_back("--dry-run");
  if (matches.get_flag("failed")) words.emplace_back("--failed");
  words.insert(words.end(), missing.begin(), missing.end());
  return fmt::format("{}", fmt::join(words, " "));
}

// The withheld values must be given again, and no value the last run didn't have may be.
std::expected<void, exit::CliError> check_given(const LastRun& record, const std::string& shown,
                                                const cli::Matches& matches, const GivenValues& given) {
  const auto withheld = [&](std::string_view name) {
    return std::find(record.withheld.begin(), record.withheld.end(), name) != record.withheld.end();
  };
  // All missing values are gathered before refusing, so that one message names them together. A
  // record withholding "vars" and "--", retried with neither, lists `--vars <value>, -- <dbt
  // arguments>`.
  std::vector<std::string> missing;
  for (const std::string& name : record.withheld) {
    if (name == "--") {
      if (given.dbt_args.empty()) missing.emplace_back("-- <dbt arguments>");
    } else if (name != "vars" || !given.vars) {
      missing.push_back(fmt::format("--{} <value>", name));
    }
  }
  if (!missing.empty()) {
    return std::unexpected(refusal(exit::ExitCode::Usage,
                                   fmt::format("the last run, `{}`, had values that aren't kept, as they may hold a "
                                               "secret: {}",
                                               shown, fmt::join(missing, ", ")),
                                   fmt::format("give them again, as the last run had them: `{}`",
                                               again_words(matches, missing))));
  }
  // `rebuilt_line` adds whatever was given without looking at what the record withholds, so this
  // check is what keeps a new --vars or new dbt arguments out of the repeated command.
  std::vector<std::string> refused;
  if (given.vars && !withheld("vars")) refused.emplace_back("--vars");
  if (!given.dbt_args.empty() && !withheld("--")) refused.emplace_back("-- <dbt arguments>");
  if (!refused.empty()) {
    return std::unexpected(refusal(
        exit::ExitCode::Usage,
        fmt::format("the last run, `{}`, didn't have {}: retry runs it as it was", shown, fmt::join(refused, " or ")),
        "run the command you want yourself; retry will then use it"));
  }
  return {};
}

// Puts the line together as separate words, so nothing is quoted here. All options must come
// before "--", since what follows it belongs to dbt. For `run` with kept words `--select a`, vars
// `x: 1`, database `s.db` and a dry run, the words are state, run, --select, a, --vars, `x: 1`,
// --state-db, s.db, --dry-run.
std::vector<std::string> rebuilt_line(const LastRun& record, const std::filesystem::path& state_db, bool dry_run,
                                      const GivenValues& given) {
  std::vector<std::string> words{"state", record.command};
  words.insert(words.end(), record.args.begin(), record.args.end());
  if (given.vars) {
    words.emplace_back("--vars");
    words.push_back(*given.vars);
  }
  const auto kept = [&](std::string_view word) {
    return std::find(record.args.begin(), record.args.end(), word) != record.args.end();
  };
  // The record was found beside this database, so the repeated command is told to use it, even
  // when the last run took the path from a default or the configuration. When the last run typed
  // the option, its words are already there and must not be repeated.
  if (!kept("--state-db")) {
    words.emplace_back("--state-db");
    words.push_back(shown_path(state_db));
  }
  if (dry_run && !kept("--dry-run")) words.emplace_back("--dry-run");
  if (!given.dbt_args.empty()) {
    words.emplace_back("--");
    words.insert(words.end(), given.dbt_args.begin(), given.dbt_args.end());
  }
  return words;
}

}  // namespace

// The ids declared here are the keys by which `retry` and `again_words` ask the matches for
// values, so a renamed option has to be renamed there as well.
cli::Command retry_command() {
  cli::Command command;
  command.name = "retry";
  command.about =
      "Run the last `nuv state` command that ran dbt again, with its options, planned afresh: what failed builds "
      "again, what succeeded is reused";
  cli::Arg state_db = cli::long_option("state-db", "PATH", "SQLite state database whose last run to retry [config: state.db]");
  state_db.default_value = ".nuv/state.db";
  command.arg(std::move(state_db));
  command.arg(cli::long_flag("dry-run", "Prepare and plan the retry, but build and record nothing"));
  command.arg(cli::long_flag(
      "failed",
      "Build only what failed, or was skipped because of a failure, in the last run, and test only the sources whose "
      "tests failed; nothing that changed since. Still planned: what the plan now reuses is reused"));
  command.arg(cli::long_option(
      "vars", "YAML",
      "dbt's --vars, if the last run had them: their value isn't kept, as it may hold a secret, so give it again"));
  cli::Arg passed;
  passed.id = "dbt-args";
  passed.value_name = "DBT_ARGS";
  passed.help =
      "After `--`: the options the last run passed to dbt, if it had any; they aren't kept, as they may hold a "
      "secret, so give them again";
  passed.trailing = true;
  passed.last = true;
  command.arg(std::move(passed));
  return command;
}

std::expected<RetryPlan, exit::CliError> retry(const cli::Matches& matches, const nuv_config::load::Loaded& configuration) {
  auto settings = resolve_dbt_settings(matches, configuration, "nuv state retry");
  if (!settings) return std::unexpected(std::move(settings.error()));
  // This one path locates the record, is asked for its lock holder and goes into the rebuilt line,
  // so the three can't disagree.
  const std::filesystem::path state_db = settings->state_db.value;
  const bool dry_run = matches.get_flag("dry-run");

  auto record = read_record(state_db);
  if (!record) return std::unexpected(std::move(record.error()));
  std::string shown = last_command_line(*record);
  // Refused here because `rebuilt_line` would add --dry-run to any command, and `test` has no dry
  // run.
  if (dry_run && record->command == "test") {
    return std::unexpected(
        refusal(exit::ExitCode::Usage, fmt::format("the last run, `{}`, has no dry run", shown),
                "`nuv state test` only runs tests; retry without --dry-run to run them again"));
  }
  std::optional<RetrySet> set;
  if (matches.get_flag("failed")) {
    // A command another run's lock refused left nothing to retry: what failed is that run's, once
    // it has finished, and it is that run which is retried.
    if (!record->outcome && record->lock_holder) {
      LastRun holder = holder_record(*record->lock_holder);
      // The holder's outcome is filled in by `finish_last_run` when that run ends, so none means
      // that it is still running or stopped early; `unfinished_because` finds out which.
      if (!holder.outcome) {
        return std::unexpected(refusal(
            exit::ExitCode::Failure,
            fmt::format("nothing is recorded to retry from the last run, `{}`: the lock of `{}` refused it, and {}",
                        shown, last_command_line(holder),
                        unfinished_because(state_db, "it stopped before dbt finished")),
            "`nuv state retry` without --failed runs it again, planned afresh"));
      }
      // From here on the holder's record stands in for the refused one: its set, its withheld
      // values and its options are used, and `shown` has to follow. If `build` held the lock and
      // `run` was refused, `retry --failed` repeats `build`, while a plain `retry` repeats `run`.
      record = std::move(holder);
      shown = last_command_line(*record);
    }
    auto made = retry_set_of(*record, shown, state_db);
    if (!made) return std::unexpected(std::move(made.error()));
    set = std::move(*made);
  }
  GivenValues given;
  if (auto vars = matches.get_one("vars")) given.vars = std::string(*vars);
  given.dbt_args = matches.get_many("dbt-args");
  if (auto checked = check_given(*record, shown, matches, given); !checked) return std::unexpected(checked.error());
  // Built in a statement of its own, as it reads the record that the next one moves away.
  std::vector<std::string> line = rebuilt_line(*record, state_db, dry_run, given);
  return RetryPlan{std::move(*record), std::move(line), std::move(set)};
}

}  // namespace nuv_cli::commands::state_retry
