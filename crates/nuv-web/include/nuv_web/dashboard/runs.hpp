#pragma once
// The recorded and journaled runs as the dashboard shows them: one row per run (joined from the
// stored snapshots, the run journals and the retry record), the last-run record as shown, each
// journaled node's statistics row with the explanations of its failures, the runs list and the
// view of one run. Each view is written as its JSON document by one walk of the record, compact
// for the API; `serialize` takes the caller's writer (a page embeds the document indented).

#include <nuv_web/dashboard/journal.hpp>
#include <nuv_web/dashboard/model.hpp>

#include <nuv_state/explain/diff.hpp>

#include <nuv_sdk/contracts/relation_link.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_web::query {
struct RunsQuery;
}

namespace nuv_web::dashboard {

namespace explain {

// The explanations of one run's failures: failed tests that cover no node, each failed node's
// own, and for each node a failed test covers the explanations of those tests (one copy each).
struct RunExplanations {
  std::vector<nuv_core::failure::ErrorExplanation> general;
  std::map<std::string, nuv_core::failure::ErrorExplanation, std::less<>> by_node;
  std::map<std::string, std::vector<nuv_core::failure::ErrorExplanation>, std::less<>> by_test_node;
  // The failed check's name of each explanation of `general` and `by_test_node`, in the same places.
  std::vector<std::string> general_checks;
  std::map<std::string, std::vector<std::string>, std::less<>> by_test_node_checks;
};

}  // namespace explain

namespace state {

// How a listed run ended, in this order.
enum class RowOutcome : std::uint8_t { Recorded, Succeeded, Partial, Failed, Unknown, Unfinished };
// "recorded", "succeeded", "partial", "failed", "unknown", "unfinished".
[[nodiscard]] std::string_view to_string(RowOutcome outcome);
// "No journal", "Succeeded", "Partial", "Failed", "Unknown", "Running or stopped".
[[nodiscard]] std::string_view filter_label(RowOutcome outcome);

// Where a row's outcome comes from: "journal", "last_run", "snapshot".
enum class OutcomeSource : std::uint8_t { Journal, LastRun, Snapshot };
[[nodiscard]] std::string_view to_string(OutcomeSource source);

struct RunTarget {
  std::string name;
  std::optional<std::string> kind;
  friend bool operator==(const RunTarget&, const RunTarget&) = default;
};

// A journaled run's statistics.
struct RunStats {
  bool live = false;
  std::optional<nuv_core::state::TimestampMs> started_at;
  std::optional<nuv_core::state::TimestampMs> finished_at;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> duration;
  std::uint64_t nodes = 0;
  // Only the statuses counted, written in status order.
  std::map<nuv_sdk::contracts::run_events::NodeRunStatus, std::uint64_t> by_status;
  std::optional<std::uint64_t> rows_affected;
  bool rows_at_least = false;
  std::uint64_t rows_unreported = 0;
  std::string rows;  // "at least {n}", "{n}" or "—"
  std::uint64_t unreadable_lines = 0;
  friend bool operator==(const RunStats&, const RunStats&) = default;
};

// A node id with its display name.
struct NodeRef {
  std::string node;
  std::string name;
  friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

// One listed run.
struct RunRow {
  std::optional<nuv_core::state::SnapshotId> snapshot;
  std::optional<nuv_core::state::SnapshotId> replaces;
  std::string run_id;
  std::string short_run_id;
  std::optional<nuv_core::state::Timestamp> at;
  std::optional<nuv_core::state::Timestamp> recorded_at;
  std::optional<std::string> command;
  std::optional<RunTarget> target;
  std::optional<nuv_core::state::SnapshotId> kept_state;
  std::uint64_t built = 0;
  std::optional<std::uint64_t> kept;
  std::optional<std::uint64_t> failed;
  std::optional<std::uint64_t> skipped;
  RowOutcome outcome = RowOutcome::Recorded;
  OutcomeSource outcome_from = OutcomeSource::Snapshot;
  std::string outcome_note;
  bool outcome_inferred = false;
  bool from_last_run = false;
  std::optional<RunStats> stats;
  std::optional<std::string> no_journal;
  std::optional<std::string> duration;
  std::optional<std::string> triggered_by;  // never recorded yet: always none
  friend bool operator==(const RunRow&, const RunRow&) = default;
};

// The last-run record as the lists show it.
struct LastRunView {
  std::string command;  // the full command line with show_errors, else the command name
  std::string command_name;
  nuv_core::state::Timestamp started_at;
  bool outcome_known = false;
  std::vector<NodeRef> failed;
  std::vector<NodeRef> skipped;
  std::vector<NodeRef> failed_source_tests;
  std::optional<std::string> scope;
  std::optional<nuv_core::state::SnapshotId> snapshot;
  bool recorded_nothing_inferred = false;
  std::optional<nuv_core::state::SnapshotId> last_good;
  std::vector<CommandHint> next;
  std::optional<StoreLine> file;
  friend bool operator==(const LastRunView&, const LastRunView&) = default;
};

// What the last-run record's snapshot is: found, recorded nothing, or not known.
struct LastRunLookup {
  enum class Kind : std::uint8_t { Found, RecordedNothing, NotKnown };
  Kind kind = Kind::NotKnown;
  std::optional<nuv_core::state::SnapshotId> snapshot;  // set exactly when found
  friend bool operator==(const LastRunLookup&, const LastRunLookup&) = default;
};

}  // namespace state

namespace journal {

// A node's error as shown.
struct ErrorView {
  std::string message;
  std::optional<std::string> kind;
  std::optional<std::string> details_at;  // only with show_errors
  friend bool operator==(const ErrorView&, const ErrorView&) = default;
};

// One node's statistics row of a journaled run.
struct NodeStatsView {
  std::string node;
  std::string name;
  std::optional<std::string> kind;
  nuv_sdk::contracts::run_events::NodeRunStatus status = nuv_sdk::contracts::run_events::NodeRunStatus::Queued;
  std::string status_label;  // "queued", "running", "built", "tested", "failed", "skipped", "unknown"
  bool requested = false;
  std::optional<nuv_core::state::TimestampMs> started_at;
  std::optional<nuv_core::state::TimestampMs> finished_at;
  std::optional<std::uint64_t> start_offset_ms;
  std::optional<std::uint64_t> end_offset_ms;
  std::optional<std::uint64_t> took_ms;
  std::optional<std::string> took;
  std::optional<std::string> compile;
  std::optional<std::string> execute;
  std::optional<std::uint64_t> rows_affected;
  std::optional<std::string> rows_missing;
  std::optional<std::string> thread;
  std::map<std::string, std::string> adapter;
  std::optional<ErrorView> error;
  std::optional<nuv_sdk::contracts::run_events::TestCounts> tests;
  std::vector<state::NodeRef> blocked_by;
  std::optional<nuv_core::failure::ErrorExplanation> explanation;
  std::vector<nuv_core::failure::ErrorExplanation> failed_tests;
};

// A node id's display name, and its kind when known.
using NameLookup = std::function<std::string(std::string_view node)>;
using KindLookup = std::function<std::optional<std::string>(std::string_view node)>;

// The run's statistics: times, duration, nodes by status, rows and unreadable lines.
[[nodiscard]] state::RunStats stats_text(const JournalRun& run);

// One row per node of the run, in the journal's order; offsets are from `run_start`. No
// explanation is attached (`Dashboard::explain_nodes` does that).
[[nodiscard]] std::vector<NodeStatsView> node_stats_rows(const JournalRun& run,
                                                         std::optional<nuv_core::state::TimestampMs> run_start,
                                                         const NameLookup& name, const KindLookup& kind,
                                                         bool show_errors);

}  // namespace journal

namespace state {

// ---- Runs list ----

struct FacetOption {
  std::string value;  // empty for "All"
  std::string label;
  std::uint64_t count = 0;
  bool selected = false;
  friend bool operator==(const FacetOption&, const FacetOption&) = default;
};

struct RunFacet {
  std::string key;
  std::string label;
  std::vector<FacetOption> options;
  std::optional<std::string> unavailable;
  friend bool operator==(const RunFacet&, const RunFacet&) = default;
};

struct RunsView {
  std::uint32_t schema_version = 2;
  std::string project;
  std::string scope;
  StoreState state = StoreState::NoStore;
  std::optional<StoreLine> store;
  std::optional<EmptyState> empty;
  std::uint64_t total = 0;
  bool total_capped = false;
  std::uint64_t limit = 50;
  std::vector<RunFacet> facets;
  std::vector<RunRow> runs;
  std::uint64_t listed = 0;
  std::uint64_t unfiltered = 0;
  bool filtered = false;
  std::uint64_t recorded_snapshots = 0;
  std::uint64_t failed = 0;
  std::uint64_t partial = 0;
  std::optional<LastRunView> last_run;
  bool last_run_listed = false;
  std::optional<LastRunView> unscoped_last_run;
  std::optional<std::string> selected;  // a run id, or "last"
  std::vector<journal::NodeStatsView> selected_nodes;
  std::vector<std::string> recorded;
  std::string ci = "CI runs — coming with server mode";

