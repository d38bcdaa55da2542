// One row per recorded or journaled run, the last-run record as the lists show it, and the
// statistics rows of a journaled run's nodes.

#include <nuv_web/dashboard/runs.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
namespace events = nuv_sdk::contracts::run_events;
using events::NodeRunStatus;
using state::RowOutcome;

// Caps the snapshots that run_rows turns into rows and, after sorting, the rows it returns.
constexpr std::size_t k_listed_runs = 50;

// Whole seconds since the epoch of a file time, held to the range of a Timestamp.
cs::Timestamp file_seconds(std::chrono::system_clock::time_point time) {
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  // The clamp has to come before the conversion, because the next line dereferences the result
  // unchecked. A file time half a second before the epoch floors to -1 and becomes 0.
  seconds = std::clamp<std::int64_t>(seconds, 0, cs::Timestamp::k_max_seconds);
  return *cs::Timestamp::from_seconds(seconds);
}

// Matches the note's word exactly. A word not listed here becomes Unknown, so an unfamiliar
// outcome is never shown as a success.
RowOutcome row_outcome_of(std::string_view note_outcome) {
  if (note_outcome == "succeeded") return RowOutcome::Succeeded;
  if (note_outcome == "partial") return RowOutcome::Partial;
  if (note_outcome == "failed") return RowOutcome::Failed;
  if (note_outcome == "unfinished") return RowOutcome::Unfinished;
  return RowOutcome::Unknown;
}

// A status that the totals don't list counts as 0, so callers needn't tell a missing entry from an
// empty one.
std::uint64_t status_count(const state::RunStats& stats, NodeRunStatus status) {
  const auto found = stats.by_status.find(status);
  return found == stats.by_status.end() ? 0 : found->second;
}

// The node ids a journal mentions, for lookups that mustn't scan the summary per node.
std::unordered_set<std::string_view> mentioned_nodes(const journal::JournalRun& run) {
  // The set holds views into the run's node summaries, so it mustn't outlive the run. A node named
  // twice is held once.
  std::unordered_set<std::string_view> ids;
  ids.reserve(run.run.nodes.size());
  for (const events::NodeSummary& node : run.run.nodes) ids.insert(node.node);
  return ids;
}

// Keeps the order and the duplicates of the ids. An id without a name stands as its own name, so a
// reference always has something to show.
std::vector<state::NodeRef> node_refs(const std::vector<std::string>& ids, const Names& names) {
  std::vector<state::NodeRef> refs;
  refs.reserve(ids.size());
  for (const std::string& id : ids) {
    const auto found = names.find(id);
    refs.push_back({id, found == names.end() ? id : found->second});
  }
  return refs;
}

// The same success reads "tested" in a test run and "built" otherwise. Unknown leaves the switch
// instead of having a default case, so a value outside the enumerators also ends at "unknown".
std::string_view status_label_of(NodeRunStatus status, bool test_mode) {
  switch (status) {
    case NodeRunStatus::Queued: return "queued";
    case NodeRunStatus::Running: return "running";
    case NodeRunStatus::Success: return test_mode ? "tested" : "built";
    case NodeRunStatus::Error: return "failed";
    case NodeRunStatus::Skipped: return "skipped";
    case NodeRunStatus::Unknown: break;
  }
  return "unknown";
}

std::optional<std::uint64_t> offset_from(std::optional<cs::TimestampMs> start, std::optional<cs::TimestampMs> at) {
  // An instant before the start gives no offset, as the cast to unsigned would turn a negative
  // difference into a huge one. Start 1000 and instant 3500 give 2500; start 1000 and instant 900
  // give nothing.
  if (!start || !at || at->millis() < start->millis()) return std::nullopt;
  return static_cast<std::uint64_t>(at->millis() - start->millis());
}

// Absent stays absent, so an unmeasured time isn't worded as a duration of zero.
std::optional<std::string> worded(std::optional<std::uint64_t> millis) {
  if (!millis) return std::nullopt;
  return journal::duration(*millis);
}

