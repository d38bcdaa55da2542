/*
 * Keeps the record of the last command up to date in one file beside the state database. When a
 * command starts, its typed options are split into kept words and withheld names and stored; when
 * it ends, `finish_last_run` takes the same KeptRun and stores it again with the outcome. In
 * between, a command refused by the lock may have replaced the file, so a record can carry its
 * lock holder along, and finishing first compares the file with what was written at the start.
 * Readers check the version first, then split an older record again by the same rules.
 */
#include "commands/state/retry/command.hpp"

#include <nuv_cli/side_files.hpp>

#include "commands/state/retry/warn.hpp"
#include "commands/state/run/kind.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/test/command.hpp"

#include <nuv_core/log/hook.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace nuv_cli::commands::state_retry {

namespace {

constexpr std::string_view k_log_target = "nuv_cli::commands::state_retry";

bool is_listed(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The pointer leads into the definition's own list, so it is valid only as long as the definition
// is.
const cli::Arg* long_option_named(const cli::Command& definition, std::string_view name) {
  for (const cli::Arg& arg : definition.args) {
    if (!arg.long_name.empty() && arg.long_name == name) return &arg;
  }
  return nullptr;
}

// The options given on the command line, in the order the definition declares them, then "--"
// and dbt's arguments.
std::vector<std::string> typed_words(const cli::Command& definition, const cli::Matches& matches) {
  std::vector<std::string> words;
  // Gathered apart, because the definition may declare the positional argument before other
  // options, while its values must come last, after "--".
  std::vector<std::string> passed;
  for (const cli::Arg& arg : definition.args) {
    const cli::ArgMatch* match = matches.get(arg.id);
    if (match == nullptr || match->source != cli::ValueSource::CommandLine) continue;
    if (arg.long_name.empty()) {
      if (arg.is_positional()) {
        for (const std::string& value : match->values) passed.push_back(nuv_core::text::lossy_utf8(value));
      }
      continue;
    }
    if (!arg.takes_value()) {
      // A flag is written once, however often it was given.
      if (match->occurrences > 0) words.push_back("--" + arg.long_name);
      continue;
    }
    // The name is repeated for each value: two values a and b of `select` become `--select a
    // --select b`. `split_kept_args` relies on this, as it expects exactly one value after a name.
    for (const std::string& value : match->values) {
      words.push_back("--" + arg.long_name);
      words.push_back(nuv_core::text::lossy_utf8(value));
    }
  }
  if (!passed.empty()) {
    words.emplace_back("--");
    std::move(passed.begin(), passed.end(), std::back_inserter(words));
  }
  return words;
}

}  // namespace

// The retry command logs through this too, so both report under one target.
void warn(std::string_view message, const std::filesystem::path& path) {
  const std::string shown = nuv_core::text::lossy_utf8(path.native());
  nuv_core::log::event(nuv_core::log::Level::Warn, k_log_target, message, {{"path", shown}});
}

std::filesystem::path last_run_path(const std::filesystem::path& state_db) {
  // Appended rather than put in place of the extension: `state.db` gives `state.db.last-run.json`,
  // and databases that differ only in their extension keep separate records.
  return std::filesystem::path(state_db.native() + ".last-run.json");
}

std::optional<cli::Command> definition_of(std::string_view command) {
  if (command == "test") return state_test::test_command();
  if (const std::optional<state_run::RunKind> kind = state_run::run_kind_from_name(command)) {
    return state_run::run_command(*kind);
  }
  return std::nullopt;
}

// Walks the words from left to right, one step for a flag and two for an option with its value.
// Where the definition has both options with values, `--select a --vars x -- --debug` keeps
// `--select a` and withholds "vars" and "--". A single word that can't be placed gives up the
// whole split, since a line kept in part would repeat a different command.
std::optional<SplitArgs> split_kept_args(const cli::Command& definition, std::span<const std::string> words) {
  SplitArgs split;
  const auto withhold = [&](std::string name) {
    if (std::find(split.withheld.begin(), split.withheld.end(), name) == split.withheld.end()) {
      split.withheld.push_back(std::move(name));
    }
  };
  std::size_t at = 0;
  while (at < words.size()) {
    const std::string& word = words[at];
    if (word == "--") {
      // A "--" with nothing after it isn't withheld, as there would be nothing to give again.
      if (at + 1 < words.size()) withhold("--");
      break;
    }
    // Values are stepped over together with their option, so a word met here has to be an option
    // itself. `--select=a` passes this line but fails the lookup below, as no option is named
    // `select=a`.
    if (word.size() < 2 || !word.starts_with("--")) return std::nullopt;
    const std::string_view name = std::string_view(word).substr(2);
    const cli::Arg* arg = long_option_named(definition, name);
    if (arg == nullptr) return std::nullopt;
    if (!arg->takes_value()) {
      split.kept.push_back(word);
      at += 1;
    } else if (is_listed(k_kept_value_options, name)) {
      if (at + 1 >= words.size()) return std::nullopt;
      split.kept.push_back(word);
      split.kept.push_back(words[at + 1]);
      at += 2;
    } else {
      // Only the name is taken; the step of two passes over the value without reading it, so the
      // value reaches neither list.
      withhold(std::string(name));
      at += 2;
    }
  }
  return split;
}

std::string shown_command(const cli::Command& definition, const cli::Matches& matches) {
  LastRun record;
  record.command = definition.name;
  // When the options can't be split, the record stays without arguments and the text is just `nuv
  // state` and the name: the command can still be shown, and no value slips into it.
  if (const std::optional<SplitArgs> split = split_kept_args(definition, typed_words(definition, matches))) {
    record.args = split->kept;
    record.withheld = split->withheld;
  }
  return last_command_line(record);
}

namespace {

// The record of this command, not yet stored; none for a dry run and for arguments that can't be
// read (logged).
std::optional<KeptRun> kept_run(const cli::Command& definition, const cli::Matches& matches,
                                const DbtSettings& settings) {
  // The flag is asked for only where the definition declares it, since not every command has a dry
  // run.
  if (definition.find_arg("dry-run") != nullptr && matches.get_flag("dry-run")) return std::nullopt;
  const std::vector<std::string> words = typed_words(definition, matches);
  const std::optional<SplitArgs> split = split_kept_args(definition, words);
  const std::filesystem::path path = last_run_path(settings.state_db.value);
  if (!split) {
    warn("can't keep this run for `nuv state retry`: its options can't be read", path);
    return std::nullopt;
  }
  KeptRun kept;
  kept.record.command = definition.name;
  kept.record.args = split->kept;
  kept.record.withheld = split->withheld;
  kept.record.recorded_at = nuv_core::state::Timestamp::now();
  kept.path = path;
  return kept;
}

// The record in the file as this program reads it; none when there is none it can use.
std::optional<LastRun> stored_record(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !*text) return std::nullopt;
  auto record = read_last_run(**text);
  // An older record is not upgraded here but passed over: its arguments may include values
  // withheld now, and `keep_refused_run` would copy them into the new record.
  if (!record || record->schema_version != k_last_run_schema_version) return std::nullopt;
  return std::move(*record);
}

}  // namespace

