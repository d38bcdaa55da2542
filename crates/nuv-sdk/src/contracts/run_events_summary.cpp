/*
 * Folds a run's events, in the order given, into one summary of its nodes, checks and totals, and
 * writes that summary as JSON. RunFold hands each event to apply_to, which fills in the run id and
 * scope and then visits ApplyKind for the event's kind. The node index, kept beside the summary,
 * and check_positions map names to vector positions, so entries here are appended or changed in
 * place, never removed or reordered. Totals are computed in finish, because a later event can
 * still change a node's status. CollectedEvents stands apart: a mutex-guarded list of emitted
 * events.
 */
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <limits>
#include <variant>
#include <type_traits>

namespace nuv_sdk::contracts::run_events {

namespace {

using nuv_core::json::Writer;

constexpr std::uint32_t k_max_count = std::numeric_limits<std::uint32_t>::max();

// The counter a check's status adds to; unknown checks count as skipped.
std::uint32_t& counter_of(TestCounts& counts, CheckStatus status) {
  switch (status) {
    case CheckStatus::Passed: return counts.passed;
    case CheckStatus::Failed: return counts.failed;
    case CheckStatus::Warned: return counts.warned;
    case CheckStatus::Skipped:
    case CheckStatus::Unknown: return counts.skipped;
  }
  return counts.skipped;
}

// Stops at the largest 32-bit value instead of wrapping. The room left is compared first, as the
// plain sum could already have wrapped: with left 4294967290 the room is 5, so adding 10 gives
// 4294967295.
std::uint32_t saturating_add(std::uint32_t left, std::uint32_t right) {
  return right > k_max_count - left ? k_max_count : left + right;
}

// Looks a node up without creating it, unlike RunSummary::node. Null means the index has no
// position for the id, or one past the end of `nodes`; the pointer holds only until `nodes` grows.
NodeSummary* indexed_node(std::vector<NodeSummary>& nodes, NodeIndex& index, std::string_view node_id) {
  const std::optional<std::size_t> found = index.seek(node_id);
  if (!found || *found >= nodes.size()) return nullptr;
  return &nodes[*found];
}

// The check at the position the index gave, or, when the index doesn't cover `checks`, found by a
// scan.
const CheckSummary* check_at(const RunSummary& summary, std::optional<std::size_t> found, std::string_view check_name) {
  const std::vector<CheckSummary>& checks = summary.checks;
  if (found && *found < checks.size() && checks[*found].check == check_name) return &checks[*found];
  // An index with as many entries as `checks` is taken to cover them all, so a miss is final. A
  // different size, as when checks were added without check_finished, leads to the scan.
  if (summary.check_positions.size() == checks.size()) return nullptr;
  for (const CheckSummary& entry : checks) {
    if (entry.check == check_name) return &entry;
  }
  return nullptr;
}

// The key is written either way, with null for an absent value, so the object's keys don't depend
// on what is known. `write` must write exactly one value.
template <typename T>
void write_optional(Writer& out, std::string_view key, const std::optional<T>& value, auto write) {
  out.key(key);
  if (value) {
    write(*value);
  } else {
    out.null();
  }
}

bool is_unfinished(NodeRunStatus status) { return status == NodeRunStatus::Queued || status == NodeRunStatus::Running; }

// A copy of a value of a const event, the value itself moved out of an event given to consume.
template <typename T>
std::remove_const_t<T> given(T& value) {
  if constexpr (std::is_const_v<T>) {
    return value;
  } else {
    return std::move(value);
  }
}

// Applies one event's kind to the summary; the node index maps node ids to entries. `Event` is
// `const RunEvent` for events the caller keeps, `RunEvent` for events whose texts may be moved.
template <typename Event>
struct ApplyKind {
  // An event kind, const exactly when the event is.
  template <typename K>
  using Kind = std::conditional_t<std::is_const_v<Event>, const K, K>;

  RunSummary& summary;
  NodeIndex& index;
  Event& event;

