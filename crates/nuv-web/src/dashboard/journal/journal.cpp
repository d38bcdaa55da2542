/*
 * Folds the journal of a run into a summary, keeps the summaries in a cache, and words a summary's
 * outcome and a duration for display. list_runs gives the files there are and drops cached runs
 * that aren't among them; run_of finds one file by its run id, and both it and callers holding a
 * listed file go through read_run. The cache is shared state behind a mutex, with each run stored
 * next to the stamp its file had. outcome_note then judges a folded run against a time the caller
 * supplies, so its answer can change while the journal doesn't.
 */
#include <nuv_web/dashboard/journal.hpp>

#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>

#include <limits>
#include <set>

namespace nuv_web::dashboard::journal {

namespace {

namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using nuv_sdk::run_journal::JournalFile;

constexpr std::string_view k_journal_log_target = "nuv_web::dashboard::journal";

// A change in either the time or the size makes read_run fold the file again.
JournalStamp stamp_of(const JournalFile& file) { return {file.modified, file.size}; }

// Whole seconds since the epoch, none before it.
std::int64_t epoch_seconds(std::chrono::system_clock::time_point time) {
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds < 0 ? 0 : seconds;
}

std::int64_t saturating_difference(std::int64_t later, std::int64_t earlier) {
  // When the difference doesn't fit, the operands tell which way it overflowed, and the nearest
  // limit is returned. The largest value minus -1 gives the largest value instead of wrapping to a
  // negative one.
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(later, earlier, &difference)) {
    return later < earlier ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return difference;
}

}  // namespace

// Null stands for no journals, no file for this id, or a file that can't be read; the caller can't
// tell which.
std::shared_ptr<const JournalRun> JournalSource::run_of(std::string_view run_id) const {
  if (!journals) return nullptr;
  std::optional<JournalFile> file = journals->file(run_id);
  if (!file) return nullptr;
  return read_run(*file);
}

std::shared_ptr<const JournalRun> JournalSource::read_run(const JournalFile& file) const {
  // The stamp is from before the read. If the run writes more meanwhile, the result is stored
  // under the older stamp, and the next lookup with a fresh one reads again.
  const JournalStamp stamp = stamp_of(file);
  {
    // Held for the lookup alone, so a slow read doesn't block other runs. Two threads may
    // therefore fold the same file at once; the later one replaces the entry, and both results
    // stay valid through their shared pointers.
    std::lock_guard lock(cache->mutex);
    if (auto found = cache->runs.find(file.run_id); found != cache->runs.end() && found->second.first == stamp) {
      return found->second.second;
    }
  }
  events::RunFold fold;
  // Two layers: an error when reading failed, and an empty value when the file isn't there.
  // Neither case is cached, so the next call tries again.
  auto unreadable =
      nuv_sdk::run_journal::read_each(file.path, [&fold](events::RunEvent&& event) { fold.apply(std::move(event)); });
  if (!unreadable) {
    const std::string error = nuv_sdk::run_journal::to_string(unreadable.error());
    nuv_core::log::event(nuv_core::log::Level::Warn, k_journal_log_target, "dashboard: a run journal can't be read",
                         {{"error", error}, {"run", file.run_id}});
    return nullptr;
  }
  if (!*unreadable) return nullptr;  // gone since it was listed
  JournalRun folded{std::move(fold).finish(), (*unreadable)->unreadable, file.modified, {}};
  folded.node_ids.reserve(folded.run.nodes.size());
  for (const events::NodeSummary& node : folded.run.nodes) folded.node_ids.insert(node.node);
  auto run = std::make_shared<const JournalRun>(std::move(folded));
  std::lock_guard lock(cache->mutex);
  cache->runs.insert_or_assign(file.run_id, std::pair{stamp, run});
  return run;
}

std::vector<JournalFile> JournalSource::list_runs() const {
  if (!journals) return {};
  std::vector<JournalFile> files;
  if (auto listed = journals->list()) {
    files = std::move(*listed);
  } else {
    const std::string error = nuv_sdk::run_journal::to_string(listed.error());
    const std::string dir = journals->dir.string();
    nuv_core::log::event(nuv_core::log::Level::Warn, k_journal_log_target, "dashboard: run journals can't be listed",
                         {{"error", error}, {"dir", dir}});
  }
  std::set<std::string_view> listed_ids;
  for (const JournalFile& file : files) listed_ids.insert(file.run_id);
  std::lock_guard lock(cache->mutex);
  // After a failed listing `files` is empty, so this clears the cache and later reads fold their
  // files anew. Callers that already hold a run keep it.
  std::erase_if(cache->runs, [&listed_ids](const auto& entry) { return !listed_ids.contains(entry.first); });
  return files;
}

// The order of the checks decides the result. A journal without an outcome is judged by its age;
// failed nodes then outweigh what the executor said; and success is what remains once nothing
// contradicts it or is missing.
OutcomeNote outcome_note(const JournalRun& journal, std::int64_t now_seconds) {
  const events::RunSummary& run = journal.run;
  if (!run.outcome) {
    // A modification time later than `now_seconds` gives a negative difference and so counts as a
    // recent change.
    if (saturating_difference(now_seconds, epoch_seconds(journal.modified)) >= k_silence_seconds) {
      return {"Probably stopped: no event for over 10 minutes, and its journal doesn't say it finished. A node that "
              "runs longer than that writes nothing meanwhile, so it may still be running.",
              "unknown", true};
    }
    return {"Running or stopped without finishing: its journal doesn't say it finished, and it changed in the last "
            "10 minutes.",
            "unfinished", false};
  }
  const events::RunTotals& totals = run.totals;
  const std::uint64_t failed = totals.count(NodeRunStatus::Error);
  const std::uint64_t succeeded = totals.count(NodeRunStatus::Success);
  if (failed > 0) {
    const std::string_view prefix = *run.outcome == events::RunOutcome::Succeeded
                                        ? "The executor said the run succeeded, but its journal has failed nodes:"
                                        : "Its journal says the run failed:";
    // 2 failed and 3 succeeded is "partial", even if the executor called the run a success; 2
    // failed and none succeeded is "failed".
    if (succeeded > 0) return {fmt::format("{} {} failed, {} succeeded.", prefix, failed, succeeded), "partial", false};
    return {fmt::format("{} {} failed, and no node succeeded.", prefix, failed), "failed", false};
  }
  if (*run.outcome == events::RunOutcome::Failed) {
    return {fmt::format("Its journal says the run failed, though no node failed itself: {} skipped, or a test failed.",
                        totals.count(NodeRunStatus::Skipped)),
            "failed", false};
  }
  if (*run.outcome == events::RunOutcome::Unknown) {
    return {"Its journal says the run ended, but not how: it isn't read as a success.", "unknown", false};
  }
  // Nodes still queued or running when the run has ended count as having no outcome, the same as
  // unknown ones.
  const std::uint64_t without_outcome =
      totals.count(NodeRunStatus::Unknown) + totals.count(NodeRunStatus::Running) + totals.count(NodeRunStatus::Queued);
  const std::uint64_t unreadable = journal.unreadable_lines;
  if (without_outcome == 0 && unreadable == 0) {
    return {"Its journal says the run succeeded, and every node did.", "succeeded", false};
  }
  return {fmt::format("The executor said the run succeeded, but {}{}{} its journal: not read as a success.",
                      without_outcome > 0 ? fmt::format("{} node(s) have no outcome in", without_outcome) : "",
                      without_outcome > 0 && unreadable > 0 ? " and " : "",
                      unreadable > 0 ? fmt::format("{} line(s) couldn't be read from", unreadable) : ""),
          "unknown", false};
}

std::string duration(std::uint64_t millis) {
  if (millis < 1000) return fmt::format("{}ms", millis);
  if (millis < 60000) {
    // Adding 50 rounds to the nearest tenth: 1250 becomes 1300 and prints "1.3s", while 1234
    // becomes 1284 and prints "1.2s".
    const std::uint64_t rounded = millis + 50;
    return fmt::format("{}.{}s", rounded / 1000, (rounded / 100) % 10);
  }
  // Whole seconds rounded half up, without the sum that could pass the type's range.
  const std::uint64_t seconds = millis / 1000 + (millis % 1000 >= 500 ? 1 : 0);
  // Minutes aren't carried into hours. 61500 ms rounds to 62 seconds and prints "1m 02s"; a full
  // hour prints "60m 00s".
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

}  // namespace nuv_web::dashboard::journal