  // The compact document, appended to the response body.
  void write(std::string& out) const;
  void serialize(nuv_core::json::Writer& out) const;
};

// Whether the row passes the outcome, target and date filters, skipping the one named `ignored`.
[[nodiscard]] bool row_matches(const query::RunsQuery& query, nuv_core::state::Timestamp now, const RunRow& row,
                               std::optional<std::string_view> ignored);
// The outcome, command, target and date facets of the rows.
[[nodiscard]] std::vector<RunFacet> run_facets(std::span<const RunRow> rows, const query::RunsQuery& query,
                                               nuv_core::state::Timestamp now);
[[nodiscard]] RunFacet run_facet(std::span<const RunRow> rows, const query::RunsQuery& query,
                                 nuv_core::state::Timestamp now, std::string_view key, std::string_view label,
                                 std::span<const std::pair<std::string, std::string>> values);

// One row: from a stored snapshot, or (for a journal-only run) the snapshot it left in place,
// the run id, its journal when read, and the time the journal's outcome note is made at.
[[nodiscard]] RunRow run_row(const HeldSnapshot* snapshot, const HeldSnapshot* kept,
                             std::string_view run_id, const journal::JournalRun* journal,
                             nuv_core::state::Timestamp now);

// ---- One run ----

struct TimelineRow {
  std::optional<std::uint64_t> start_offset_ms;
  std::optional<std::uint64_t> end_offset_ms;
  std::string node;
  std::string name;
  std::optional<std::string> kind;
  std::optional<std::string> kept_from;
  std::optional<std::string> duration;
  std::uint64_t lane = 0;
  bool built = false;
  std::optional<nuv_sdk::contracts::run_events::NodeRunStatus> status;
  friend bool operator==(const TimelineRow&, const TimelineRow&) = default;
};

struct BuiltWhy {
  std::string node;
  std::string name;
  std::vector<nuv_state::explain::Change> changes;
  std::string why;
  friend bool operator==(const BuiltWhy&, const BuiltWhy&) = default;
};

struct SnapshotRef {
  std::string run_id;
  std::string short_run_id;
  nuv_core::state::SnapshotId snapshot;
  friend bool operator==(const SnapshotRef&, const SnapshotRef&) = default;
};

struct RunView {
  RunRow run;
  std::optional<nuv_core::state::Timestamp> started_at;
  std::optional<LastRunView> last_run;
  std::string scope;
  std::vector<TimelineRow> timeline;
  std::vector<journal::NodeStatsView> nodes;
  std::vector<nuv_core::failure::ErrorExplanation> failed_tests;
  std::vector<BuiltWhy> built;
  std::string state_rule;
  std::vector<RunRow> earlier;
  std::optional<SnapshotRef> compared_with;
  std::map<std::string, nuv_sdk::contracts::relation_link::RelationLinkFields, std::less<>> relation_links;
  std::uint32_t schema_version = 2;