  // Requested nodes get their entries here in the event's order; nodes first met in other events
  // are appended as they come.
  void operator()(Kind<RunStarted>& started) const {
    summary.started_at = event.at;
    summary.mode = started.mode;
    summary.live = started.live;
    summary.nodes.reserve(summary.nodes.size() + started.nodes.size());
    index.reserve(index.size() + started.nodes.size());
    for (const std::string& node : started.nodes) summary.node(index, node, true);
  }
  void operator()(Kind<NodeQueued>& queued) const {
    NodeRunStats& stats = summary.node(index, queued.node, false).stats;
    // A node that already finished stays finished when a late queued event arrives.
    if (is_unfinished(stats.status)) stats.status = NodeRunStatus::Queued;
  }
  // Sets Running whatever the status was, so a node started again after finishing counts as
  // unfinished until its next report.
  void operator()(Kind<NodeStarted>& started) const {
    NodeRunStats& stats = summary.node(index, started.node, false).stats;
    stats.status = NodeRunStatus::Running;
    stats.started_at = event.at;
    stats.thread = given(started.thread);
  }
  // The report is merged over the entry, not assigned, so a start time, thread or test counts
  // gathered from earlier events survive where the report lacks them.
  void operator()(Kind<NodeFinished>& finished) const {
    NodeSummary& entry = summary.node(index, finished.node, false);
    entry.stats = finish_over(entry.stats, given(finished.stats));
  }
  void operator()(Kind<CheckFinished>& finished) const {
    summary.check_finished(index, CheckSummary{given(finished.check), given(finished.covers), finished.status,
                                                       finished.failures, given(finished.error)});
  }
  void operator()(Kind<RunFinished>& finished) const {
    summary.outcome = finished.outcome;
    summary.finished_at = event.at;
    // Nodes still queued or running when the run ends become Unknown; every other status is kept.
    for (NodeSummary& entry : summary.nodes) {
      if (is_unfinished(entry.stats.status)) entry.stats.status = NodeRunStatus::Unknown;
    }
  }
};

// The first run id and the first scope present win; later, different ones are ignored. Both are
// copied, even from an event whose kind may be moved from.
template <typename Event>
void apply_to(RunSummary& summary, NodeIndex& index, Event& event) {
  if (!summary.run_id) summary.run_id = event.run_id;
  if (!summary.scope && event.scope) summary.scope = event.scope;
  std::visit(ApplyKind<Event>{summary, index, event}, event.kind.value);
}

// Milliseconds from start to finish, or nothing when either time is missing, the subtraction
// overflows or the finish lies before the start: 1000 to 4500 gives 3500, 1000 to 900 gives
// nothing.
std::optional<std::uint64_t> run_duration(const RunSummary& summary) {
  if (!summary.started_at || !summary.finished_at) return std::nullopt;
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(summary.finished_at->millis(), summary.started_at->millis(), &difference)) {
    return std::nullopt;
  }
  if (difference < 0) return std::nullopt;
  return static_cast<std::uint64_t>(difference);
}

RunTotals totals_of(const RunSummary& summary) {
  RunTotals totals;
  totals.duration_ms = run_duration(summary);
  for (const NodeSummary& entry : summary.nodes) {
    const NodeRunStats& stats = entry.stats;
    ++totals.by_status[stats.status];
    if (stats.rows_affected) {
      // The sum stops at the 64-bit maximum; comparing with the room left avoids forming a sum
      // that has wrapped.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - totals.rows_affected;
      totals.rows_affected = *stats.rows_affected > room ? std::numeric_limits<std::uint64_t>::max()
                                                         : totals.rows_affected + *stats.rows_affected;
    } else if (stats.status != NodeRunStatus::Queued && stats.status != NodeRunStatus::Skipped) {
      // Queued and skipped nodes aren't expected to report rows, so only other nodes without a
      // count land here. One node with 10 rows, one failed without a count and one skipped give 10
      // rows, 1 unreported, and a sum marked as a lower bound.
      ++totals.rows_unreported;
    }
  }
  totals.rows_at_least = totals.rows_unreported != 0;
  return totals;
}

}  // namespace

