#include "build/analyze_node.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace nuv_lineage::build {
namespace {

using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::QueryLineage;
using nuv_sdk::error::ProviderError;

std::vector<RelationName> parent_relations_of(const WaveContext& context, const project::LineageNode& node) {
  std::vector<RelationName> relations;
  relations.reserve(node.parents.size());
  for (const std::string& parent : node.parents) {
    auto found = context.by_name.find(parent);
    if (found != context.by_name.end()) relations.push_back(context.nodes[found->second].relation);
  }
  return relations;
}

// The parents' relations with their known columns, sorted and each once.
std::vector<KeyedRelation> keyed_relations_of(const WaveContext& context, const project::LineageNode& node) {
  std::vector<KeyedRelation> keyed;
  keyed.reserve(node.parents.size());
  for (const std::string& parent : node.parents) {
    auto found = context.by_name.find(parent);
    if (found == context.by_name.end()) continue;
    const RelationName& relation = context.nodes[found->second].relation;
    auto known = context.known.find(relation);
    keyed.push_back({&relation, known == context.known.end() ? nullptr : &known->second});
  }
  auto by_relation = [](const KeyedRelation& left, const KeyedRelation& right) { return *left.relation < *right.relation; };
  std::sort(keyed.begin(), keyed.end(), by_relation);
  keyed.erase(std::unique(keyed.begin(), keyed.end(),
                          [](const KeyedRelation& left, const KeyedRelation& right) { return *left.relation == *right.relation; }),
              keyed.end());
  return keyed;
}

// A query that reads a relation outside its keyed parents would be keyed without that
// relation's columns, so its result is not stored.
bool may_store(const QueryLineage& lineage, std::span<const KeyedRelation> keyed) {
  return std::all_of(lineage.relations_read.begin(), lineage.relations_read.end(), [&](const RelationName& read) {
    return std::binary_search(keyed.begin(), keyed.end(), KeyedRelation{&read, nullptr},
                              [](const KeyedRelation& left, const KeyedRelation& right) { return *left.relation < *right.relation; });
  });
}

// The relation whose declarations the node's columns rest on, when they may be only some of its
// columns: its own declared columns when its query can't say which columns it makes (it is
// opaque), or, for a traced node, the declarations behind a relation its `*` expanded, as the
// wave knew them.
std::optional<RelationName> columns_declared_by(const WaveContext& context, const project::LineageNode& node,
                                                const graph::NodeLineage& result) {
  if (result.columns.empty()) return std::nullopt;
  if (graph::is_opaque(result)) {
    if (node.columns_declared) return node.relation;
    return std::nullopt;
  }
  if (!result.lineage) return std::nullopt;
  for (const RelationName& expanded : result.lineage->wildcard_relations) {
    auto known = context.known.find(expanded);
    if (known != context.known.end() && known->second.declared_by) return known->second.declared_by;
  }
  return std::nullopt;
}

std::expected<AnalyzedNode, BuildError> analyze(const WaveContext& context, const project::LineageNode& node) {
  graph::NodeLineage result{node.name, node.relation, {}, parent_relations_of(context, node), nullptr, std::nullopt,
                            node.kind};
  std::vector<std::string> fallback_columns = node.columns.value_or(std::vector<std::string>{});
  if (!node.sql) {
    result.columns = std::move(fallback_columns);
    result.columns_declared_by = columns_declared_by(context, node, result);
    return AnalyzedNode{std::move(result), false};
  }
  if (node.sql->size() > k_max_analyzed_sql_bytes) {
    result.columns = std::move(fallback_columns);
    result.lineage = std::make_shared<const QueryLineage>(QueryLineage::opaque_result(
        {}, "the compiled SQL is " + std::to_string(node.sql->size()) + " bytes, over the " +
                std::to_string(k_max_analyzed_sql_bytes) + " bytes the analyzer reads"));
    result.columns_declared_by = columns_declared_by(context, node, result);
    return AnalyzedNode{std::move(result), false};
  }
  const std::vector<KeyedRelation> keyed = keyed_relations_of(context, node);
  std::string key = cache_key(context.analyzer_version, *node.sql, keyed);
  bool from_cache = true;
  // A share of what the cache holds, or of the new analysis, which the cache then holds too.
  std::shared_ptr<const QueryLineage> lineage = context.cache.get(key);
  if (!lineage) {
    from_cache = false;
    std::expected<QueryLineage, ProviderError> analysed = context.analyzer.analyze(*node.sql, Known(context.known));
    if (!analysed) return std::unexpected(BuildError{AnalyzerFailed{node.name, std::move(analysed.error())}});
    lineage = std::make_shared<const QueryLineage>(std::move(*analysed));
    if (may_store(*lineage, keyed)) context.cache.put(key, lineage);
  }
  if (lineage->opaque) {
    result.columns = std::move(fallback_columns);
  } else {
    result.columns.reserve(lineage->outputs.size());
    for (const auto& output : lineage->outputs) result.columns.push_back(output.name);
  }
  result.lineage = std::move(lineage);
  result.cache_key = std::move(key);
  result.columns_declared_by = columns_declared_by(context, node, result);
  return AnalyzedNode{std::move(result), from_cache};
}

}  // namespace

std::expected<AnalyzedNode, BuildError> analyze_node(const WaveContext& context, std::size_t node) noexcept {
  const project::LineageNode& lineage_node = context.nodes[node];
  // Nothing thrown on a pool thread may end the process: it fails this node's analysis instead.
  try {
    return analyze(context, lineage_node);
  } catch (const std::exception& thrown) {
    return std::unexpected(BuildError{AnalyzerFailed{lineage_node.name, ProviderError::failed(thrown.what())}});
  } catch (...) {
    return std::unexpected(BuildError{AnalyzerFailed{lineage_node.name, ProviderError::failed("unknown exception")}});
  }
}

}  // namespace nuv_lineage::build
