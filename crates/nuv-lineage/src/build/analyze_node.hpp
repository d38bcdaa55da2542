#pragma once
// One node's work in a wave, run on a pool thread: everything it reads is shared read-only for
// the whole wave.

#include <nuv_lineage/build/build.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <unordered_map>

namespace nuv_lineage::build {

struct WaveContext {
  std::span<const project::LineageNode> nodes;
  const std::unordered_map<std::string_view, std::size_t>& by_name;  // views into the nodes' names
  const KnownColumns& known;                                          // as at the start of the wave
  std::string_view analyzer_version;
  const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer;
  const cache::LineageCache& cache;
};

struct AnalyzedNode {
  graph::NodeLineage lineage;
  bool from_cache = false;
};

// The node's lineage (analysed, or from the cache under its key), or AnalyzerFailed. Never
// throws: an exception from the analyzer or the cache becomes AnalyzerFailed for the node.
[[nodiscard]] std::expected<AnalyzedNode, BuildError> analyze_node(const WaveContext& context, std::size_t node) noexcept;

}  // namespace nuv_lineage::build