// Empty text counts as blank, since all_of holds for an empty range. node_stats_rows relies on
// this to keep a message that has nothing after its prefix.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

}  // namespace

namespace state {

// Unfinished is answered after the switch, which also gives the function a return for a value
// outside the enumerators.
std::string_view to_string(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::Recorded: return "recorded";
    case RowOutcome::Succeeded: return "succeeded";
    case RowOutcome::Partial: return "partial";
    case RowOutcome::Failed: return "failed";
    case RowOutcome::Unknown: return "unknown";
    case RowOutcome::Unfinished: break;
  }
  return "unfinished";
}

// Unfinished covers both a run still going and one that stopped, so its label names both.
std::string_view filter_label(RowOutcome outcome) {
  switch (outcome) {
    case RowOutcome::Recorded: return "No journal";
    case RowOutcome::Succeeded: return "Succeeded";
    case RowOutcome::Partial: return "Partial";
    case RowOutcome::Failed: return "Failed";
    case RowOutcome::Unknown: return "Unknown";
    case RowOutcome::Unfinished: break;
  }
  return "Running or stopped";
}

std::string_view to_string(OutcomeSource source) {
  switch (source) {
    case OutcomeSource::Journal: return "journal";
    case OutcomeSource::LastRun: return "last_run";
    case OutcomeSource::Snapshot: break;
  }
  return "snapshot";
}

// `snapshot` is the one this run recorded and `kept` the one in force when it began; run_rows
// passes at most one of them. `journal` may be null, and the row then rests on the snapshot alone.
// The pointers are only read during the call, and the row keeps ids and text of its own.
RunRow run_row(const HeldSnapshot* snapshot, const HeldSnapshot* kept, std::string_view run_id,
               const journal::JournalRun* journal, cs::Timestamp now) {
  RunRow row;
  row.run_id = std::string(run_id);
  row.short_run_id = first_characters(run_id, 8);
  const std::optional<cs::TimestampMs> started = journal != nullptr ? journal->run.started_at : std::nullopt;
  if (snapshot != nullptr) {
    row.snapshot = snapshot->id;
    row.replaces = snapshot->parent;
    row.recorded_at = snapshot->created_at;
    if (snapshot->target) {
      row.target = RunTarget{snapshot->target->name, snapshot->target->kind};
    }
  }
  // The journal's start wins over the snapshot's creation time. With neither, `at` stays unset,
  // and run_rows sorts the row by a time of its own.
  if (started) {
    row.at = started->to_seconds();
  } else if (snapshot != nullptr) {
    row.at = snapshot->created_at;
  }

  // Whether the journal names the node: through the ids kept when it was read, or a set made here
  // for a run made without them.
  std::unordered_set<std::string_view> named_here;
  // Equal sizes show that the ids were gathered for every summary. If they differ, for instance
  // because no ids were kept, the lookup uses the set made on the next line instead.
  const bool kept_ids = journal != nullptr && journal->node_ids.size() == journal->run.nodes.size();
  // The set is built just when there are snapshot nodes to compare with; otherwise `mentions`
  // isn't called and the work would be wasted.
  if (journal != nullptr && !kept_ids && (snapshot != nullptr || kept != nullptr)) named_here = mentioned_nodes(*journal);
  const auto mentions = [&](std::string_view id) {
    return kept_ids ? journal->node_ids.contains(id) : named_here.contains(id);
  };
  if (snapshot != nullptr) {
    std::uint64_t kept_nodes = 0;
    for (const HeldNode node : snapshot->nodes()) {
      // A snapshot node carrying this run's id was built by it. The others count as kept unless
      // the journal names them, so a failed or skipped node isn't also counted as kept. With 10
      // nodes, 6 built here and 1 other named in the journal, built is 6 and kept is 3.
      if (node.run_id() == run_id) {
        ++row.built;
      } else if (journal == nullptr || !mentions(node.id())) {
        ++kept_nodes;
      }
    }
    row.kept = kept_nodes;
  } else if (journal != nullptr && kept != nullptr) {
    // The run recorded nothing, so the count is taken over the snapshot in force when it began:
    // whatever the journal doesn't name was left alone.
    std::uint64_t kept_nodes = 0;
    for (const HeldNode node : kept->nodes()) {
      if (!mentions(node.id())) ++kept_nodes;
    }
    row.kept = kept_nodes;
  } else if (journal != nullptr && started) {
    // With a known start and no earlier snapshot, there was nothing to keep, so 0 is a real count.
    // Without a start, run_rows can't look for an earlier snapshot, and `kept` stays unset to mean
    // unknown.
    row.kept = 0;
  }
  if (kept != nullptr) row.kept_state = kept->id;

  // Returns with `stats`, `failed` and `skipped` unset. run_rows tests for the unset `stats` to
  // decide whether the last-run record may fill in the outcome.
  if (journal == nullptr) {
    row.outcome = RowOutcome::Recorded;
    row.outcome_from = OutcomeSource::Snapshot;
    row.outcome_note =
        "Recorded: its successful builds are the new state. It has no run journal, so whether other nodes failed "
        "isn't known.";
    row.no_journal =
        "no run journal: the run predates run journals, recorded a build it didn't run (e.g. `nuv state record`), "
        "or its journal was pruned (the newest 50 are kept)";
    return row;
  }
  RunStats stats = journal::stats_text(*journal);
  // The counts and the duration are read before `stats` is moved into the row; after the move they
  // would be gone.
  row.failed = status_count(stats, NodeRunStatus::Error);
  row.skipped = status_count(stats, NodeRunStatus::Skipped);
  row.duration = stats.duration;
  row.stats = std::move(stats);
  journal::OutcomeNote note = journal::outcome_note(*journal, now.seconds());
  row.outcome = row_outcome_of(note.outcome);
  row.outcome_from = OutcomeSource::Journal;
  row.outcome_note = std::move(note.text);
  row.outcome_inferred = note.stopped;
  return row;
}

}  // namespace state

