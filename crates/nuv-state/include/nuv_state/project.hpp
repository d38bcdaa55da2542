#pragma once
// The planner's picture of a project: one `Node` for every node dbt builds (models other than
// ephemeral ones, seeds, snapshots) and one `Source` for every source. The commands that load a
// project build these plain records from the dbt artifacts; the planner, the recorder, selection,
// deferral and the explanations only read them, so nothing here touches an artifact.

#include <nuv_core/freshness/policy.hpp>
#include <nuv_core/state/fingerprint.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace nuv_state {

// An ordered set of node or source ids (ascending bytes, no repeats).
using IdSet = std::set<std::string, std::less<>>;

namespace relation {
struct NotChecked {
  friend bool operator==(const NotChecked&, const NotChecked&) = default;
};
struct Exists {
  std::optional<std::string> note{};  // what the check saw, when it says
  friend bool operator==(const Exists&, const Exists&) = default;
};
struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};
struct Unverified {
  std::string reason;  // why the check could not tell
  friend bool operator==(const Unverified&, const Unverified&) = default;
};
}  // namespace relation

// The latest check that a node's table or view is still in the warehouse.
using RelationCheck = std::variant<relation::NotChecked, relation::Exists, relation::Missing, relation::Unverified>;

// One node the project builds. A new node has an unchecked relation, no checks digest and both
// flags off; the loading command sets them.
struct Node {
  std::string id{};    // dbt's unique id; the key of every map
  std::string name{};  // the short name reason messages use ("{name}.v{version}" for versions)
  std::string kind{};  // "model", "seed" or "snapshot"
  // Everything the node reads: node ids, source ids, and ids the project may not have. Order and
  // repeats are kept.
  std::vector<std::string> depends_on{};
  // The code fingerprint, or the text saying why no complete one could be made.
  std::expected<nuv_core::state::Fingerprint, std::string> fingerprint{};
  nuv_core::freshness::FreshnessPolicy policy{};
  RelationCheck relation = relation::NotChecked{};
  std::optional<std::string> checks{};  // digest of its data tests; absent without tests
  // Some of its tests (unit tests) run only when dbt builds it, so running the tests of a reused
  // build can't run them all.
  bool checks_need_build = false;
  bool seed = false;                    // a seed's data is its definition, so no inputs is fine
  bool full_refresh = false;            // dbt's full refresh rebuilds it from scratch

  // The node with `checks` replaced by the digest (absent included).
  [[nodiscard]] Node with_checks(std::optional<std::string> digest) &&;
  // True only when the node has a checks digest and the state's test record holds the same one.
  [[nodiscard]] bool is_tested(const nuv_core::state::NodeState& state) const;
  friend bool operator==(const Node&, const Node&) = default;
};

// One source of the project. Its version, observed time and evidence come from the choice of
// source data versions (versions.hpp).
struct Source {
  std::string id{};
  std::string name{};  // the name reason messages use
  std::optional<nuv_core::state::DataVersion> version{};
  std::optional<nuv_core::state::Timestamp> observed_at{};  // when `version` was read
  std::vector<nuv_core::state::Evidence> evidence{};        // how the version was obtained
  std::optional<std::string> checks{};                      // digest of its data tests

  [[nodiscard]] Source with_checks(std::optional<std::string> digest) &&;
  friend bool operator==(const Source&, const Source&) = default;
};

struct Project {
  std::vector<Node> nodes;  // in the order the loading command built them
  std::vector<Source> sources;
  friend bool operator==(const Project&, const Project&) = default;
};

// The head with its recorded nodes and sources emptied and every other field kept (parent,
// creation time, run id, target). After a target change both planning and recording use it as
// their base, with the head's id still the parent, so nothing of the other target survives.
[[nodiscard]] nuv_core::state::StateSnapshot emptied_base(const nuv_core::state::StateSnapshot& head);

}  // namespace nuv_state
