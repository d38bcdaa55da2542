#include <nuv_state/recorder.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nuv_state::recorder {
namespace {

using nuv_core::state::DataVersion;
using nuv_core::state::NodeState;
using nuv_core::state::StateSnapshot;
using nuv_core::state::TestRecord;
using nuv_core::state::Timestamp;

using NodeMap = std::map<std::string, NodeState, std::less<>>;

void sort_unique(std::vector<std::string>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

void drop_test_record(NodeMap& nodes, std::string_view id) {
  if (auto state = nodes.find(id); state != nodes.end()) state->second.tested.reset();
}

// Why a node that ran didn't advance; only a node with a recorded build has a state to keep.
std::string kept_note(std::string_view what, bool had_state) {
  return had_state ? fmt::format("{}; its last successful state is kept", what)
                   : fmt::format("{}; no successful build of it is recorded here yet", what);
}

// What the recorder looks up while it applies the runs; views into the project and the runs.
struct RecordContext {
  const StateSnapshot* previous;
  std::unordered_map<std::string_view, const Node*> nodes;
  std::unordered_map<std::string_view, const Source*> sources;
  std::unordered_set<std::string_view> succeeded;

  RecordContext(const Project& of, const StateSnapshot* before, const std::vector<NodeRun>& runs)
      : previous(before) {
    nodes.reserve(of.nodes.size());
    for (const Node& node : of.nodes) nodes.emplace(node.id, &node);
    sources.reserve(of.sources.size());
    for (const Source& source : of.sources) sources.emplace(source.id, &source);
    for (const NodeRun& run : runs) {
      if (run.status == RunStatus::Succeeded) succeeded.insert(run.node);
    }
  }
};

// The run id of the upstream build this build read: this run's when the upstream node built now
// with a fingerprint, else the one recorded before; none when neither is known. An upstream node
// marked for failed tests that didn't build now holds the data that failed them: its reader
// records that run's id, which is never the run id of the upstream state, so the reader doesn't
// pass for one built on a good build (the next plan builds it again, and the deferral doesn't
// point at it).
std::optional<std::string> parent_run(const RecordContext& context, const Node& upstream, const std::string& run_id) {
  if (upstream.fingerprint && context.succeeded.contains(upstream.id)) return run_id;
  if (context.previous != nullptr) {
    if (auto state = context.previous->nodes.find(upstream.id); state != context.previous->nodes.end()) {
      return state->second.checks_failed_in.value_or(state->second.run_id);
    }
  }
  return std::nullopt;
}

NodeState built_state(const RecordContext& context, const Node& node, const NodeRun& run, const std::string& run_id,
                      Timestamp at, bool versions_apply) {
  NodeState state;
  state.fingerprint = *node.fingerprint;
  state.run_id = run_id;
  state.built_at = run.finished_at.value_or(at);
  if (run.checks_passed && node.checks) state.tested = TestRecord{run_id, state.built_at, node.checks};
  for (const std::string& id : node.depends_on) {
    if (auto source = context.sources.find(id); source != context.sources.end()) {
      const Source& read = *source->second;
      state.inputs.insert_or_assign(id, versions_apply ? read.version : std::optional<DataVersion>());
    } else if (auto upstream = context.nodes.find(id); upstream != context.nodes.end()) {
      if (std::optional<std::string> parent = parent_run(context, *upstream->second, run_id)) {
        state.parents.insert_or_assign(id, std::move(*parent));
      }
    }
  }
  return state;
}

// Marks the node's state for tests that failed in `run_id`. Its readers that read the build
// whose data failed (the state's own, or the one an earlier mark names) read that run's data now:
// they record it as such, as readers built over the marked state do.
void mark_failed(NodeMap::iterator failed, const std::string& run_id,
                 const std::unordered_map<std::string_view, std::vector<NodeState*>>& readers) {
  NodeState& state = failed->second;
  const auto read_by = readers.find(failed->first);
  if (read_by != readers.end()) {
    for (NodeState* reader : read_by->second) {
      std::string& read = reader->parents.find(failed->first)->second;
      if (read == state.run_id || (state.checks_failed_in && read == *state.checks_failed_in)) read = run_id;
    }
  }
  state.tested.reset();
  state.checks_failed_in = run_id;
}

// Readers by the node they read, over the states' own `parents`.
std::unordered_map<std::string_view, std::vector<NodeState*>> readers_of(NodeMap& states) {
  std::unordered_map<std::string_view, std::vector<NodeState*>> readers;
  for (auto& [id, state] : states) {
    for (const auto& [parent, run] : state.parents) readers[parent].push_back(&state);
  }
  return readers;
}

// Applies test results to the states: a pass records the tests with the node's current checks
// digest and clears a mark, a failure marks the state; results for no project node, no recorded
// state, or a node without checks are ignored (a pass then drops a test record).
TestedLists apply_tests(NodeMap& states, const std::vector<Node>& nodes, const std::vector<NodeRun>& runs,
                        const std::string& run_id, Timestamp at) {
  std::unordered_map<std::string_view, const Node*> by_id;
  by_id.reserve(nodes.size());
  for (const Node& node : nodes) by_id.emplace(node.id, &node);
  // Made once, at the first failure: most test runs fail nothing.
  std::optional<std::unordered_map<std::string_view, std::vector<NodeState*>>> readers;

  TestedLists lists;
  for (const NodeRun& run : runs) {
    auto node = by_id.find(run.node);
    auto state = states.find(run.node);
    if (node == by_id.end() || state == states.end()) {
      lists.ignored.push_back(run.node);
    } else if (!run.checks_passed) {
      if (!readers) readers = readers_of(states);
      mark_failed(state, run_id, *readers);
      lists.failed.push_back(run.node);
    } else if (node->second->checks) {
      // Its data passes its tests now: a failure recorded earlier no longer stands.
      state->second.tested = TestRecord{run_id, run.finished_at.value_or(at), node->second->checks};
      state->second.checks_failed_in.reset();
      lists.passed.push_back(run.node);
    } else {
      state->second.tested.reset();
      lists.ignored.push_back(run.node);
    }
  }
  std::sort(lists.passed.begin(), lists.passed.end());
  std::sort(lists.failed.begin(), lists.failed.end());
  std::sort(lists.ignored.begin(), lists.ignored.end());
  return lists;
}

}  // namespace

RecordOutcome record(const Project& project, nuv_core::state::SnapshotId based_on, const StateSnapshot* snapshot,
                     const std::vector<NodeRun>& runs, const std::string& run_id, Timestamp at, bool versions_apply) {
  const RecordContext context(project, snapshot, runs);
  RecordOutcome outcome;
  NodeMap nodes = snapshot != nullptr ? snapshot->nodes : NodeMap{};
  for (const NodeRun& run : runs) {
    auto found = context.nodes.find(run.node);
    if (found == context.nodes.end()) {
      outcome.ignored.push_back(run.node);
      continue;
    }
    const Node& node = *found->second;
    switch (run.status) {
      case RunStatus::Failed:
        drop_test_record(nodes, node.id);
        outcome.notes.insert_or_assign(node.id, kept_note("failed", nodes.contains(node.id)));
        break;
      case RunStatus::Skipped:
        outcome.notes.insert_or_assign(node.id, kept_note("was skipped", nodes.contains(node.id)));
        break;
      case RunStatus::Succeeded:
        if (run.checks_failed) {
          // Built, but its data fails its tests: what is in the warehouse isn't a state to build
          // on, so the last successful one is kept and marked, and the next build tests it again.
          const auto state = nodes.find(node.id);
          if (state != nodes.end()) {
            state->second.tested.reset();
            state->second.checks_failed_in = run_id;
          }
          outcome.notes.insert_or_assign(node.id, kept_note("failed its tests", state != nodes.end()));
          break;
        }
        if (!node.fingerprint) {
          drop_test_record(nodes, node.id);
          outcome.notes.insert_or_assign(
              node.id, fmt::format("succeeded, but its code can't be fingerprinted: {}", node.fingerprint.error()));
          break;
        }
        if (const auto state = nodes.find(node.id);
            !run.checks_passed && state != nodes.end() && state->second.checks_failed_in) {
          // Built again without its tests passing (a run without tests, or some were skipped):
          // the state records this build, which is what the warehouse holds now, but nothing says
          // its data is good, so it keeps the mark for a run that tests it.
          std::string failed_in = *state->second.checks_failed_in;
          state->second = built_state(context, node, run, run_id, at, versions_apply);
          state->second.tested.reset();
          outcome.notes.insert_or_assign(
              node.id, fmt::format("built untested: its tests failed in run {} and haven't passed since, so it "
                                   "stays marked to be built and tested again",
                                   failed_in));
          state->second.checks_failed_in = std::move(failed_in);
          break;
        }
        nodes.insert_or_assign(node.id, built_state(context, node, run, run_id, at, versions_apply));
        outcome.advanced.push_back(node.id);
        break;
    }
  }
  sort_unique(outcome.advanced);
  sort_unique(outcome.ignored);

  outcome.snapshot.parent = snapshot != nullptr ? std::optional(based_on) : std::nullopt;
  outcome.snapshot.run_id = run_id;
  outcome.snapshot.created_at = at;
  outcome.snapshot.nodes = std::move(nodes);
  outcome.snapshot.schema_version = outcome.snapshot.needed_version();
  if (snapshot != nullptr) outcome.snapshot.sources = snapshot->sources;
  return outcome;
}

TestOutcome record_tests(const std::vector<Node>& nodes, nuv_core::state::SnapshotId head_id, const StateSnapshot& head,
                         const std::vector<NodeRun>& runs, const std::string& run_id, Timestamp at) {
  TestOutcome outcome;
  NodeMap states = head.nodes;
  TestedLists lists = apply_tests(states, nodes, runs, run_id, at);
  outcome.passed = std::move(lists.passed);
  outcome.failed = std::move(lists.failed);
  outcome.ignored = std::move(lists.ignored);

  outcome.snapshot.parent = head_id;
  outcome.snapshot.run_id = run_id;
  outcome.snapshot.target = head.target;
  outcome.snapshot.created_at = at;
  outcome.snapshot.nodes = std::move(states);
  outcome.snapshot.schema_version = outcome.snapshot.needed_version();
  outcome.snapshot.sources = head.sources;
  return outcome;
}

TestedLists record_reused_tests(StateSnapshot& next, const std::vector<Node>& nodes, const std::vector<NodeRun>& runs,
                                Timestamp at) {
  TestedLists lists = apply_tests(next.nodes, nodes, runs, next.run_id, at);
  next.schema_version = next.needed_version();
  return lists;
}

}  // namespace nuv_state::recorder