namespace journal {

// Copies the journal's totals and adds the worded forms. Both run_row and the rows built from it
// use these values, so the counts per status come from the totals and aren't recounted from the
// nodes.
state::RunStats stats_text(const JournalRun& run) {
  state::RunStats stats;
  stats.live = run.run.live;
  stats.started_at = run.run.started_at;
  stats.finished_at = run.run.finished_at;
  stats.duration_ms = run.run.totals.duration_ms;
  stats.duration = worded(stats.duration_ms);
  stats.nodes = run.run.nodes.size();
  stats.by_status = run.run.totals.by_status;
  stats.rows_unreported = run.run.totals.rows_unreported;
  // The rows are known once at least one node reported its own; a lower bound while others didn't.
  const bool reported = std::any_of(run.run.nodes.begin(), run.run.nodes.end(),
                                    [](const events::NodeSummary& node) { return node.stats.rows_affected.has_value(); });
  // Whether the sum is exact or a lower bound is the totals' own flag. A flagged total of 15 reads
  // "at least 15", an unflagged one "15".
  if (reported) {
    stats.rows_affected = run.run.totals.rows_affected;
    stats.rows_at_least = run.run.totals.rows_at_least;
    stats.rows = stats.rows_at_least ? fmt::format("at least {}", *stats.rows_affected)
                                     : fmt::format("{}", *stats.rows_affected);
  } else {
    // The dash keeps "no node reported" apart from a reported 0, and the numeric fields stay unset
    // to match.
    stats.rows = "—";
  }
  stats.unreadable_lines = run.unreadable_lines;
  return stats;
}

// Returns one row per node summary in the journal's order; run_view_at sorts them afterwards.
// Offsets are measured from `run_start`, and without it they stay unset while the absolute times
// are still filled in.
std::vector<NodeStatsView> node_stats_rows(const JournalRun& run, std::optional<cs::TimestampMs> run_start,
                                           const NameLookup& name, const KindLookup& kind, bool show_errors) {
  const bool test_mode = run.run.mode == events::ExecutionMode::Test;
  std::vector<NodeStatsView> rows;
  rows.reserve(run.run.nodes.size());
  for (const events::NodeSummary& node : run.run.nodes) {
    const events::NodeRunStats& stats = node.stats;
    NodeStatsView row;
    row.node = node.node;
    row.name = name(node.node);
    row.kind = kind(node.node);
    row.status = stats.status;
    row.status_label = status_label_of(stats.status, test_mode);
    row.requested = node.requested;
    row.started_at = stats.started_at;
    row.finished_at = stats.finished_at;
    row.start_offset_ms = offset_from(run_start, stats.started_at);
    row.end_offset_ms = offset_from(run_start, stats.finished_at);
    row.took_ms = stats.took_ms();
    row.took = worded(row.took_ms);
    row.compile = worded(stats.compile_ms);
    row.execute = worded(stats.execute_ms);
    row.rows_affected = stats.rows_affected;
    if (!stats.rows_affected) {
      // The order of these tests matters. A node that failed, was skipped or never started has a
      // reason of its own, whatever the source of the stats. Only then does a run without live
      // events explain the gap, and "still running" is said only of a live run.
      if (stats.status == NodeRunStatus::Error || stats.status == NodeRunStatus::Skipped) {
        row.rows_missing = "the node didn't build";
      } else if (stats.status == NodeRunStatus::Queued) {
        row.rows_missing = "didn't run";
      } else if (!run.run.live) {
        row.rows_missing = "not recorded: this run's stats came from its final results only";
      } else if (stats.status == NodeRunStatus::Running) {
        row.rows_missing = "still running";
      } else {
        row.rows_missing = "not reported by the adapter";
      }
    }
    row.thread = stats.thread;
    row.adapter = stats.adapter;
    row.tests = stats.tests;
    row.blocked_by.reserve(stats.blocked_by.size());
    // Blockers get names through the same lookup as the node itself, so one node reads alike in
    // both places.
    for (const std::string& blocker : stats.blocked_by) row.blocked_by.push_back({blocker, name(blocker)});
    if (stats.error) {
      ErrorView error;
      error.kind = stats.error->kind;
      error.message = stats.error->message;
      if (error.kind) {
        const std::string prefix = *error.kind + ": ";
        // Drops the kind from the message, as the row shows it separately. Kind "Compile" with
        // "Compile: no such column" leaves "no such column", while "Compile: " with nothing after
        // it stays whole so that the message doesn't end up empty.
        if (error.message.starts_with(prefix) && !blank(std::string_view(error.message).substr(prefix.size()))) {
          error.message.erase(0, prefix.size());
        }
      }
      // The place of the details is passed on only when the caller shows errors.
      if (show_errors) error.details_at = stats.error->details_at;
      row.error = std::move(error);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace journal

// Makes rows for the newest snapshots first, then for journals of runs without one, sorts both
// together and cuts the list. The last-run record is tied in at the end, so it can only add to
// rows already listed. Without recorded history the list is empty.
std::vector<state::RunRow> Dashboard::run_rows(bool show_errors, cs::Timestamp now) const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr || !recorded->history) return {};
  const state::History& history = *recorded->history;
  const state::HeldList& snapshots = history.snapshots;
  std::optional<cs::Timestamp> cutoff;
  // Snapshots are held newest first, so this is the creation time of the 50th. Exactly 50
  // snapshots set no cutoff; with 51 or more, journals without a listed snapshot must have started
  // at or after it.
  if (snapshots.size() > k_listed_runs) cutoff = snapshots[k_listed_runs - 1]->created_at;

  const std::vector<nuv_sdk::run_journal::JournalFile> files = history.journals.list_runs();
  std::unordered_map<std::string_view, const nuv_sdk::run_journal::JournalFile*> by_run;
  by_run.reserve(files.size());
  // The map holds views and pointers into `files`, so that vector has to stay unchanged while the
  // map is used. If two files had one run id, the first would be kept.
  for (const auto& file : files) by_run.emplace(file.run_id, &file);

  struct Ordered {
    cs::Timestamp at;
    state::RunRow row;
  };
  std::vector<Ordered> ordered;
  std::unordered_set<std::string_view> snapshot_runs;
  const std::size_t listed = std::min(snapshots.size(), k_listed_runs);
  for (std::size_t index = 0; index < listed; ++index) {
    const state::HeldSnapshot& snapshot = *snapshots[index];
    // Noted whether or not a journal is found, so the second loop doesn't list the same run again
    // as one without a snapshot.
    snapshot_runs.insert(snapshot.run_id);
    std::shared_ptr<const journal::JournalRun> run;
    if (const auto found = by_run.find(snapshot.run_id); found != by_run.end()) {
      run = history.journals.read_run(*found->second);
    }
    state::RunRow row = state::run_row(&snapshot, nullptr, snapshot.run_id, run.get(), now);
    const cs::Timestamp at = row.at.value_or(cs::Timestamp{});
    ordered.push_back({at, std::move(row)});
  }
  for (const auto& file : files) {
    if (snapshot_runs.contains(file.run_id)) continue;
    const std::shared_ptr<const journal::JournalRun> run = history.journals.read_run(file);
    // A journal that can't be read, names no scope or belongs to another scope is left out, as it
    // can't be tied to this dashboard.
    if (!run || !run->run.scope || *run->run.scope != scope) continue;
    const state::HeldSnapshot* kept = nullptr;
    cs::Timestamp at;
    if (run->run.started_at) {
      const cs::Timestamp start = run->run.started_at->to_seconds();
      // This also keeps out runs whose snapshot lies beyond the 50th: they aren't in
      // `snapshot_runs` and would otherwise look as if they had recorded nothing.
      if (cutoff && start < *cutoff) continue;
      for (const auto& snapshot : snapshots) {
        // The first match in a newest-first list is the latest snapshot not newer than the start.
        // With snapshots at 300, 200 and 100 and a start at 250, it is the one at 200. One made in
        // the same second counts as earlier.
        if (snapshot->created_at <= start) {
          kept = snapshot.get();
          break;
        }
      }
      at = start;
    } else {
      // Without a start the run can't be compared with the cutoff, so it is listed only when there
      // is none. The file's time then serves for sorting alone; the row's own `at` stays unset.
      if (cutoff) continue;
      at = file_seconds(file.modified);
    }
    ordered.push_back({at, state::run_row(nullptr, kept, file.run_id, run.get(), now)});
  }
  // Newest first. Within one second, rows with a snapshot come before those without, then the
  // higher snapshot id, then the run id, so the order doesn't hang on how the files were listed.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Ordered& a, const Ordered& b) {
    if (a.at != b.at) return a.at > b.at;
    if (a.row.snapshot != b.row.snapshot) {
      if (!a.row.snapshot || !b.row.snapshot) return a.row.snapshot.has_value();
      return *a.row.snapshot > *b.row.snapshot;
    }
    return a.row.run_id < b.row.run_id;
  });
  // Up to 50 snapshot rows plus the journal rows can exceed the limit, so the cut comes after
  // sorting and drops the oldest of both kinds.
  if (ordered.size() > k_listed_runs) ordered.resize(k_listed_runs);