std::uint64_t RunTotals::count(NodeRunStatus status) const {
  auto found = by_status.find(status);
  return found == by_status.end() ? 0 : found->second;
}

// Finds or creates the node's entry. `requested` is used only for a new entry; an existing one
// keeps its flag. The reference holds until the next new node makes `nodes` grow.
NodeSummary& RunSummary::node(NodeIndex& index, std::string_view node_id, bool requested) {
  if (const std::optional<std::size_t> found = index.seek(node_id); found && *found < nodes.size()) {
    return nodes[*found];
  }
  nodes.push_back(NodeSummary{std::string(node_id), requested, NodeRunStats{}});
  index.insert_or_assign(node_id, nodes.size() - 1);
  return nodes.back();
}

const NodeSummary* RunSummary::get(std::string_view node_id) const {
  for (const NodeSummary& entry : nodes) {
    if (entry.node == node_id) return &entry;
  }
  return nullptr;
}

const CheckSummary* RunSummary::check(std::string_view check_name) const {
  return check_at(*this, check_positions.find(check_name), check_name);
}

// Records a check's result and keeps the test counts of its covered nodes in step. A repeated
// check replaces its earlier result: the old status is taken off the nodes covered then, before
// the new one is added to those covered now. A check that failed on a node and then passes moves
// it from 1 failed, 0 passed to 0 failed, 1 passed.
void RunSummary::check_finished(NodeIndex& index, CheckSummary summary) {
  const CheckSummary* earlier = check_at(*this, check_positions.seek(summary.check), summary.check);
  if (earlier != nullptr) {
    for (const std::string& node_id : earlier->covers) {
      NodeSummary* covered = indexed_node(nodes, index, node_id);
      if (covered == nullptr || !covered->stats.tests) continue;
      std::uint32_t& counter = counter_of(*covered->stats.tests, earlier->status);
      // The node's own report may have replaced the counts since the earlier result was added, so
      // the counter can be 0 and must not wrap.
      if (counter > 0) --counter;
    }
  }
  for (const std::string& node_id : summary.covers) {
    NodeSummary* covered = indexed_node(nodes, index, node_id);
    // A check doesn't create node entries; a covered node without one is passed over.
    if (covered == nullptr) continue;
    if (!covered->stats.tests) covered->stats.tests = TestCounts{};
    std::uint32_t& counter = counter_of(*covered->stats.tests, summary.status);
    counter = saturating_add(counter, 1);
  }
  if (earlier != nullptr) {
    // `checks` hasn't grown since the lookup, so `earlier` still points into it and the difference
    // is its position. Assigning there keeps the check's place in the list.
    const auto position = static_cast<std::size_t>(earlier - checks.data());
    checks[position] = std::move(summary);
    check_positions.insert_or_assign(checks[position].check, position);
    return;
  }
  // Stored before the push, while checks.size() is still the new entry's position and the name
  // hasn't been moved away.
  check_positions.insert_or_assign(summary.check, checks.size());
  checks.push_back(std::move(summary));
}

// Merges a node's final report over what was known: a value in the report wins, and gaps are
// filled from the earlier stats. Present means set, so a reported row count of 0 is kept.
NodeRunStats finish_over(const NodeRunStats& earlier, NodeRunStats later) {
  auto keep_or_take = [](auto& later_value, const auto& earlier_value) {
    if (!later_value) later_value = earlier_value;
  };
  keep_or_take(later.started_at, earlier.started_at);
  keep_or_take(later.finished_at, earlier.finished_at);
  keep_or_take(later.duration_ms, earlier.duration_ms);
  keep_or_take(later.compile_ms, earlier.compile_ms);
  keep_or_take(later.execute_ms, earlier.execute_ms);
  keep_or_take(later.rows_affected, earlier.rows_affected);
  keep_or_take(later.thread, earlier.thread);
  if (later.adapter.empty()) later.adapter = earlier.adapter;
  // Blockers and errors are carried over only when the new status calls for them, so a node that
  // succeeds after an error doesn't keep the old error.
  if (later.blocked_by.empty() && later.status == NodeRunStatus::Skipped) later.blocked_by = earlier.blocked_by;
  if (!later.error && later.status == NodeRunStatus::Error) later.error = earlier.error;
  // Checks that finished while the node was still queued or running were counted on the summary's
  // entry; the node's own final report adds to them. Once the node had finished, its report
  // replaces what came before.
  const bool earlier_unfinished = earlier.status == NodeRunStatus::Queued || earlier.status == NodeRunStatus::Running;
  // With 2 passed counted while running and 3 passed in the report, the result is 5. A report
  // without counts takes the earlier ones, whatever the earlier status.
  if (earlier_unfinished && earlier.tests && later.tests) {
    later.tests->passed = saturating_add(later.tests->passed, earlier.tests->passed);
    later.tests->failed = saturating_add(later.tests->failed, earlier.tests->failed);
    later.tests->warned = saturating_add(later.tests->warned, earlier.tests->warned);
    later.tests->skipped = saturating_add(later.tests->skipped, earlier.tests->skipped);
  } else if (!later.tests) {
    later.tests = earlier.tests;
  }
  return later;
}

