#pragma once
// What the planner and the source-test decision both say of a source's data version.

#include <nuv_state/project.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <optional>
#include <string>

namespace nuv_state {

// Only semantic and exact versions tell whether data changed; weaker ones can't be compared.
[[nodiscard]] inline bool comparable(nuv_core::state::Exactness exactness) {
  return exactness == nuv_core::state::Exactness::Semantic || exactness == nuv_core::state::Exactness::Exact;
}

// The "source_data_version" item: the source's current version value and exactness (none
// without a version).
[[nodiscard]] inline nuv_core::state::Evidence version_evidence(const Source& source) {
  return nuv_core::state::Evidence{
      "source_data_version", source.id,
      source.version ? std::optional<std::string>(source.version->value) : std::nullopt,
      source.version ? source.version->exactness : nuv_core::state::Exactness::None};
}

}  // namespace nuv_state