  // The compact document, appended to the response body.
  void write(std::string& out) const;
  void serialize(nuv_core::json::Writer& out) const;
};

// The sentence on what the row's snapshot means for the recorded state.
[[nodiscard]] std::string state_rule_text(const RunRow& row);
// One recorded change in words; node names from `names` (the id when missing).
[[nodiscard]] std::string changes_text(const nuv_state::explain::Change& change, const Names& names);
// Each built node's depth among the built nodes by its recorded parents; a cycle settles at 0.
[[nodiscard]] std::map<std::string, std::uint64_t, std::less<>> lanes(const nuv_core::state::StateSnapshot& snapshot,
                                                                     const std::set<std::string, std::less<>>& built);
[[nodiscard]] std::map<std::string, std::uint64_t, std::less<>> lanes(const HeldSnapshot& snapshot,
                                                                     const std::set<std::string, std::less<>>& built);

}  // namespace state

// JSON forms, keys in the documents' order, every key written (null for an absent value) except
// a node row's `explanation` and `failed_tests`, written only when there are some.
void write_json(nuv_core::json::Writer& out, const state::RunStats& stats);
void write_json(nuv_core::json::Writer& out, const state::NodeRef& ref);
void write_json(nuv_core::json::Writer& out, const state::RunRow& row);
void write_json(nuv_core::json::Writer& out, const state::LastRunView& view);
void write_json(nuv_core::json::Writer& out, const state::RunFacet& facet);
void write_json(nuv_core::json::Writer& out, const state::TimelineRow& row);
void write_json(nuv_core::json::Writer& out, const state::BuiltWhy& why);
void write_json(nuv_core::json::Writer& out, const state::SnapshotRef& ref);
void write_json(nuv_core::json::Writer& out, const journal::ErrorView& error);
void write_json(nuv_core::json::Writer& out, const journal::NodeStatsView& row);

}  // namespace nuv_web::dashboard

namespace nuv_web::state_pages {

// A time's RFC 3339 text split at the first "T": (date, time); without a "T", (text, "").
[[nodiscard]] std::pair<std::string, std::string> date_and_time(nuv_core::state::Timestamp at);

}  // namespace nuv_web::state_pages
