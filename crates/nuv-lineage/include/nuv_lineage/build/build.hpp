#pragma once
// The project's column graph from its lineage nodes: the nodes are ordered into dependency waves,
// every node with compiled SQL is analysed (or taken from the cache) on the process-wide thread
// pool one wave at a time, and each wave's output columns are the known schemas of the waves
// after it. Results are folded in each wave's own order, so the graph never depends on which
// thread finished first.

#include <nuv_lineage/cache/lineage_cache.hpp>
#include <nuv_lineage/graph/column_graph.hpp>
#include <nuv_lineage/project/lineage_node.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>
#include <nuv_sdk/error.hpp>

#include <nuv_core/graph/cycle.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_lineage::build {

// Declaration order is the order of the variant below.
enum class BuildErrorKind : std::uint8_t { DuplicateNode, DuplicateRelation, DependencyCycle, AnalyzerFailed };

struct DuplicateNode {
  std::string name;
};
// Two models, seeds or snapshots build one relation (a source over a built relation is no
// conflict).
struct DuplicateRelation {
  std::string earlier;  // the node listed first
  std::string later;
  nuv_core::lineage::RelationName relation;
};
struct DependencyCycle {
  nuv_core::graph::Cycle cycle;
};
// The analyzer reported an error for the node's SQL, or failed with an exception.
struct AnalyzerFailed {
  std::string node;
  nuv_sdk::error::ProviderError error;
};

struct BuildError {
  std::variant<DuplicateNode, DuplicateRelation, DependencyCycle, AnalyzerFailed> detail;
  [[nodiscard]] BuildErrorKind kind() const { return static_cast<BuildErrorKind>(detail.index()); }
};

// "duplicate node id `{}`"; "nodes `{}` and `{}` both build `{}`"; "dependency cycle: {}";
// "analyzer failed on `{}`: {}".
[[nodiscard]] std::string to_string(const BuildError& error);

// Compiled SQL longer than this is not handed to the analyzer: the node's lineage is opaque with
// a note that says so, and its memory stays bounded however large a generated model grows.
inline constexpr std::size_t k_max_analyzed_sql_bytes = 8u * 1024 * 1024;

struct LineageBuild {
  graph::ColumnGraph graph;
  std::uint64_t analyzed = 0;  // nodes analysed in this build
  std::uint64_t cached = 0;    // nodes whose lineage came from the cache
  std::uint64_t opaque = 0;    // opaque nodes
  std::uint64_t waves = 0;
  std::set<std::string> unmatched_parents;  // parent names that are no node of the build
};

// The columns known for each relation while a wave is analysed, with the relation whose
// declarations they rest on when they may be only some of its columns.
using KnownColumns = std::map<nuv_core::lineage::RelationName, nuv_sdk::contracts::sql_lineage::RelationColumns>;

// The schema lookup handed to the analyzer: an exact lookup (no case folding) in the known
// columns as they were when the wave started. Holds a reference to the map.
class Known final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  explicit Known(const KnownColumns& known) : known_(known) {}
  [[nodiscard]] std::optional<std::vector<std::string>> columns(
      const nuv_core::lineage::RelationName& relation) const override;
  [[nodiscard]] std::optional<nuv_sdk::contracts::sql_lineage::RelationColumns> relation_columns(
      const nuv_core::lineage::RelationName& relation) const override;

 private:
  const KnownColumns& known_;
};

// Builds the graph. The analyzer and the cache may be shared with other threads. Fails on a
// repeated node name, on two building nodes with one relation (both in input order), on a
// dependency cycle, and on the first analyzer failure in wave order; entries cached before a
// failure stay cached. With `earlier`, the graph an earlier build over the same cache made, the
// graph shares with it the indexes of what the nodes that found their lineage there read
// (`ColumnGraph::from_nodes`); it is the same graph as without.
[[nodiscard]] std::expected<LineageBuild, BuildError> build(std::span<const project::LineageNode> nodes,
                                                            const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer,
                                                            const cache::LineageCache& cache,
                                                            const graph::ColumnGraph* earlier = nullptr);

// A parent relation as it enters a cache key, with its known columns (null when none are known).
struct KeyedRelation {
  const nuv_core::lineage::RelationName* relation = nullptr;
  const nuv_sdk::contracts::sql_lineage::RelationColumns* columns = nullptr;
};

// SHA-256 (64 lowercase hex digits) over length-prefixed parts: "nuv-lineage/1", the analyzer
// version, the SQL, then per relation (sorted, distinct) its text and either its column count and
// names (followed by "<declared by>" and that relation's text when the names may be only some of
// its columns) or "<unknown>". Hashed as a stream: the SQL is never copied.
[[nodiscard]] std::string cache_key(std::string_view analyzer_version, std::string_view sql,
                                    std::span<const KeyedRelation> relations);

}  // namespace nuv_lineage::build
