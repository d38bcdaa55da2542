// The impact walk: changes are taken from a queue, breadth first; each reader of the changed
// relation either passes the change on through the columns it feeds, or, when its use of the
// relation can't be traced, as a change of all its rows. Every distinct change is walked once,
// so the walk ends on any graph, a node reading its own relation included.

#include <nuv_lineage/graph/column_graph.hpp>

#include <algorithm>
#include <deque>

namespace nuv_lineage::graph {
namespace {

using diff::Change;
using diff::ColumnChange;
using diff::ColumnChangeKind;
using diff::RowsChange;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::DirectKind;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

class Walk {
 public:
  Walk(const ColumnGraph& graph, std::span<const Change> changes) : graph_(graph), queue_(changes.begin(), changes.end()) {}

  Impact run() {
    while (!queue_.empty()) {
      Change change = std::move(queue_.front());
      queue_.pop_front();
      if (!walked_.insert(change).second) continue;
      walk(change);
    }
    collect_pruned();
    return std::move(result_);
  }

 private:
  void walk(const Change& change) {
    const ColumnChange* column = std::get_if<ColumnChange>(&change);
    const RelationName& relation = column ? column->column.relation : std::get<RowsChange>(change).relation;
    std::set<std::string>& changed_columns = changed_[relation];
    if (column) changed_columns.insert(column->column.column);
    auto readers = graph_.readers().find(relation);
    if (readers == graph_.readers().end()) return;
    for (const std::string& reader : readers->second) {
      const NodeLineage* node = graph_.node(reader);
      if (node == nullptr) continue;
      reach(reader, *node, relation, column);
    }
  }

  void reach(const std::string& id, const NodeLineage& node, const RelationName& relation, const ColumnChange* column) {
    // A node that depends on the relation only through a declared parent can't say which of its
    // columns it takes from there.
    if (is_opaque(node) || (node.lineage && !node.lineage->relations_read.contains(relation))) {
      record(id, OpaqueReason{relation});
      mark_rows_changed(id, node);
      return;
    }
    if (column == nullptr) {
      record(id, RowsReason{relation});
      mark_rows_changed(id, node);
      return;
    }
    if (!node.lineage) return;
    if (column->kind == ColumnChangeKind::Added) {
      column_added(id, node, *node.lineage, column->column);
    } else {
      column_changed(id, node, *column);
    }
  }

  void column_added(const std::string& id, const NodeLineage& node, const QueryLineage& lineage, const ColumnRef& added) {
    const RelationName& relation = added.relation;
    if (lineage.wildcard_relations.contains(relation)) {
      record(id, WildcardReason{added});
      const bool shapes_rows = std::any_of(lineage.row_inputs.begin(), lineage.row_inputs.end(),
                                           [&](const auto& input) { return input.first.relation == relation; });
      if (shapes_rows) mark_rows_changed(id, node);
      if (result_.nodes[id].changed_columns.insert(added.column).second) {
        queue_.push_back(ColumnChange{ColumnRef{node.relation, added.column}, ColumnChangeKind::Added});
      }
    }
    auto captures = [&](const ColumnRef& read) { return read.column == added.column && read.relation != relation; };
    bool captured = std::any_of(lineage.row_inputs.begin(), lineage.row_inputs.end(),
                                [&](const auto& input) { return captures(input.first); });
    for (auto output = lineage.outputs.begin(); !captured && output != lineage.outputs.end(); ++output) {
      captured = std::any_of(output->inputs.begin(), output->inputs.end(), [&](const auto& input) { return captures(input.first); });
    }
    if (captured) {
      record(id, NameCaptureReason{added});
      mark_rows_changed(id, node);
    }
  }

  void column_changed(const std::string& id, const NodeLineage& node, const ColumnChange& change) {
    const std::set<ColumnUse>& uses = graph_.uses_of(change.column);
    // The reader's uses are a contiguous run: its id with no output column and the least kind
    // sorts before all of them.
    for (auto use = uses.lower_bound(ColumnUse{id, std::nullopt, DirectKind::Identity}); use != uses.end() && use->node == id;
         ++use) {
      record(id, ColumnReason{change.column, change.kind, use->column, use->kind});
      if (!use->column) {
        mark_rows_changed(id, node);
      } else if (result_.nodes[id].changed_columns.insert(*use->column).second) {
        queue_.push_back(ColumnChange{ColumnRef{node.relation, *use->column}, ColumnChangeKind::Modified});
      }
    }
  }

  void record(const std::string& id, ImpactReason reason) { result_.nodes[id].reasons.insert(std::move(reason)); }

  void mark_rows_changed(const std::string& id, const NodeLineage& node) {
    NodeImpact& impact = result_.nodes[id];
    if (impact.rows_changed) return;
    impact.rows_changed = true;
    queue_.push_back(RowsChange{node.relation});
  }

  void collect_pruned() {
    for (const auto& [relation, columns] : changed_) {
      auto readers = graph_.readers().find(relation);
      if (readers == graph_.readers().end()) continue;
      for (const std::string& reader : readers->second) {
        if (!result_.nodes.contains(reader)) result_.pruned.insert(Pruned{reader, relation, columns});
      }
    }
  }

  const ColumnGraph& graph_;
  std::deque<Change> queue_;
  std::set<Change> walked_;
  std::map<RelationName, std::set<std::string>> changed_;
  Impact result_;
};

}  // namespace

Impact ColumnGraph::impact(std::span<const Change> changes) const { return Walk(*this, changes).run(); }

}  // namespace nuv_lineage::graph
