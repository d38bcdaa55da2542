#pragma once
// The project's column lineage: every node's lineage with three indexes over it (who builds a
// relation, who reads a column and how, who reads a relation). Built once, never changed, and
// read without locks from any number of threads. Every collection is ordered, so everything
// derived from a graph is the same for the same nodes.

#include <nuv_lineage/diff/change.hpp>
#include <nuv_lineage/graph/impact.hpp>
#include <nuv_lineage/graph/node_lineage.hpp>

#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/lineage/edge_kind.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <nuv_sdk/contracts/observed_lineage.hpp>

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_lineage::observed {
struct ObservedComparison;
}

namespace nuv_lineage::exports {
struct GraphDocument;
struct GraphFocus;
}

namespace nuv_lineage::graph {

struct StitchedGraph;

// One use of an input column: the reading node, the output column it feeds (absent for a row
// input, which touches all the node's rows; absent sorts first) and how.
struct ColumnUse {
  std::string node;
  std::optional<std::string> column;
  nuv_core::lineage::EdgeKind kind;
  friend bool operator==(const ColumnUse&, const ColumnUse&) = default;
  friend std::strong_ordering operator<=>(const ColumnUse&, const ColumnUse&) = default;
};

class ColumnGraph {
 public:
  using Nodes = std::map<std::string, NodeLineage, std::less<>>;
  using ByRelation = std::map<nuv_core::lineage::RelationName, std::string>;
  // The uses of one relation's columns, by column name.
  using RelationUses = std::map<std::string, std::set<ColumnUse>, std::less<>>;
  // By the relation read. A relation's uses are one value that a graph made after this one of
  // mostly the same nodes shares while no node reading that relation has changed.
  using Uses = std::map<nuv_core::lineage::RelationName, std::shared_ptr<const RelationUses>>;
  using Readers = std::map<nuv_core::lineage::RelationName, std::set<std::string>>;

  // Indexes the nodes, each stored under its own name. Of several nodes on one relation, a
  // model, seed or snapshot is preferred to a source, and among equals the id sorting last.
  [[nodiscard]] static ColumnGraph from_nodes(Nodes nodes);
  // The same with the builder of every relation already decided (the build decides it in the
  // project's order); `owners` names a node of `nodes` for every relation they build.
  [[nodiscard]] static ColumnGraph from_nodes(Nodes nodes, ByRelation owners);
  // The same graph, made after `earlier`, a graph of mostly the same nodes (the last load's): the
  // indexes of what the nodes both hold with the same lineage (`same_lineage`) read are taken from
  // it, and only what the other nodes read, or read there, is indexed again.
  [[nodiscard]] static ColumnGraph from_nodes(Nodes nodes, ByRelation owners, const ColumnGraph& earlier);

  // Exact lookups; null when the graph has no such node.
  [[nodiscard]] const NodeLineage* node(std::string_view id) const;
  [[nodiscard]] const NodeLineage* node_for(const nuv_core::lineage::RelationName& relation) const;
  // The uses of a column in ColumnUse order; empty when nothing reads it.
  [[nodiscard]] const std::set<ColumnUse>& uses_of(const nuv_core::lineage::ColumnRef& column) const;

  // The columns the node reads from an upstream lineage node that the upstream lacks (letter
  // case aside), with the upstream's outputs that now carry such a column under another name.
  // Sorted by upstream, column, renames; empty for an unknown node or one without lineage.
  [[nodiscard]] std::vector<nuv_core::failure::MissingColumn> missing_columns(std::string_view id) const;

  // Which nodes the changes reach downstream, breadth first, and why; and the readers of changed
  // relations that no change reached. Duplicate changes are walked once.
  [[nodiscard]] Impact impact(std::span<const diff::Change> changes) const;

  // A new graph in which every opaque node that the observations cover (by a relation pair into
  // its relation) carries lineage made from them: direct inputs as transformations, row inputs as
  // filters, flagged opaque unless `trusted`. Every other node is kept as it is. Defined in
  // observed/stitch.cpp.
  [[nodiscard]] StitchedGraph with_observed(const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed,
                                            bool trusted) const;
  // The nodes `with_observed` would fill in from `observed`, as its `stitched` lists them, without
  // making the graph. Defined in observed/stitch.cpp.
  [[nodiscard]] std::vector<std::string> stitched_by(
      const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed) const;

  // How every model's static lineage compares with the observed column edges into its relation
  // (nuv_lineage/observed/comparison.hpp).
  [[nodiscard]] observed::ObservedComparison compare_observed(
      const nuv_sdk::contracts::observed_lineage::ObservedLineage& observed) const;

  // The graph as a document, whole or focused (nuv_lineage/exports/graph_document.hpp). `name_of`
  // is called once per included node, in id order, on the calling thread.
  [[nodiscard]] exports::GraphDocument document(const std::function<std::string(std::string_view)>& name_of,
                                                const exports::GraphFocus& focus) const;
  // The whole document, as `document` with no focus makes it, given `earlier_document`, the
  // whole document of `earlier` (a graph of mostly the same nodes; node links aside): the column
  // edges into nodes whose lineage (`same_lineage`) and whose inputs' builders are as they were
  // there are copied from it, and only those into the other nodes are found and sorted again.
  [[nodiscard]] exports::GraphDocument document_after(const ColumnGraph& earlier,
                                                      const exports::GraphDocument& earlier_document,
                                                      const std::function<std::string(std::string_view)>& name_of) const;

  [[nodiscard]] const Nodes& nodes() const { return nodes_; }
  [[nodiscard]] const ByRelation& by_relation() const { return by_relation_; }
  [[nodiscard]] const Uses& uses() const;
  [[nodiscard]] const Readers& readers() const;

  // The nodes, builders and indexes compared by value.
  friend bool operator==(const ColumnGraph& left, const ColumnGraph& right);

 private:
  ColumnGraph() = default;
  void index_reads();
  void index_reads_after(const ColumnGraph& earlier);

  Nodes nodes_;
  ByRelation by_relation_;
  // Shared, whole or by relation, with graphs made before or after this one; null only in a graph
  // moved from, which answers as an empty one.
  std::shared_ptr<const Uses> uses_;
  std::shared_ptr<const Readers> readers_;
};

// The result of `with_observed`.
struct StitchedGraph {
  ColumnGraph graph;
  std::vector<std::string> stitched;  // ids of the nodes that received observed lineage, in id order
  bool trusted = false;
};

}  // namespace nuv_lineage::graph