std::optional<KeptRun> keep_last_run(const cli::Command& definition, const cli::Matches& matches,
                                     const DbtSettings& settings) {
  std::optional<KeptRun> kept = kept_run(definition, matches, settings);
  if (kept) store_last_run(*kept);
  // Returned even if the write failed, which is only logged, so the command can go on and still
  // try to finish its record.
  return kept;
}

void keep_refused_run(const cli::Command& definition, const cli::Matches& matches, const DbtSettings& settings) {
  std::optional<KeptRun> kept = kept_run(definition, matches, settings);
  if (!kept) return;
  if (std::optional<LastRun> holding = stored_record(kept->path)) {
    // A record that names a holder is itself a refused command's, which never had the lock. If A
    // runs, and B and then C are refused, C's record takes A over from B's rather than naming B.
    if (holding->lock_holder) {
      kept->record.lock_holder = std::move(holding->lock_holder);
    } else {
      kept->record.lock_holder =
          LockHolder{std::move(holding->command), std::move(holding->args), std::move(holding->withheld),
                     holding->recorded_at, std::move(holding->outcome)};
    }
  }
  store_last_run(*kept);
}

bool accepts_version(nuv_core::SchemaVersion version) {
  return version.major == k_last_run_schema_version.major && version.minor <= k_last_run_schema_version.minor;
}

// `finish_last_run` compares this text with the file's, so the same record must give the same
// bytes each time; otherwise a command would take its own record for another's.
std::string last_run_text(const LastRun& record) {
  nuv_core::json::Writer out(true);
  write_json(out, record);
  return out.take();
}

