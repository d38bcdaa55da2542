/*
 * Examines a state database and works out what to tell its owner. The path is first looked at as a
 * plain file and its directory searched for copies; if the file exists, it is opened, either in
 * place or through a temporary copy, and checked by the SQLite store. What the store finds becomes
 * the report's scopes, problems and schema, and the advice is derived last because it depends on
 * those and on the copies. Texts from the store pass through PrivateCopy::restore_names, so the
 * temporary path doesn't reach the user.
 */
#include <nuv_cli/commands/state/doctor/inspect.hpp>

#include "commands/state/store_access.hpp"

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

namespace nuv_cli::commands::state_doctor {

namespace {

using nuv_sdk::contracts::state_store::StoreProblemKind;
using nuv_sdk::error::ProviderError;
using nuv_sdk::error::ProviderErrorKind;

// For messages and name matching only: the conversion is lossy, so a path that has to be opened
// again must not be built from this text.
std::string text_of(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

// The store's error as the command's, its text naming the database rather than a private copy.
exit::CliError store_failure(const ProviderError& error, std::string message) {
  exit::CliError failure = state_plan::store_error(error);
  failure.message = std::move(message);
  return failure;
}

// A read-only SQLite connection to a database in write-ahead-log mode creates the "-wal" and
// "-shm" files beside it and, unable to checkpoint, leaves them there. When the database has no
// "-wal" file, the file alone holds the whole database, so it is inspected through a private
// copy and nothing appears beside it. The copy is removed when this goes out of scope.
struct PrivateCopy {
  // Stays empty until mkdtemp has made the directory, which is how the destructor knows whether
  // there is anything to remove.
  std::filesystem::path directory;
  // Set only once the copy is complete and in use. While it is empty, restore_names returns its
  // text unchanged, which is right for a database inspected in place.
  std::string copy_text;
  std::string original_text;

  PrivateCopy() = default;
  // Two objects holding the same directory would each remove it, the first while the other's copy
  // may still be open.
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy() {
    std::error_code ignored;
    if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
  }

  // The text with the copy's path shown as the database's own.
  [[nodiscard]] std::string restore_names(std::string text) const {
    if (copy_text.empty()) return text;
    for (std::size_t at = text.find(copy_text); at != std::string::npos; at = text.find(copy_text, at)) {
      text.replace(at, copy_text.size(), original_text);
      // The search goes on after the inserted name. If the original path happened to contain the
      // copy's path, searching from the same place would find it again and never end.
      at += original_text.size();
    }
    return text;
  }
};

// Returns the path to open: the copy's when one could be made, otherwise state_db itself. Failing
// to make a copy is not an error, it only means inspecting in place. The caller must keep copy
// alive for as long as the returned path is in use.
std::filesystem::path inspection_path(const std::filesystem::path& state_db, PrivateCopy& copy) {
  std::error_code failed;
  std::filesystem::path wal = state_db;
  wal += "-wal";
  // With a "-wal" file present, recent commits may be in it and not in the main file, so a copy of
  // the main file alone could be out of date. If its presence can't be determined, the database is
  // opened in place as well.
  if (std::filesystem::exists(wal, failed) || failed) return state_db;
  // mkdtemp overwrites the six X characters in this buffer with a unique suffix, so the string
  // must be writable, and it holds the real directory name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path(failed) / "nuv-inspect.XXXXXX").native();
  if (failed || ::mkdtemp(pattern.data()) == nullptr) return state_db;
  // Recorded before the file is copied, so that a copy that fails halfway is still removed by the
  // destructor.
  copy.directory = pattern;
  const std::filesystem::path target = copy.directory / state_db.filename();
  if (!std::filesystem::copy_file(state_db, target, failed) || failed) return state_db;
  copy.copy_text = text_of(target);
  copy.original_text = text_of(state_db);
  return target;
}

// Finds files named like the database plus "." at the front and ".bak" at the end. For "state.db"
// both "state.db.1700000000.bak" and "state.db.bak" match, the second because the two patterns may
// share a dot. An unreadable directory gives an empty list, not an error.
std::vector<std::filesystem::path> copies_beside(const std::filesystem::path& state_db) {
  std::vector<std::filesystem::path> copies;
  if (!state_db.has_filename()) return copies;
  const std::string prefix = text_of(state_db.filename()) + ".";
  const std::filesystem::path directory = state_db.parent_path().empty() ? "." : state_db.parent_path();
  std::error_code failed;
  std::filesystem::directory_iterator entries(directory, failed);
  if (failed) return copies;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(failed)) {
    if (failed) break;
    const std::string name = text_of(it->path().filename());
    if (name.starts_with(prefix) && name.ends_with(".bak")) {
      std::filesystem::path copy = state_db;
      // Built from state_db and the entry's own filename, so the path keeps the directory as the
      // user wrote it ("state.db" gives "state.db.1.bak", without "./") and loses no bytes to the
      // text conversion.
      copy.replace_filename(it->path().filename());
      copies.push_back(std::move(copy));
    }
  }
  // Directory order is unspecified; sorting keeps the report the same from one run to the next.
  std::sort(copies.begin(), copies.end());
  return copies;
}

// The copy to go back to: the one written last, whatever its name says (backups and migration
// copies are named differently, and "v10" sorts before "v9"); of copies modified at the same time,
// the later path. A copy whose time can't be read counts as the oldest.
const std::filesystem::path& newest_copy(const std::vector<std::filesystem::path>& copies) {
  // The list must not be empty; advice_for tests that before calling.
  const std::filesystem::path* newest = &copies.front();
  std::filesystem::file_time_type newest_time = std::filesystem::file_time_type::min();
  for (const std::filesystem::path& copy : copies) {
    std::error_code failed;
    std::filesystem::file_time_type modified = std::filesystem::last_write_time(copy, failed);
    if (failed) modified = std::filesystem::file_time_type::min();
    if (modified > newest_time || (modified == newest_time && *newest < copy)) {
      newest = &copy;
      newest_time = modified;
    }
  }
  return *newest;
}

// The cases are ordered by precedence. A newer schema hides other problems, since going back to a
// copy or resetting is the wrong answer to it; then come problems, then a pending migration. A
// database at version 3 with 5 as the latest gets "from schema version 3 to 5", and one already at
// 5 gets no advice.
std::vector<std::string> advice_for(const DoctorReport& report) {
  const std::string db = text_of(report.state_db);
  const bool newer = std::any_of(report.problems.begin(), report.problems.end(),
                                 [](const auto& problem) { return problem.kind == StoreProblemKind::NewerSchema; });
  if (newer) return {"a newer NUV wrote this database: upgrade NUV; nothing here is wrong with it"};
  if (!report.problems.empty()) {
    std::vector<std::string> advice = {
        "until this is fixed, `nuv state` commands that read this state stop rather than guess"};
    if (!report.copies.empty()) {
      advice.push_back(fmt::format(
          "to go back to a copy: `nuv state reset --yes --state-db {}`, then copy `{}` to `{}`, and check again", db,
          text_of(newest_copy(report.copies)), db));
    }
    advice.push_back(fmt::format(
        "to start afresh: `nuv state reset --yes --state-db {}` sets the database aside (nothing is deleted); the next "
        "run builds everything and records new state",
        db));
    return advice;
  }
  if (report.schema && report.schema->version < report.schema->latest) {
    return {fmt::format(
        "the next `nuv state` command that writes migrates it from schema version {} to {}, keeping a copy first",
        report.schema->version, report.schema->latest)};
  }
  return {};
}

}  // namespace

std::string_view problem_label(StoreProblemKind kind) {
  switch (kind) {
    case StoreProblemKind::Damaged:
      return "damaged";
    case StoreProblemKind::NewerSchema:
      return "newer schema";
    case StoreProblemKind::UnreadableSnapshot:
      return "unreadable snapshot";
    case StoreProblemKind::InconsistentSnapshot:
      return "inconsistent snapshot";
    case StoreProblemKind::DanglingHead:
      return "dangling head";
    case StoreProblemKind::BrokenChain:
      return "broken chain";
  }
  // Reached only by a value outside the enumerators, as each case above returns.
  return "damaged";
}

std::expected<DoctorReport, exit::CliError> inspect_state_db(const std::filesystem::path& state_db) {
  DoctorReport report;
  report.state_db = state_db;
  std::error_code failed;
  // The error-code overload doesn't throw. Anything that isn't a regular file, such as a
  // directory, leaves exists false and ends the inspection below, with the copies already listed.
  report.exists = std::filesystem::is_regular_file(state_db, failed);
  report.copies = copies_beside(state_db);
  if (!report.exists) {
    report.advice = {"there is no state yet: the first run creates it"};
    return report;
  }
  // Declared before the store so that it is destroyed after it: the directory is removed only once
  // nothing has the copied database open.
  PrivateCopy copy;
  const std::filesystem::path inspected = inspection_path(state_db, copy);
  auto store = nuv_store_sqlite::SqliteStateStore::open_existing(inspected);
  if (!store) {
    // Only damage is a finding to report. Any other failure to open says nothing about the
    // database's contents, so it ends the command with no report.
    if (store.error().kind() != ProviderErrorKind::Damaged) {
      return std::unexpected(store_failure(store.error(), copy.restore_names(nuv_sdk::error::to_string(store.error()))));
    }
    report.problems.push_back(
        {StoreProblemKind::Damaged, copy.restore_names(nuv_sdk::error::to_string(store.error()))});
  } else {
    auto check = store->check();
    // Closed before the result is looked at, so the failing and the successful path both release
    // the database.
    std::move(*store).close();
    if (!check) return std::unexpected(store_failure(check.error(), copy.restore_names(nuv_sdk::error::to_string(check.error()))));
    report.scopes = std::move(check->scopes);
    report.problems = std::move(check->problems);
    for (auto& problem : report.problems) problem.detail = copy.restore_names(problem.detail);
    if (check->schema_version) report.schema = SchemaInfo{*check->schema_version, check->latest_version};
  }
  report.advice = advice_for(report);
  return report;
}

}  // namespace nuv_cli::commands::state_doctor
