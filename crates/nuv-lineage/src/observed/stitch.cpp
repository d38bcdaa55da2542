// Filling in opaque nodes from lineage the warehouse observed. The observations are indexed once
// by target relation, keeping only the relations an opaque node builds, so the work is one pass
// over the export plus one lookup per opaque node.

#include <nuv_lineage/graph/column_graph.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace nuv_lineage::graph {
namespace {

using nuv_core::lineage::DirectKind;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::observed_lineage::ObservedLineage;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::Confidence;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

constexpr std::string_view k_observed_note = "lineage observed at run time; paths that didn't run are missing";
constexpr std::string_view k_kinds_note =
    "the platform doesn't say how inputs are used: direct inputs are reported as transformations, row inputs as filters";

// What the observations say about one target relation.
struct Observed {
  std::map<std::string, std::set<ColumnInput>> columns;  // target column -> its sources
  std::set<ColumnInput> row_inputs;
  std::set<RelationName> relations_read;
};

using ByTarget = std::map<RelationName, Observed>;

ByTarget index_by_target(const ObservedLineage& observed, const std::set<RelationName>& wanted) {
  ByTarget by_target;
  auto entry = [&](const RelationName& target) -> Observed* {
    if (!wanted.contains(target)) return nullptr;
    return &by_target[target];
  };
  for (const auto& [source, target] : observed.column_edges) {
    if (Observed* found = entry(target.relation)) found->columns[target.column].emplace(source, DirectKind::Transformation);
  }
  for (const auto& [input, target] : observed.row_inputs) {
    if (Observed* found = entry(target)) found->row_inputs.emplace(input, IndirectKind::Filter);
  }
  for (const auto& [source, target] : observed.relation_edges) {
    if (Observed* found = entry(target)) found->relations_read.insert(source);
  }
  return by_target;
}

QueryLineage observed_lineage(const Observed& observed, bool trusted) {
  QueryLineage lineage;
  lineage.outputs.reserve(observed.columns.size());
  for (const auto& [name, inputs] : observed.columns) {
    OutputColumn column;
    column.name = name;
    column.inputs = inputs;
    column.expression_digest = "observed:";
    bool first = true;
    for (const auto& [source, kind] : inputs) {
      if (!first) column.expression_digest += ',';
      column.expression_digest += nuv_core::lineage::to_string(source);
      first = false;
    }
    column.confidence = Confidence::Observed;
    lineage.outputs.push_back(std::move(column));
  }
  lineage.row_inputs = observed.row_inputs;
  lineage.relations_read = observed.relations_read;
  lineage.row_digest = "observed";
  lineage.diagnostics = {std::string(k_observed_note), std::string(k_kinds_note)};
  lineage.opaque = !trusted;
  lineage.confidence = Confidence::Observed;
  return lineage;
}

// The observations of the relations that opaque nodes build.
ByTarget opaque_targets(const ColumnGraph::Nodes& nodes, const ObservedLineage& observed) {
  std::set<RelationName> opaque_relations;
  for (const auto& [id, node] : nodes) {
    if (is_opaque(node)) opaque_relations.insert(node.relation);
  }
  return index_by_target(observed, opaque_relations);
}

// What fills in a node: the observations of its relation, when it is opaque and they hold relation
// pairs into it (being named as a source never fills a node in); none otherwise.
const Observed* filling(const NodeLineage& node, const ByTarget& by_target) {
  if (!is_opaque(node)) return nullptr;
  const auto found = by_target.find(node.relation);
  if (found == by_target.end() || found->second.relations_read.empty()) return nullptr;
  return &found->second;
}

}  // namespace

StitchedGraph ColumnGraph::with_observed(const ObservedLineage& observed, bool trusted) const {
  Nodes nodes = nodes_;
  const ByTarget by_target = opaque_targets(nodes, observed);
  std::vector<std::string> stitched;
  for (auto& [id, node] : nodes) {
    const Observed* found = filling(node, by_target);
    if (found == nullptr) continue;
    QueryLineage lineage = observed_lineage(*found, trusted);
    std::set<std::string> listed(node.columns.begin(), node.columns.end());
    for (const OutputColumn& output : lineage.outputs) {
      if (listed.insert(output.name).second) node.columns.push_back(output.name);
    }
    node.lineage = std::make_shared<const QueryLineage>(std::move(lineage));
    stitched.push_back(node.name);
  }
  // The relations are unchanged, so each keeps the builder the original graph chose for it.
  return StitchedGraph{from_nodes(std::move(nodes), by_relation_, *this), std::move(stitched), trusted};
}

std::vector<std::string> ColumnGraph::stitched_by(const ObservedLineage& observed) const {
  const ByTarget by_target = opaque_targets(nodes_, observed);
  std::vector<std::string> stitched;
  for (const auto& [id, node] : nodes_) {
    if (filling(node, by_target) != nullptr) stitched.push_back(node.name);
  }
  return stitched;
}

}  // namespace nuv_lineage::graph