  std::vector<state::RunRow> rows;
  rows.reserve(ordered.size());
  for (Ordered& item : ordered) rows.push_back(std::move(item.row));

  // The tie to the last-run record.
  const std::optional<state::LastRun>& last = history.last_run;
  if (!last || last->scope != scope) return rows;
  const state::LastRunLookup lookup = last_run_snapshot();
  for (state::RunRow& row : rows) {
    // A row with a snapshot is tied through the snapshot found for the record, which needs a run
    // id in it. A row without one is tied by comparing run ids directly.
    const bool tied = row.snapshot ? lookup.kind == state::LastRunLookup::Kind::Found && lookup.snapshot == row.snapshot
                                   : last->run_id && *last->run_id == row.run_id;
    if (!tied) continue;
    row.from_last_run = true;
    row.command = show_errors ? last->command_line : last->command;
    // A journal wins over the record, so this fills only rows without journal stats. Failed source
    // tests count as failures: 2 failed nodes, 1 failed source test and 3 skipped give failed 3
    // and skipped 3. Skipped nodes alone are enough to make the run Failed.
    if (!row.stats && last->outcome) {
      const state::LastRunOutcome& outcome = *last->outcome;
      row.failed = outcome.failed.size() + outcome.failed_source_tests.size();
      row.skipped = outcome.skipped.size();
      const bool failed = !outcome.failed.empty() || !outcome.skipped.empty() || !outcome.failed_source_tests.empty();
      row.outcome = failed ? RowOutcome::Failed : RowOutcome::Succeeded;
      row.outcome_from = state::OutcomeSource::LastRun;
      row.outcome_note =
          "From the last run's record, kept beside the store for `nuv state retry`: it has this run's id. The run "
          "has no journal.";
    }
  }
  return rows;
}

