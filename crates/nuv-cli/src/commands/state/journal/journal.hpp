#pragma once
// The run journal writer of the state commands: every event of one dbt execution, appended as one
// compact JSON line to a file named after the run beside the state database, so the run can be
// read back after the process is gone (`state history --run`, failure explanations, the
// dashboard). The sink never fails the run: when it cannot journal it keeps one warning, stops,
// and the command shows the warning with its report.

#include <nuv_sdk/contracts/run_events.hpp>
#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace nuv_cli::commands::run_journal {

// A journal directory holds at most this many journals once a new one is created, unless some of
// the oldest changed recently.
inline constexpr std::size_t k_kept_journals = 50;
// A journal changed less than this long ago may belong to a run still going, so pruning keeps it.
inline constexpr std::chrono::seconds k_prune_age{600};

// Writes the journal of one execution. Waiting until the run's "run_started" event names the run
// (events before it are dropped), open once the file is made, stopped for good after its first
// problem. One mutex guards the file, the path and the warning; every operation holds it
// throughout, so lines are written whole and in the order `emit` was entered.
class JournalSink final : public nuv_sdk::contracts::run_events::RunEventSink {
 public:
  explicit JournalSink(std::filesystem::path state_db) : state_db_(std::move(state_db)) {}

  // Opens the journal on "run_started" (creating the directory, pruning old journals, creating
  // the file without ever reusing an existing one), then writes each event as one line with one
  // write and no flush. Never fails: a problem becomes the warning.
  void emit(nuv_sdk::contracts::run_events::RunEvent event) override;

  // The journal opened for this run; none when none was opened.
  [[nodiscard]] std::optional<std::filesystem::path> journal_path() const;
  // Why the run is not, or no longer, journaled; none while all is well.
  [[nodiscard]] std::optional<std::string> warning() const;

 private:
  void open(const std::string& run_id);
  void write(const nuv_sdk::contracts::run_events::RunEvent& event);

  std::filesystem::path state_db_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> journal_;
  std::optional<std::string> warning_;
  nuv_core::io::FileDescriptor file_;
};

// Removes the oldest journals of `dir` beyond the 49 newest, except those changed less than ten
// minutes before `now` (or after it). Only files named "*.jsonl" count; entries whose metadata
// can't be read, a directory that can't be listed and removals that fail are passed over.
void prune_journals(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// "can't read `{path}`: {error}", the text of a journal that can't be read.
[[nodiscard]] std::string read_failure(const std::filesystem::path& path, const nuv_sdk::run_journal::JournalError& error);

// One journal read back: none when the file does not exist, else its sanitized events in file
// order with the count of unreadable lines; a failure to read is "can't read `{path}`: {error}".
[[nodiscard]] std::expected<std::optional<nuv_sdk::run_journal::JournalRead>, std::string> read_journal(
    const std::filesystem::path& path);

}  // namespace nuv_cli::commands::run_journal
