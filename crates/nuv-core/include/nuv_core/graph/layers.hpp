#pragma once
// Sorting named nodes into dependency waves: every node comes in a later wave than everything it
// reads.

#include <nuv_core/graph/cycle.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_core::graph {

struct NodeLayer {
  std::string name;
  std::uint32_t layer = 0;  // 0 without incoming edges, else one more than the largest parent layer
  friend bool operator==(const NodeLayer&, const NodeLayer&) = default;
};

// Every distinct name with its layer, sorted by layer then name (bytewise). An edge (from, to)
// means `to` reads `from`; edges naming a node outside `names` are dropped, repeats count once.
// Fails with the (never empty) cycle that `cycle` reports when the edges contain one.
[[nodiscard]] std::expected<std::vector<NodeLayer>, Cycle> layers(
    std::span<const std::string_view> names, std::span<const std::pair<std::string_view, std::string_view>> edges);

struct IndexLayer {
  std::size_t node = 0;     // index into the names
  std::uint32_t layer = 0;  // as in NodeLayer
  friend bool operator==(const IndexLayer&, const IndexLayer&) = default;
};

// The same over dense indices, for callers that keep their nodes in a vector: node i is named
// names[i] (the names must be distinct), an edge (from, to) holds two such indices, and indices
// out of range are dropped. Sorted and failing exactly as `layers`; no name is hashed or copied
// unless there is a cycle to report.
[[nodiscard]] std::expected<std::vector<IndexLayer>, Cycle> layers_by_index(
    std::span<const std::string_view> names, std::span<const std::pair<std::size_t, std::size_t>> edges);

}  // namespace nuv_core::graph