// Answers whether the last run left a snapshot. The default result means it can't be told, which
// is also the answer for a missing record, a missing scope or another scope; callers must keep it
// apart from RecordedNothing.
state::LastRunLookup Dashboard::last_run_snapshot() const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr || !recorded->history) return {};
  const state::History& history = *recorded->history;
  if (!history.last_run || !history.last_run->scope || *history.last_run->scope != scope) return {};
  const state::LastRun& last = *history.last_run;
  if (last.run_id) {
    for (const auto& snapshot : history.snapshots) {
      if (snapshot->run_id == *last.run_id) return {state::LastRunLookup::Kind::Found, snapshot->id};
    }
    return {state::LastRunLookup::Kind::RecordedNothing, std::nullopt};
  }
  // Without a run id only times are left. A snapshot made at or after the record could be this
  // run's, so nothing is claimed. With a record at 500 and snapshots at 480 and 300, nothing was
  // recorded; one at 510 leaves it open.
  for (const auto& snapshot : history.snapshots) {
    if (snapshot->created_at >= last.recorded_at) return {};
  }
  return {state::LastRunLookup::Kind::RecordedNothing, std::nullopt};
}

// `lookup` has to be the answer of last_run_snapshot for the same record, since the snapshot shown
// and the inference that none was recorded both come from it.
state::LastRunView Dashboard::last_run_view(const Recorded& recorded, const state::LastRun& last,
                                            const state::LastRunLookup& lookup, bool show_errors,
                                            const Names& served) const {
  state::LastRunView view;
  view.command = show_errors ? last.command_line : last.command;
  view.command_name = last.command;
  view.started_at = last.recorded_at;
  view.scope = last.scope;
  // Tells empty lists that mean "nothing failed" from lists that are empty because the record
  // holds no outcome.
  view.outcome_known = last.outcome.has_value();
  if (last.outcome) {
    view.failed = node_refs(last.outcome->failed, served);
    view.skipped = node_refs(last.outcome->skipped, served);
    view.failed_source_tests = node_refs(last.outcome->failed_source_tests, served);
  }
  if (lookup.kind == state::LastRunLookup::Kind::Found) view.snapshot = lookup.snapshot;
  view.recorded_nothing_inferred = lookup.kind == state::LastRunLookup::Kind::RecordedNothing;
  // The front is the newest snapshot, whichever run made it.
  if (recorded.history && !recorded.history->snapshots.empty()) view.last_good = recorded.history->snapshots.front()->id;
  // Retry hints are offered only when something failed or was skipped. The narrower command comes
  // first, and each appears only if the record holds it.
  if (last.outcome && (!last.outcome->failed.empty() || !last.outcome->skipped.empty() ||
                       !last.outcome->failed_source_tests.empty())) {
    if (last.retry_failed) {
      view.next.push_back(command_hint(*last.retry_failed,
                                       "rebuilds only the nodes that failed and those skipped because of them; what "
                                       "succeeded isn't repeated"));
    }
    if (last.retry) view.next.push_back(command_hint(*last.retry, "plans again and also builds what changed since"));
  }
  if (show_errors) view.file = last.file;
  return view;
}

}  // namespace nuv_web::dashboard
