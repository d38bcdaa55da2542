#pragma once
// Relation inspection: before reusing a build, the state commands ask whether the relations they
// would reuse still exist. Synchronous (see nuv_sdk/provider.hpp).

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/error.hpp>

#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace nuv_sdk::contracts::relations {

struct Exists {
  friend bool operator==(const Exists&, const Exists&) = default;
};
struct Missing {
  friend bool operator==(const Missing&, const Missing&) = default;
};
struct Unknown {
  std::string reason;  // why the inspection cannot tell
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

// What inspection found for one node, in declaration order.
struct RelationState {
  using Exists = relations::Exists;
  using Missing = relations::Missing;
  using Unknown = relations::Unknown;

  std::variant<Exists, Missing, Unknown> value;

  friend bool operator==(const RelationState&, const RelationState&) = default;
};

// One answer of an inspection.
struct InspectedRelation {
  std::string unique_id;
  RelationState state;
  friend bool operator==(const InspectedRelation&, const InspectedRelation&) = default;
};

class RelationInspector {
 public:
  virtual ~RelationInspector() = default;
  // One answer per requested node, in request order; a node the engine's check did not cover is
  // Unknown, not a failure. Fails when the engine cannot run or its answer cannot be read.
  [[nodiscard]] virtual std::expected<std::vector<InspectedRelation>, error::ProviderError> inspect(
      const std::vector<executor::RequestedNode>& nodes) const = 0;
};

}  // namespace nuv_sdk::contracts::relations
