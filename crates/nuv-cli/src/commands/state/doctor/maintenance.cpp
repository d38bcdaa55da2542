/*
 * Carries out the two commands that act on a state database as a whole: writing a copy of it, and
 * moving it out of the way. Both resolve the path from the settings first and return a report that
 * renders itself as text or JSON, leaving the emitting to their caller. A backup goes through an
 * open store and takes no run lock. A reset needs --yes, then takes the run lock where one is in
 * play, and only then has the store set the files aside.
 */
#include "commands/state/doctor/maintenance.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/options.hpp"
#include "commands/state/retry/command.hpp"
#include "commands/state/run_lock.hpp"
#include "commands/state/store_access.hpp"

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/log/hook.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace nuv_cli::commands::state_doctor {

namespace {

using namespace present::view;
using nuv_sdk::error::ProviderErrorKind;

// The command name is handed on to the settings lookup, so each caller passes its own. The path is
// returned by value because settings ends with this function.
std::expected<std::filesystem::path, exit::CliError> state_db_of(const cli::Matches& matches,
                                                                 const module::Context& context,
                                                                 std::string_view command) {
  auto settings = resolve_dbt_settings(matches, context.config, command);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::filesystem::path(settings->state_db.value);
}

// Whether anything can be said about the path at all: a missing file, or one whose metadata
// can't be read, is left alone.
bool can_examine(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

ViewNode BackupReport::view() const {
  return {Line{{text("copied "), styled(present::path_text(state_db), SpanStyle::Code), text(" to "),
                styled(present::path_text(copy), SpanStyle::Code)}}};
}

void BackupReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("copy").string(present::path_text(copy));
  out.end_object();
}

ViewNode ResetReport::view() const {
  // An empty set_aside is the sign that nothing was moved, and front() below may be used only
  // after this test. The text names just the first path, while the JSON lists them all.
  if (set_aside.empty()) {
    return {Line{{text(
        fmt::format("there is no state database at {}: nothing to reset", present::path_text(state_db)))}}};
  }
  Stack stack;
  stack.nodes.push_back({Line{{text("set "), styled(present::path_text(state_db), SpanStyle::Code), text(" aside as "),
                               styled(present::path_text(set_aside.front()), SpanStyle::Code)}}});
  stack.nodes.push_back({Notice{NoticeLevel::Info, {text("the next run starts with no state and builds everything")}}});
  return {std::move(stack)};
}

// Covers the same paths as write_json, so that a name that can't be written as JSON text is
// refused instead of altered; keep the two in step.
std::vector<std::filesystem::path> ResetReport::paths() const {
  std::vector<std::filesystem::path> all = set_aside;
  all.push_back(state_db);
  return all;
}

void ResetReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("set_aside").begin_array();
  for (const std::filesystem::path& path : set_aside) out.string(present::path_text(path));
  out.end_array();
  out.end_object();
}

cli::Command backup_command() {
  cli::Command command;
  command.name = "backup";
  command.about = "Write a consistent copy of the state database, even while runs use it";
  command = state_plan::state_db_arg(std::move(command));
  command.arg(cli::long_option("to", "PATH", "Where to write it; must not exist [default: next to the database]"));
  return command;
}

// The lock arguments defined here are read back by lock_place_of and lock_wait_of in reset, which
// also builds this definition again to show the command line to take_run_lock.
cli::Command reset_command() {
  cli::Command command;
  command.name = "reset";
  command.about =
      "Set the state database aside (nothing is deleted), so the next run starts with no state and builds everything";
  command = state_plan::state_db_arg(std::move(command));
  command.arg(cli::long_flag("yes", "Do it: every node builds on the next run"));
  command.arg(state_plan::lock_wait_arg("How long to wait for a nuv run that records into the state database",
                                        state_plan::k_default_run_lock_wait));
  command.arg(state_plan::lock_dir_arg());
  command.arg(state_plan::no_lock_arg());
  return command;
}

// Opens only a database that already exists, so a mistyped path gives an error, not a copy of a
// new empty database. The report is returned only after the copy has succeeded.
std::expected<BackupReport, exit::CliError> backup(const cli::Matches& matches, const module::Context& context) {
  auto state_db = state_db_of(matches, context, "nuv state backup");
  if (!state_db) return std::unexpected(std::move(state_db.error()));
  BackupReport report;
  report.state_db = std::move(*state_db);
  if (auto to = matches.get_one("to")) {
    report.copy = std::string(*to);
  } else {
    // The default name is the database's path, the time in seconds and ".bak", such as
    // "state.db.1700000000.bak". The doctor's search for copies beside the database looks for this
    // shape, so changing it here would hide new backups from that list.
    report.copy = report.state_db.native() + fmt::format(".{}.bak", nuv_core::state::Timestamp::now().seconds());
  }
  auto store = nuv_store_sqlite::SqliteStateStore::open_existing(report.state_db);
  if (!store) {
    return std::unexpected(
        state_plan::store_error(store.error()).with_hint("`nuv state doctor` says what is wrong with it"));
  }
  auto copied = store->backup(report.copy);
  // Closed before the result is tested, so a failed copy releases the database too.
  std::move(*store).close();
  if (!copied) return std::unexpected(state_plan::store_error(copied.error()));
  return report;
}

std::expected<ResetReport, exit::CliError> reset(const cli::Matches& matches, const module::Context& context) {
  auto state_db = state_db_of(matches, context, "nuv state reset");
  if (!state_db) return std::unexpected(std::move(state_db.error()));
  ResetReport report;
  report.state_db = std::move(*state_db);
  // Refused before the file or the lock is touched. The message names the resolved path, so the
  // user sees which database --yes would apply to.
  if (!matches.get_flag("yes")) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403",
                             fmt::format("resetting sets `{}` aside, so the next run builds every node",
                                         present::path_text(report.state_db)))
            .with_hint("pass --yes to do it; `nuv state backup` keeps a copy first"));
  }
  // Returning the report with set_aside still empty makes this a success that says there was
  // nothing to reset, so repeating a reset does no harm.
  if (!can_examine(report.state_db)) return report;
  // Not while a run records into it: that run's commit would go into the file set aside. Only a
  // run makes the lock file, so without one there is none to wait for.
  std::optional<state_plan::RunLock> lock;
  std::error_code no_lock;
  const state_plan::LockPlace place = state_plan::lock_place_of(matches);
  // The lock file is looked for in the default place and, if a lock directory was given, there
  // too. With place.skip the call is made even when neither file exists, leaving that case to
  // take_run_lock. A lookup that fails counts as no file, because the error code is not examined.
  if (std::filesystem::exists(state_plan::run_lock_path(report.state_db), no_lock) ||
      (place.dir && std::filesystem::exists(state_plan::run_lock_path(report.state_db, place.dir), no_lock)) ||
      place.skip) {
    auto taken = state_plan::take_run_lock(
        report.state_db, state_retry::shown_command(reset_command(), matches), state_plan::LockUse::Guards,
        state_plan::lock_wait_of(matches, state_plan::k_default_run_lock_wait), {}, place);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // Read while taken still owns the lock; the move below empties it.
    for (const std::string& note : taken->notes()) {
      nuv_core::log::event(nuv_core::log::Level::Warn, "nuv_cli::commands::state_doctor", note);
    }
    // Moved into the optional declared outside this block, so the lock is still held while
    // set_aside moves the database and is let go only when the function returns.
    lock.emplace(std::move(*taken));
  }
  auto moved = nuv_store_sqlite::SqliteStateStore::set_aside(report.state_db);
  if (!moved) {
    exit::CliError failure = state_plan::store_error(moved.error());
    // For an unavailable database the hint tells the user what to do and that the files are where
    // they were; other errors keep the store's own message.
    if (moved.error().kind() == ProviderErrorKind::Unavailable) {
      failure = std::move(failure).with_hint("stop the other `nuv` command first; nothing was moved");
    }
    return std::unexpected(std::move(failure));
  }
  report.set_aside = std::move(*moved);
  return report;
}

}  // namespace nuv_cli::commands::state_doctor
