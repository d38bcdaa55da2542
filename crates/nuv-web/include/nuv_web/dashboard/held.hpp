#pragma once
// The recorded snapshots as the dashboard holds them. Consecutive snapshots of a scope repeat
// almost everything: the same node ids, the same few run ids, and for every node that wasn't
// rebuilt (or was rebuilt from the same code) the same fingerprint. A held snapshot keeps its
// texts once in a pool shared by every snapshot of the history, and shares each node's
// fingerprint, inputs, parents and test record with the snapshot it was held beside when they are
// equal. The run views walk these directly; a whole `StateSnapshot` (or one node's state) is made
// again only when a view needs it.

#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nuv_web::dashboard::state {

// Texts kept once; a text's address stays the same as long as the pool lives. Adding takes a
// lock, so loads that overlap may share one pool; reading a text already handed out takes none.
class TextPool {
 public:
  [[nodiscard]] const std::string* intern(std::string_view text);
  [[nodiscard]] std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  mutable std::mutex lock_;
  std::unordered_set<std::string, Hash, std::equal_to<>> texts_;
};

// The inputs and parents of one node's build, as pooled texts in name order.
using HeldInputs = std::vector<std::pair<const std::string*, std::optional<nuv_core::state::DataVersion>>>;
using HeldParents = std::vector<std::pair<const std::string*, const std::string*>>;  // parent id, its run id

// One node of a held snapshot. A part that is absent or empty is null.
struct HeldNode {
  const std::string* id = nullptr;
  const std::string* run_id = nullptr;
  nuv_core::state::Timestamp built_at;
  std::shared_ptr<const nuv_core::state::Fingerprint> fingerprint;
  std::shared_ptr<const HeldInputs> inputs;
  std::shared_ptr<const HeldParents> parents;
  std::shared_ptr<const nuv_core::state::TestRecord> tested;
  const std::string* checks_failed_in = nullptr;

  // The node's state as the store gave it.
  [[nodiscard]] nuv_core::state::NodeState state() const;
};

// One recorded snapshot with its id.
class HeldSnapshot {
 public:
  // The snapshot held with its texts in `pool`; every node part equal to the same node's part in
  // `beside` (another snapshot of the same pool, usually the one recorded next to it) is shared
  // with it instead of kept twice.
  [[nodiscard]] static std::shared_ptr<const HeldSnapshot> hold(nuv_core::state::SnapshotId id,
                                                                const nuv_core::state::StateSnapshot& snapshot,
                                                                std::shared_ptr<TextPool> pool,
                                                                const HeldSnapshot* beside);

  nuv_core::state::SnapshotId id;
  nuv_core::SchemaVersion schema_version;
  std::optional<nuv_core::state::SnapshotId> parent;
  nuv_core::state::Timestamp created_at;
  std::string run_id;
  std::optional<nuv_core::state::TargetIdentity> target;
  std::shared_ptr<const std::map<std::string, nuv_core::state::SourceState, std::less<>>> sources;
  std::vector<HeldNode> nodes;  // in node id order, as the snapshot's map
  std::shared_ptr<TextPool> pool;  // where the nodes' texts live

  // The node of that id; null when the snapshot has none.
  [[nodiscard]] const HeldNode* find(std::string_view node) const;
  [[nodiscard]] bool contains(std::string_view node) const { return find(node) != nullptr; }
  // The whole snapshot as the store gave it.
  [[nodiscard]] nuv_core::state::StateSnapshot full() const;
};

using HeldList = std::vector<std::shared_ptr<const HeldSnapshot>>;

// The snapshots held in order, into a new pool, each beside the one before it.
[[nodiscard]] HeldList hold_all(const std::vector<std::pair<nuv_core::state::SnapshotId, nuv_core::state::StateSnapshot>>& read);

}  // namespace nuv_web::dashboard::state
