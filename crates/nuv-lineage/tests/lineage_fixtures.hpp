#pragma once
// Short spellings of the lineage records the engine tests build by hand.

#include <nuv_lineage/graph/column_graph.hpp>
#include <nuv_lineage/project/lineage_node.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_testing/scripted_analyzer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lineage_test {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;
using nuv_lineage::graph::NodeKind;
using nuv_lineage::graph::NodeLineage;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

inline const EdgeKind k_identity = DirectKind::Identity;
inline const EdgeKind k_transformation = DirectKind::Transformation;
inline const EdgeKind k_aggregation = DirectKind::Aggregation;
inline const EdgeKind k_join = IndirectKind::Join;
inline const EdgeKind k_filter = IndirectKind::Filter;
inline const EdgeKind k_group_by = IndirectKind::GroupBy;

// "main.orders" is the relation of the two parts "main" and "orders".
inline RelationName rel(std::string_view dotted) { return *RelationName::make(nuv_testing::dotted_parts(dotted)); }

inline ColumnRef col(std::string_view relation, std::string column) { return {rel(relation), std::move(column)}; }

// An output column; its digest names it and its expression text ("d:" + name unless given).
inline OutputColumn out(std::string name, std::set<ColumnInput> inputs, std::optional<std::string> digest = std::nullopt) {
  OutputColumn column;
  column.expression_digest = digest.value_or("d:" + name);
  column.name = std::move(name);
  column.inputs = std::move(inputs);
  return column;
}

// A traced query: its outputs, row inputs and relations read.
inline QueryLineage query(std::vector<OutputColumn> outputs, std::set<ColumnInput> row_inputs,
                          std::set<RelationName> relations_read, std::string row_digest = "rows") {
  QueryLineage lineage;
  lineage.outputs = std::move(outputs);
  lineage.row_inputs = std::move(row_inputs);
  lineage.relations_read = std::move(relations_read);
  lineage.row_digest = std::move(row_digest);
  return lineage;
}

inline QueryLineage opaque_query(std::set<RelationName> relations_read) {
  return QueryLineage::opaque_result(std::move(relations_read), "cannot read it");
}

// A share of the lineage, as a graph node holds it; null for none.
inline std::shared_ptr<const QueryLineage> shared(std::optional<QueryLineage> lineage) {
  return lineage ? std::make_shared<const QueryLineage>(std::move(*lineage)) : nullptr;
}

inline NodeLineage node(std::string id, std::string_view relation, NodeKind kind, std::optional<QueryLineage> lineage,
                        std::vector<std::string> columns = {}, std::vector<RelationName> parent_relations = {}) {
  return NodeLineage{std::move(id), rel(relation), std::move(columns), std::move(parent_relations), shared(std::move(lineage)),
                     std::nullopt, kind};
}

inline nuv_lineage::graph::ColumnGraph graph_of(std::vector<NodeLineage> nodes) {
  nuv_lineage::graph::ColumnGraph::Nodes map;
  for (NodeLineage& lineage : nodes) {
    std::string id = lineage.name;
    map.emplace(std::move(id), std::move(lineage));
  }
  return nuv_lineage::graph::ColumnGraph::from_nodes(std::move(map));
}

inline nuv_lineage::project::LineageNode lineage_node(std::string name, std::string_view relation,
                                                      std::vector<std::string> parents, std::optional<std::string> sql,
                                                      std::optional<std::vector<std::string>> columns,
                                                      NodeKind kind = NodeKind::Model) {
  return nuv_lineage::project::LineageNode{std::move(name), rel(relation), std::move(parents), std::move(sql),
                                           std::move(columns), kind};
}

}  // namespace lineage_test
