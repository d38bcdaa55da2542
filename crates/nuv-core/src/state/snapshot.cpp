/*
 * Holds the small rules of snapshot state: the words for exactness, when a node counts as tested,
 * and which schema version its nodes call for.
 */
#include <nuv_core/state/snapshot.hpp>

namespace nuv_core::state {

std::string to_string(SnapshotId id) {
  return std::to_string(id.value);
}

std::string_view to_string(Exactness exactness) {
  switch (exactness) {
    case Exactness::None:
      return "none";
    case Exactness::Inferred:
      return "inferred";
    case Exactness::Proxy:
      return "proxy";
    case Exactness::Semantic:
      return "semantic";
    case Exactness::Exact:
      return "exact";
  }
  // Reached only by a value outside the five enumerators.
  return "none";
}

std::optional<Exactness> exactness_from_name(std::string_view name) {
  for (Exactness exactness :
       {Exactness::None, Exactness::Inferred, Exactness::Proxy, Exactness::Semantic, Exactness::Exact}) {
    // Searching through to_string keeps the words in one place.
    if (to_string(exactness) == name) return exactness;
  }
  return std::nullopt;
}

bool NodeState::is_tested_with(std::optional<std::string_view> checks) const {
  // Two absent values do not match: without checks on both sides the answer is false.
  return checks.has_value() && tested.has_value() && tested->checks.has_value() && *tested->checks == *checks;
}

StateSnapshot StateSnapshot::with_target(TargetIdentity identity) && {
  // Moves the whole snapshot out, so the object it was called on is spent.
  target = std::move(identity);
  return std::move(*this);
}

SchemaVersion StateSnapshot::needed_version() const {
  for (const auto& [id, node] : nodes) {
    // One marked node is enough.
    if (node.checks_failed_in) return k_marked_snapshot_schema_version;
  }
  return k_snapshot_schema_version;
}

}  // namespace nuv_core::state
