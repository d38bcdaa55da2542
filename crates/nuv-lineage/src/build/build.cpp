// The lineage build as named steps: index the nodes (and decide who builds each relation), order
// them into waves, then analyse wave by wave and fold each wave's results in its own order.

#include <nuv_lineage/build/build.hpp>

#include "build/analyze_node.hpp"

#include <nuv_core/graph/layers.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <utility>

namespace nuv_lineage::build {
namespace {

using nuv_core::lineage::RelationName;
using project::LineageNode;

struct RelationLess {
  bool operator()(const RelationName* left, const RelationName* right) const { return *left < *right; }
};

struct Indexes {
  std::unordered_map<std::string_view, std::size_t> by_name;        // views into the nodes' names
  std::map<const RelationName*, std::size_t, RelationLess> owners;  // the node that builds each relation
};

bool builds_relation(graph::NodeKind kind) { return kind != graph::NodeKind::Source; }

// Names must be unique, and so must the relations of models, seeds and snapshots. A source
// declared over a relation that a building node (or an earlier source) names stays a node, but
// the relation is that other node's: dbt projects routinely declare sources over seeded tables.
std::expected<Indexes, BuildError> index_nodes(std::span<const LineageNode> nodes) {
  Indexes indexes;
  indexes.by_name.reserve(nodes.size());
  for (std::size_t index = 0; index < nodes.size(); ++index) {
    const LineageNode& node = nodes[index];
    if (!indexes.by_name.emplace(node.name, index).second) return std::unexpected(BuildError{DuplicateNode{node.name}});
    auto [owner, inserted] = indexes.owners.emplace(&node.relation, index);
    if (inserted || !builds_relation(node.kind)) continue;
    const LineageNode& earlier = nodes[owner->second];
    if (builds_relation(earlier.kind)) {
      return std::unexpected(BuildError{DuplicateRelation{earlier.name, node.name, node.relation}});
    }
    owner->second = index;
  }
  return indexes;
}

struct Waves {
  std::vector<std::vector<std::size_t>> waves;  // node indexes, each wave in name order
  std::set<std::string> unmatched_parents;
};

std::expected<Waves, BuildError> order_waves(std::span<const LineageNode> nodes, const Indexes& indexes) {
  std::vector<std::size_t> by_name_order(nodes.size());
  std::iota(by_name_order.begin(), by_name_order.end(), std::size_t{0});
  std::sort(by_name_order.begin(), by_name_order.end(),
            [&](std::size_t left, std::size_t right) { return nodes[left].name < nodes[right].name; });
  std::vector<std::size_t> position(nodes.size());
  std::vector<std::string_view> names;
  names.reserve(nodes.size());
  for (std::size_t rank = 0; rank < by_name_order.size(); ++rank) {
    position[by_name_order[rank]] = rank;
    names.push_back(nodes[by_name_order[rank]].name);
  }

  Waves result;
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  for (std::size_t rank = 0; rank < by_name_order.size(); ++rank) {
    const LineageNode& node = nodes[by_name_order[rank]];
    for (const std::string& parent : node.parents) {
      if (parent == node.name) continue;
      auto found = indexes.by_name.find(parent);
      if (found == indexes.by_name.end()) {
        result.unmatched_parents.insert(parent);
      } else {
        edges.emplace_back(position[found->second], rank);
      }
    }
  }
  auto layered = nuv_core::graph::layers_by_index(names, edges);
  if (!layered) return std::unexpected(BuildError{DependencyCycle{std::move(layered.error())}});
  for (const nuv_core::graph::IndexLayer& entry : *layered) {
    if (entry.layer == result.waves.size()) result.waves.emplace_back();
    result.waves.back().push_back(by_name_order[entry.node]);
  }
  return result;
}

// A node's columns as known before any analysis. Declared columns of a model or snapshot may be
// only some of its relation's until its SQL is traced (and a model without SQL never is); a
// source's or seed's declarations, and a catalog's columns, are taken as all of them.
nuv_sdk::contracts::sql_lineage::RelationColumns starting_columns(const LineageNode& node) {
  const bool may_be_partial =
      node.columns_declared && (node.kind == graph::NodeKind::Model || node.kind == graph::NodeKind::Snapshot);
  return {*node.columns, may_be_partial ? std::optional<RelationName>(node.relation) : std::nullopt};
}

class WaveRunner {
 public:
  WaveRunner(std::span<const LineageNode> nodes, const Indexes& indexes,
             const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer, const cache::LineageCache& cache)
      : owns_relation_(nodes.size(), false), version_(analyzer.analyzer_version()),
        context_{nodes, indexes.by_name, known_, version_, analyzer, cache} {
    for (const auto& [relation, node] : indexes.owners) {
      owns_relation_[node] = true;
      if (nodes[node].columns) known_.emplace(*relation, starting_columns(nodes[node]));
    }
  }