std::expected<void, io::IoError> write_last_run(const std::filesystem::path& path, const LastRun& record) {
  return replace_file(path, last_run_text(record), ".tmp", 0600);
}

void store_last_run(const KeptRun& kept) {
  auto written = write_last_run(kept.path, kept.record);
  if (!written) warn(fmt::format("can't keep this run for `nuv state retry`: {}", io::to_string(written.error())), kept.path);
}

void finish_last_run(KeptRun kept, LastOutcome outcome, std::string scope, std::optional<std::string> run_id) {
  // A command refused by this one's lock keeps its own line meanwhile, so that `nuv state retry`
  // runs what was refused: the record is this command's to finish only while it is the one it
  // wrote at its start. Otherwise what this one left to do goes to the refused one's record,
  // which names it as the holder, for `nuv state retry --failed`.
  if (auto text = read_file(kept.path); text && *text && **text != last_run_text(kept.record)) {
    std::optional<LastRun> refused = stored_record(kept.path);
    // The outcome is handed over only if the refused record names this very run and has no outcome
    // for it yet, so neither another run's holder entry nor one already filled in is overwritten.
    if (refused && refused->lock_holder && !refused->lock_holder->outcome &&
        is_holder(*refused->lock_holder, kept.record)) {
      // Only the outcome is passed on; the scope and run id of this run are dropped, and the
      // refused command's own line stays as it was.
      refused->lock_holder->outcome = std::move(outcome);
      store_last_run(KeptRun{std::move(*refused), kept.path});
      return;
    }
    // Logged for debugging only, as nothing went wrong: a later command's line simply takes
    // precedence.
    nuv_core::log::event(nuv_core::log::Level::Debug, k_log_target,
                         "another command kept its line for `nuv state retry` since: left as it is",
                         {{"path", nuv_core::text::lossy_utf8(kept.path.native())}});
    return;
  }
  // Reached when the file still holds this command's own text, and also when it is gone or can't
  // be read, as then no other command's line has been seen there.
  kept.record.outcome = std::move(outcome);
  kept.record.scope = std::move(scope);
  kept.record.run_id = std::move(run_id);
  store_last_run(kept);
}

// Tells only the current version from any other, so callers have to turn newer records away with
// `accepts_version` first.
Upgrade upgrade_last_run(const LastRun& record, const std::optional<cli::Command>& definition) {
  if (record.schema_version == k_last_run_schema_version) return Current{};
  if (!definition) return Unreadable{};
  std::optional<SplitArgs> split = split_kept_args(*definition, record.args);
  if (!split) return Unreadable{};
  // A copy, so that the outcome, the scope and the rest carry over; just the version and the two
  // argument lists are replaced.
  LastRun upgraded = record;
  upgraded.schema_version = k_last_run_schema_version;
  upgraded.args = std::move(split->kept);
  upgraded.withheld = std::move(split->withheld);
  return Upgraded{std::move(upgraded)};
}

// Goes through the same checks as the retry command's reader, but leaves the file alone: an
// upgraded record isn't written back and an unreadable one isn't removed.
std::optional<LastRun> last_run(const std::filesystem::path& state_db) {
  const std::filesystem::path path = last_run_path(state_db);
  auto text = read_file(path);
  if (!text) {
    warn(fmt::format("can't read the last run: {}", io::to_string(text.error())), path);
    return std::nullopt;
  }
  // No file just means that nothing has been kept yet, so there is no warning.
  if (!*text) return std::nullopt;
  auto record = read_last_run(**text);
  if (!record) {
    warn(fmt::format("can't read the last run: {}", nuv_core::json::to_string(record.error())), path);
    return std::nullopt;
  }
  if (!accepts_version(record->schema_version)) {
    warn("the last run was kept by a newer NUV", path);
    return std::nullopt;
  }
  Upgrade upgrade = upgrade_last_run(*record, definition_of(record->command));
  if (auto* upgraded = std::get_if<Upgraded>(&upgrade)) return std::move(upgraded->record);
  if (std::holds_alternative<Unreadable>(upgrade)) {
    warn("the last run was kept by an older NUV with options this one doesn't know", path);
    return std::nullopt;
  }
  return std::move(*record);
}

}  // namespace nuv_cli::commands::state_retry
