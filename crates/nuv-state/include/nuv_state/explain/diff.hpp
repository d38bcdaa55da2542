#pragma once
// Differences between two recorded states of a scope, node by node: what changed in a node's
// code, in the data of the sources it reads, in the warehouse target and in the builds of its
// parents. The state diff command and the dashboard's run view write them as JSON or text.

#include <nuv_state/project.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nuv_state::explain {

// The node's code fingerprint differs. Each list holds fingerprint component names in ascending
// byte order: on both sides with other digests, only on the newer side, only on the older side.
struct CodeChange {
  std::vector<std::string> changed;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  friend bool operator==(const CodeChange&, const CodeChange&) = default;
};

// The node as loaded now has no complete code fingerprint; `why` says why.
struct CodeUnknownChange {
  std::string why;
  friend bool operator==(const CodeUnknownChange&, const CodeUnknownChange&) = default;
};

// The data version of a source the node reads differs; each side absent when it records none.
struct DataChange {
  std::string source;  // source id
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const DataChange&, const DataChange&) = default;
};

// The warehouse target differs; each side is the display text of the snapshot's target.
struct TargetChange {
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const TargetChange&, const TargetChange&) = default;
};

// The node read another build of this parent; the sides are the parent builds' run ids.
struct UpstreamChange {
  std::string parent;  // node id
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const UpstreamChange&, const UpstreamChange&) = default;
};

// One change of one node, of exactly one of five kinds (in this order).
using Change = std::variant<CodeChange, CodeUnknownChange, DataChange, TargetChange, UpstreamChange>;

// One changed node.
struct NodeDiff {
  std::string node;             // node id
  std::vector<Change> changes;  // in the order the diff finds them
  bool rebuilt = false;         // the newer side holds a new build of the node
  friend bool operator==(const NodeDiff&, const NodeDiff&) = default;
};

// The difference between two snapshots, or between a snapshot and the project as loaded now.
struct StateDiff {
  std::vector<std::string> added;    // node ids only on the newer side, ascending byte order
  std::vector<std::string> removed;  // node ids only on the older side, ascending byte order
  std::vector<NodeDiff> changed;     // ascending byte order of the node id
  // `diff_project` only, not written: sources whose recorded version is of another kind (its
  // `source`, e.g. a Delta table version) than their version now (e.g. a sources.json time), so
  // the two weren't compared; ascending byte order, each once.
  std::vector<std::string> not_compared;
  friend bool operator==(const StateDiff&, const StateDiff&) = default;
};

// The nodes added, removed and rebuilt between an older and a newer snapshot of one scope. A node
// whose run id is the same on both sides was not rebuilt and is not reported, whatever else of its
// state differs; a rebuilt one is reported even without changes, its list ending with the target
// change when the snapshots' targets differ.
[[nodiscard]] StateDiff diff_states(const nuv_core::state::StateSnapshot& older,
                                    const nuv_core::state::StateSnapshot& newer);

// The recorded snapshot against the project as loaded now: nodes added and removed since, and
// for every node on both sides its code change (or why its code can't be fingerprinted now) and
// the new data of the sources it still reads, through any number of parents. Nothing is rebuilt
// yet, so every reported node has `rebuilt` false; parents and targets are not compared. A version
// is compared only with one of its own kind (the same `source`), as the planner does: a recorded
// table version and a freshness time now tell nothing of each other, and the source is listed in
// `not_compared` instead.
[[nodiscard]] StateDiff diff_project(const nuv_core::state::StateSnapshot& recorded, const Project& project);

// What differs between two recorded states of one node, in this order: at most one code change,
// the data changes of inputs on both sides, those of inputs only the newer state read (always
// reported), then the parents whose build differs. Never a code_unknown or target change.
[[nodiscard]] std::vector<Change> changes(const nuv_core::state::NodeState& older,
                                          const nuv_core::state::NodeState& newer);

// For every node id of the project (and every other id met along its dependencies, with an empty
// set), the sources it reads directly or through any of its upstream nodes. Each node is resolved
// once however many readers it has, without recursion; a node met again while it is being
// resolved (a dependency cycle) contributes nothing at that point.
[[nodiscard]] std::map<std::string, IdSet, std::less<>> sources_read(const Project& project);

// "code", "code_unknown", "data", "target", "upstream".
[[nodiscard]] std::string_view kind_name(const Change& change);

// JSON forms. A change is one object tagged by "kind" first, then its kind's keys in field
// order; absent texts as null. A node diff is {node, rebuilt, changes}; a state diff
// {added, removed, changed}.
void write_json(nuv_core::json::Writer& out, const Change& change);
void write_json(nuv_core::json::Writer& out, const NodeDiff& diff);
void write_json(nuv_core::json::Writer& out, const StateDiff& diff);

}  // namespace nuv_state::explain
