/*
 * Scores the analysed column lineage of a graph's models against the column pairs a warehouse
 * observed, and writes the scores as JSON. ColumnGraph::compare_observed groups the observed pairs
 * by target relation, then gives each model one result: unscored when its relation was no target
 * or its lineage can't be traced, else counted by compare_model. The counts of the models are
 * summed into the totals of the comparison, which write_json puts after the list of models.
 */
#include <nuv_lineage/observed/comparison.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include <map>
#include <set>
#include <utility>

namespace nuv_lineage::observed {
namespace {

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// (input column, output column name), by input and then name.
using EdgeSet = std::set<std::pair<ColumnRef, std::string>>;

// A model the comparison can't score: no counts, no ratios.
ModelComparison unscored(std::string node, Agreement agreement) {
  ModelComparison model;
  model.node = std::move(node);
  model.agreement = agreement;
  return model;
}

// Splits the analysed edges into direct pairs and indirectly used inputs, then puts each observed
// pair in one of matched, matched_indirect or missing. Say the analysis has a→x and b→y and a
// filter on c, and a→x, c→x and d→x were observed: one is matched, one matched_indirect, d→x is
// missing and b→y unobserved, so precision is 1/2 and recall 2/3.
ModelComparison compare_model(std::string node, const QueryLineage& lineage, const EdgeSet& observed) {
  EdgeSet direct;
  // Kept without an output name: an observed pair from such an input counts as indirect whichever
  // output it names.
  std::set<ColumnRef> indirect;
  for (const auto& output : lineage.outputs) {
    for (const auto& [input, kind] : output.inputs) {
      if (std::holds_alternative<DirectKind>(kind)) {
        direct.emplace(input, output.name);
      } else {
        indirect.insert(input);
      }
    }
  }
  for (const auto& [input, kind] : lineage.row_inputs) indirect.insert(input);

  ModelComparison model;
  model.node = std::move(node);
  for (const auto& edge : observed) {
    // Direct pairs are tested first, so a pair whose input is also a filter counts as matched.
    if (direct.contains(edge)) {
      ++model.matched;
    } else if (indirect.contains(edge.first)) {
      ++model.matched_indirect;
    } else {
      model.missing.push_back({edge.first, edge.second});
    }
  }
  for (const auto& edge : direct) {
    if (!observed.contains(edge)) model.unobserved.push_back({edge.first, edge.second});
  }
  // A single missing pair makes it Misses, however much else matches; Covers needs none missing.
  // Two empty sides agree.
  model.agreement = !model.missing.empty()      ? Agreement::Misses
                    : !model.unobserved.empty() ? Agreement::Covers
                                                : Agreement::Agrees;
  // With nothing to divide by, the ratio stays unset.
  if (!direct.empty()) model.precision = static_cast<double>(model.matched) / static_cast<double>(direct.size());
  if (!observed.empty()) {
    model.recall = static_cast<double>(model.matched + model.matched_indirect) / static_cast<double>(observed.size());
  }
  return model;
}

}  // namespace

std::string_view to_string(Agreement agreement) {
  switch (agreement) {
    case Agreement::Agrees: return "agrees";
    case Agreement::Covers: return "covers";
    case Agreement::Misses: return "misses";
    case Agreement::OpaqueObserved: return "opaque_observed";
    case Agreement::NotObserved: return "not_observed";
  }
  return "not_observed";
}

void write_json(nuv_core::json::Writer& out, const EdgeDiff& diff) {
  out.begin_object();
  out.key("source");
  nuv_core::lineage::write_json(out, diff.source);
  out.key("output").string(diff.output);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const ModelComparison& model) {
  // An unset ratio is written as an explicit null, so both keys are there for every model.
  auto ratio = [&out](const std::optional<double>& value) {
    if (value) {
      out.number(*value);
    } else {
      out.null();
    }
  };
  out.begin_object();
  out.key("node").string(model.node);
  out.key("agreement").string(to_string(model.agreement));
  out.key("matched").unsigned_integer(model.matched);
  out.key("matched_indirect").unsigned_integer(model.matched_indirect);
  out.key("missing").begin_array();
  for (const EdgeDiff& diff : model.missing) write_json(out, diff);
  out.end_array();
  out.key("unobserved").begin_array();
  for (const EdgeDiff& diff : model.unobserved) write_json(out, diff);
  out.end_array();
  out.key("precision");
  ratio(model.precision);
  out.key("recall");
  ratio(model.recall);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const ObservedComparison& comparison) {
  out.begin_object();
  out.key("models").begin_array();
  for (const ModelComparison& model : comparison.models) write_json(out, model);
  out.end_array();
  out.key("matched").unsigned_integer(comparison.matched);
  out.key("matched_indirect").unsigned_integer(comparison.matched_indirect);
  out.key("missing").unsigned_integer(comparison.missing);
  out.key("unobserved").unsigned_integer(comparison.unobserved);
  out.key("outside_project").unsigned_integer(comparison.outside_project);
  out.end_object();
}

}  // namespace nuv_lineage::observed

namespace nuv_lineage::graph {

observed::ObservedComparison ColumnGraph::compare_observed(
    const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed) const {
  using nuv_core::lineage::RelationName;
  using observed::Agreement;
  using observed::ModelComparison;
  std::map<RelationName, observed::EdgeSet> by_target;
  for (const auto& [source, target] : observed.column_edges) by_target[target.relation].emplace(source, target.column);

  observed::ObservedComparison comparison;
  std::set<RelationName> targets;
  for (const RelationName* target : observed.targets()) {
    targets.insert(*target);
    // A target without a node in the graph has no model to be listed under and shows only in this
    // count.
    if (node_for(*target) == nullptr) ++comparison.outside_project;
  }

  // A named set rather than a temporary: both arms of the choice below are then lvalues, and no
  // set is copied for the call.
  static const observed::EdgeSet k_nothing_observed;
  for (const auto& [id, node] : nodes_) {
    // A target whose node is a seed, source or snapshot isn't outside the project either, so it
    // adds nothing to the result.
    if (node.kind != NodeKind::Model) continue;
    ModelComparison model;
    // The targets decide this, not the column pairs: a traced model that was a target without
    // column pairs is compared with the empty set, and its direct edges all come out unobserved.
    if (!targets.contains(node.relation)) {
      model = observed::unscored(id, Agreement::NotObserved);
    } else if (!node.lineage || node.lineage->opaque) {
      model = observed::unscored(id, Agreement::OpaqueObserved);
    } else {
      auto found = by_target.find(node.relation);
      model = observed::compare_model(id, *node.lineage, found == by_target.end() ? k_nothing_observed : found->second);
    }
    // The totals are taken before the model is moved into the list; unscored models add nothing to
    // them.
    comparison.matched += model.matched;
    comparison.matched_indirect += model.matched_indirect;
    comparison.missing += model.missing.size();
    comparison.unobserved += model.unobserved.size();
    comparison.models.push_back(std::move(model));
  }
  return comparison;
}

}  // namespace nuv_lineage::graph
