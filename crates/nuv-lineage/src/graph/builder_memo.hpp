#pragma once
// The builder of each relation a walk over the graph's lineage meets, found in the graph's ordered
// index once per relation and then kept by hash: a walk asks again for every input column, and
// most columns come from a few relations.

#include <nuv_lineage/graph/column_graph.hpp>

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace nuv_lineage::graph {

class BuilderMemo {
 public:
  explicit BuilderMemo(const ColumnGraph& graph) : graph_(graph) {}

  // `ColumnGraph::node_for`, with the same answer. `relation` must outlive the memo: it is kept
  // as the key (the walks pass relations held by the graph itself).
  [[nodiscard]] const NodeLineage* node_for(const nuv_core::lineage::RelationName& relation) {
    if (last_relation_ != nullptr && (last_relation_ == &relation || *last_relation_ == relation)) return last_node_;
    auto found = known_.find(&relation);
    const NodeLineage* node = nullptr;
    if (found != known_.end()) {
      node = found->second;
    } else {
      node = graph_.node_for(relation);
      known_.emplace(&relation, node);
    }
    last_relation_ = &relation;
    last_node_ = node;
    return node;
  }

 private:
  struct Hash {
    std::size_t operator()(const nuv_core::lineage::RelationName* relation) const {
      std::size_t hash = relation->parts().size();
      for (const std::string& part : relation->parts()) {
        hash = hash * 1000003U ^ std::hash<std::string_view>{}(part);
      }
      return hash;
    }
  };
  struct Equal {
    bool operator()(const nuv_core::lineage::RelationName* left, const nuv_core::lineage::RelationName* right) const {
      return left == right || *left == *right;
    }
  };

  const ColumnGraph& graph_;
  std::unordered_map<const nuv_core::lineage::RelationName*, const NodeLineage*, Hash, Equal> known_;
  const nuv_core::lineage::RelationName* last_relation_ = nullptr;
  const NodeLineage* last_node_ = nullptr;
};

}  // namespace nuv_lineage::graph
