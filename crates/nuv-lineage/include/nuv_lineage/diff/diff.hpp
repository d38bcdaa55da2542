#pragma once
// What changed in one model's lineage between a base build and the current one, as changes its
// readers have to account for.

#include <nuv_lineage/diff/change.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_core/lineage/relation_name.hpp>

#include <vector>

namespace nuv_lineage::diff {

// Either one rows change of the relation (no base lineage, either side opaque, a different row
// digest, or an output name repeated on either side) or a column change per output added,
// removed, or modified: its expression changed, or its place among the outputs both sides have.
// Sorted in Change order; empty when nothing differs.
[[nodiscard]] std::vector<Change> diff(const nuv_core::lineage::RelationName& relation,
                                       const nuv_sdk::contracts::sql_lineage::QueryLineage* base,
                                       const nuv_sdk::contracts::sql_lineage::QueryLineage& current);

}  // namespace nuv_lineage::diff