  // Analyses the wave on the pool, then folds it in the wave's order; the first error ends it.
  std::expected<void, BuildError> run(const std::vector<std::size_t>& wave, LineageBuild& build, graph::ColumnGraph::Nodes& results) {
    std::vector<std::optional<std::expected<AnalyzedNode, BuildError>>> analysed(wave.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, wave.size()), [&](const tbb::blocked_range<std::size_t>& range) {
      for (std::size_t slot = range.begin(); slot != range.end(); ++slot) analysed[slot] = analyze_node(context_, wave[slot]);
    });
    for (std::size_t slot = 0; slot < wave.size(); ++slot) {
      std::expected<AnalyzedNode, BuildError>& outcome = *analysed[slot];
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      graph::NodeLineage& lineage = outcome->lineage;
      if (lineage.lineage) ++(outcome->from_cache ? build.cached : build.analyzed);
      if (graph::is_opaque(lineage)) ++build.opaque;
      if (!lineage.columns.empty() && owns_relation_[wave[slot]]) {
        known_.insert_or_assign(lineage.relation,
                                nuv_sdk::contracts::sql_lineage::RelationColumns{lineage.columns, lineage.columns_declared_by});
      }
      std::string name = lineage.name;
      results.emplace(std::move(name), std::move(lineage));
    }
    return {};
  }

 private:
  std::vector<bool> owns_relation_;  // by node index: the relation's known columns are this node's
  KnownColumns known_;
  std::string version_;
  WaveContext context_;
};

graph::ColumnGraph::ByRelation owners_by_relation(std::span<const LineageNode> nodes, const Indexes& indexes) {
  graph::ColumnGraph::ByRelation owners;
  for (const auto& [relation, node] : indexes.owners) owners.emplace_hint(owners.end(), *relation, nodes[node].name);
  return owners;
}

}  // namespace

std::expected<LineageBuild, BuildError> build(std::span<const LineageNode> nodes,
                                              const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer,
                                              const cache::LineageCache& cache, const graph::ColumnGraph* earlier) {
  std::expected<Indexes, BuildError> indexes = index_nodes(nodes);
  if (!indexes) return std::unexpected(std::move(indexes.error()));
  std::expected<Waves, BuildError> waves = order_waves(nodes, *indexes);
  if (!waves) return std::unexpected(std::move(waves.error()));

  WaveRunner runner(nodes, *indexes, analyzer, cache);
  LineageBuild result{graph::ColumnGraph::from_nodes({}), 0, 0, 0, waves->waves.size(), std::move(waves->unmatched_parents)};
  graph::ColumnGraph::Nodes results;
  for (const std::vector<std::size_t>& wave : waves->waves) {
    std::expected<void, BuildError> folded = runner.run(wave, result, results);
    if (!folded) return std::unexpected(std::move(folded.error()));
  }
  graph::ColumnGraph::ByRelation owners = owners_by_relation(nodes, *indexes);
  result.graph = earlier != nullptr ? graph::ColumnGraph::from_nodes(std::move(results), std::move(owners), *earlier)
                                    : graph::ColumnGraph::from_nodes(std::move(results), std::move(owners));
  return result;
}

}  // namespace nuv_lineage::build
