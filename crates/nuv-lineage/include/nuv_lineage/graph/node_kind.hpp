#pragma once
// What a lineage node is in the project, in the order the build lists them.

#include <cstdint>

namespace nuv_lineage::graph {

enum class NodeKind : std::uint8_t { Model, Seed, Snapshot, Source };

}  // namespace nuv_lineage::graph