void write_json(Writer& out, const RunTotals& totals) {
  out.begin_object();
  write_optional(out, "duration_ms", totals.duration_ms, [&](std::uint64_t value) { out.unsigned_integer(value); });
  out.key("by_status").begin_object();
  for (const auto& [status, count] : totals.by_status) out.key(to_string(status)).unsigned_integer(count);
  out.end_object();
  out.key("rows_affected").unsigned_integer(totals.rows_affected);
  out.key("rows_unreported").unsigned_integer(totals.rows_unreported);
  out.key("rows_at_least").boolean(totals.rows_at_least);
  out.end_object();
}

void write_json(Writer& out, const NodeSummary& summary) {
  out.begin_object();
  out.key("node").string(summary.node);
  out.key("requested").boolean(summary.requested);
  out.key("stats");
  write_json(out, summary.stats);
  out.end_object();
}

// Writes the totals as stored, so the summary should come from RunFold::finish. The list of checks
// is not part of the output.
void write_json(Writer& out, const RunSummary& summary) {
  auto write_text = [&](const std::string& text) { out.string(text); };
  auto write_time = [&](TimestampMs at) { nuv_core::state::write_json(out, at); };
  out.begin_object();
  write_optional(out, "run_id", summary.run_id, write_text);
  write_optional(out, "scope", summary.scope, write_text);
  write_optional(out, "mode", summary.mode, [&](ExecutionMode mode) { out.string(executor::to_string(mode)); });
  out.key("live").boolean(summary.live);
  write_optional(out, "started_at", summary.started_at, write_time);
  write_optional(out, "finished_at", summary.finished_at, write_time);
  write_optional(out, "outcome", summary.outcome, [&](RunOutcome outcome) { out.string(to_string(outcome)); });
  out.key("nodes").begin_array();
  for (const NodeSummary& node : summary.nodes) write_json(out, node);
  out.end_array();
  out.key("totals");
  write_json(out, summary.totals);
  out.end_object();
}

void CollectedEvents::emit(RunEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

// Returns a copy made under the lock, so the caller can go through it while other threads keep
// emitting.
std::vector<RunEvent> CollectedEvents::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void RunFold::apply(const RunEvent& event) {
  apply_to(summary_, index_, event);
}

// The named parameter is an lvalue of non-const type, which selects the ApplyKind that moves texts
// out of the event.
void RunFold::apply(RunEvent&& event) {
  apply_to(summary_, index_, event);
}

// Computes the totals from the final statuses and moves the summary out; the fold is spent
// afterwards, hence the call on an rvalue only.
RunSummary RunFold::finish() && {
  summary_.totals = totals_of(summary_);
  return std::move(summary_);
}

// Events are applied in span order, which must be the order they happened in. An empty span gives
// a summary with no nodes and no duration.
RunSummary run_summary(std::span<const RunEvent> run_events) {
  RunFold fold;
  for (const RunEvent& event : run_events) fold.apply(event);
  return std::move(fold).finish();
}

}  // namespace nuv_sdk::contracts::run_events
