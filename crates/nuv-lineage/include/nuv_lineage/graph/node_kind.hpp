#pragma once
// What a lineage node is in the project, in the order the build lists them.

#include <cstdint>
#include <string_view>

namespace nuv_lineage::graph {

enum class NodeKind : std::uint8_t { Model, Seed, Snapshot, Source };

// "model", "seed", "snapshot", "source".
[[nodiscard]] std::string_view to_string(NodeKind kind);

}  // namespace nuv_lineage::graph
