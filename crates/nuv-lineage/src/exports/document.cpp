// The graph document of a column graph: node edges and column edges over the whole graph, the
// nodes a focus reaches by breadth-first walks over endpoint indexes, and layers counted with an
// explicit stack so that deep chains can't exhaust the call stack. A whole document made after an
// earlier one takes that one's column edges into the nodes that are as they were.

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_lineage/graph/column_graph.hpp>

#include "graph/builder_memo.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace nuv_lineage::graph {
namespace {

using exports::ColumnEdge;
using exports::EdgeSource;
using exports::Endpoint;
using exports::NodeEdge;
using nuv_core::lineage::RelationName;

// The id of the node that builds the relation, when that node is in the graph.
const std::string* builder_of(BuilderMemo& builders, const RelationName& relation) {
  const NodeLineage* owner = builders.node_for(relation);
  return owner == nullptr ? nullptr : &owner->name;
}

std::vector<NodeEdge> node_edges_of(const ColumnGraph& graph, BuilderMemo& builders) {
  std::map<std::pair<std::string_view, std::string_view>, EdgeSource> edges;
  for (const auto& [id, node] : graph.nodes()) {
    auto add = [&](const RelationName& relation, EdgeSource via) {
      const std::string* upstream = builder_of(builders, relation);
      if (upstream == nullptr || *upstream == id) return;
      auto [at, inserted] = edges.try_emplace({*upstream, id}, via);
      if (!inserted && via == EdgeSource::Sql) at->second = EdgeSource::Sql;
    };
    if (node.lineage) {
      for (const RelationName& relation : node.lineage->relations_read) add(relation, EdgeSource::Sql);
    }
    for (const RelationName& relation : node.parent_relations) add(relation, EdgeSource::Declared);
  }
  std::vector<NodeEdge> list;
  list.reserve(edges.size());
  for (const auto& [pair, via] : edges) list.push_back({std::string(pair.first), std::string(pair.second), via});
  return list;
}

// The column edges into the nodes `into` marks (by place in the graph's id order; every node when
// null), in document order, without repeats. They are sorted as places in the graph's id order
// and pointers to the column names the graph holds, which compare as the texts would (the graph
// keeps every node under its own id), and made into texts once sorted.
std::vector<ColumnEdge> column_edges_of(const ColumnGraph& graph, BuilderMemo& builders, const std::vector<bool>* into) {
  std::vector<const std::string*> ids;
  std::unordered_map<const NodeLineage*, std::uint32_t> place;
  ids.reserve(graph.nodes().size());
  place.reserve(graph.nodes().size());
  for (const auto& [id, node] : graph.nodes()) {
    place.emplace(&node, static_cast<std::uint32_t>(ids.size()));
    ids.push_back(&id);
  }
  struct Found {
    std::uint32_t from;
    const std::string* from_column;
    std::uint32_t to;
    const std::string* to_column;  // null for a row input
    nuv_core::lineage::EdgeKind kind;
  };
  std::vector<Found> found;
  std::uint32_t at = 0;
  for (const auto& [id, node] : graph.nodes()) {
    const std::uint32_t to = at++;
    if (!node.lineage || (into != nullptr && !(*into)[to])) continue;
    for (const auto& output : node.lineage->outputs) {
      for (const auto& [input, kind] : output.inputs) {
        if (const NodeLineage* upstream = builders.node_for(input.relation)) {
          found.push_back({place.at(upstream), &input.column, to, &output.name, kind});
        }
      }
    }
    for (const auto& [input, kind] : node.lineage->row_inputs) {
      if (const NodeLineage* upstream = builders.node_for(input.relation)) {
        found.push_back({place.at(upstream), &input.column, to, nullptr, kind});
      }
    }
  }
  const auto order = [](const Found& left, const Found& right) {
    if (left.from != right.from) return left.from <=> right.from;
    if (const auto by = *left.from_column <=> *right.from_column; by != 0) return by;
    if (left.to != right.to) return left.to <=> right.to;
    if (left.to_column != right.to_column) {
      if (left.to_column == nullptr || right.to_column == nullptr) return (left.to_column != nullptr) <=> (right.to_column != nullptr);
      if (const auto by = *left.to_column <=> *right.to_column; by != 0) return by;
    }
    return left.kind <=> right.kind;
  };
  std::sort(found.begin(), found.end(), [&](const Found& left, const Found& right) { return order(left, right) < 0; });
  std::vector<ColumnEdge> edges;
  edges.reserve(found.size());
  for (std::size_t index = 0; index < found.size(); ++index) {
    if (index > 0 && order(found[index - 1], found[index]) == 0) continue;
    const Found& edge = found[index];
    edges.push_back({{*ids[edge.from], *edge.from_column},
                     {*ids[edge.to], edge.to_column != nullptr ? std::optional<std::string>(*edge.to_column) : std::nullopt},
                     edge.kind});
  }
  return edges;
}

// An endpoint seen by the walk, pointing into the focus or the edge lists.
struct EndpointView {
  std::string_view node;
  std::optional<std::string_view> column;
  friend std::strong_ordering operator<=>(const EndpointView&, const EndpointView&) = default;
  friend bool operator==(const EndpointView&, const EndpointView&) = default;
};

EndpointView view_of(const Endpoint& endpoint) {
  return {endpoint.node, endpoint.column ? std::optional<std::string_view>(*endpoint.column) : std::nullopt};
}

// The neighbours of endpoints in one direction: over node edges for a node, over column edges for
// a column (those whose end on this side has that column or none).
class Neighbours {
 public:
  Neighbours(const std::vector<NodeEdge>& node_edges, const std::vector<ColumnEdge>& column_edges, bool downstream) {
    for (const NodeEdge& edge : node_edges) {
      by_node_[downstream ? edge.from : edge.to].push_back({downstream ? edge.to : edge.from, std::nullopt});
    }
    for (const ColumnEdge& edge : column_edges) {
      const Endpoint& near = downstream ? edge.from : edge.to;
      const EndpointView far = view_of(downstream ? edge.to : edge.from);
      if (near.column) {
        by_column_[{near.node, *near.column}].push_back(far);
      } else {
        any_column_[near.node].push_back(far);
      }
    }
  }

  template <class Visit>
  void each(const EndpointView& endpoint, Visit&& visit) const {
    if (!endpoint.column) {
      if (auto found = by_node_.find(endpoint.node); found != by_node_.end()) {
        for (const EndpointView& next : found->second) visit(next);
      }
      return;
    }
    // Edges in document order among those of either index; the result is a set, so the order of
    // visits within one endpoint doesn't change it.
    if (auto found = any_column_.find(endpoint.node); found != any_column_.end()) {
      for (const EndpointView& next : found->second) visit(next);
    }
    if (auto found = by_column_.find({endpoint.node, *endpoint.column}); found != by_column_.end()) {
      for (const EndpointView& next : found->second) visit(next);
    }
  }

 private:
  std::unordered_map<std::string_view, std::vector<EndpointView>> by_node_;
  std::map<std::pair<std::string_view, std::string_view>, std::vector<EndpointView>> by_column_;
  std::unordered_map<std::string_view, std::vector<EndpointView>> any_column_;
};

void walk(const Neighbours& neighbours, const exports::GraphFocus& focus, std::optional<std::uint64_t> limit,
          std::set<std::string, std::less<>>& included) {
  std::set<EndpointView> visited;
  std::deque<std::pair<EndpointView, std::uint64_t>> queue;
  for (const Endpoint& start : focus.focus) queue.emplace_back(view_of(start), 0);
  while (!queue.empty()) {
    const auto [endpoint, depth] = queue.front();
    queue.pop_front();
    if (!visited.insert(endpoint).second) continue;
    if (limit && depth >= *limit) continue;
    neighbours.each(endpoint, [&](const EndpointView& next) {
      if (!included.contains(next.node)) included.emplace(next.node);
      if (!visited.contains(next)) queue.emplace_back(next, depth + 1);
    });
  }
}

// Layer of every node: the longest chain of edges reaching it, a node on the current path
// counting 0 (so a cycle ends the chain). Node indexes are positions in the graph's id order.
std::vector<std::uint64_t> layers(const ColumnGraph& graph, const std::vector<NodeEdge>& edges) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(graph.nodes().size());
  for (const auto& [id, node] : graph.nodes()) index.emplace(id, index.size());
  std::vector<std::vector<std::size_t>> parents(index.size());
  for (const NodeEdge& edge : edges) {
    auto from = index.find(edge.from);
    auto to = index.find(edge.to);
    if (from != index.end() && to != index.end()) parents[to->second].push_back(from->second);
  }
  std::vector<std::optional<std::uint64_t>> memo(index.size());
  std::vector<bool> on_path(index.size(), false);
  struct Frame {
    std::size_t node;
    std::size_t next_parent = 0;
    std::uint64_t best = 0;
  };
  std::vector<Frame> stack;
  for (std::size_t root = 0; root < index.size(); ++root) {
    if (memo[root]) continue;
    stack.push_back({root});
    on_path[root] = true;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::vector<std::size_t>& own = parents[frame.node];
      if (frame.next_parent < own.size()) {
        const std::size_t parent = own[frame.next_parent++];
        if (memo[parent]) {
          frame.best = std::max(frame.best, *memo[parent] + 1);
        } else if (on_path[parent]) {
          frame.best = std::max<std::uint64_t>(frame.best, 1);
        } else {
          stack.push_back({parent});
          on_path[parent] = true;
        }
        continue;
      }
      const std::uint64_t value = frame.best;
      memo[frame.node] = value;
      on_path[frame.node] = false;
      stack.pop_back();
      if (!stack.empty()) stack.back().best = std::max(stack.back().best, value + 1);
    }
  }
  std::vector<std::uint64_t> values(index.size());
  for (std::size_t node = 0; node < index.size(); ++node) values[node] = memo[node].value_or(0);
  return values;
}

// Whether the node's lineage reads a column of one of the relations.
bool reads_any(const NodeLineage& node, const std::set<RelationName>& relations) {
  if (!node.lineage) return false;
  for (const auto& output : node.lineage->outputs) {
    for (const auto& [input, kind] : output.inputs) {
      if (relations.contains(input.relation)) return true;
    }
  }
  return std::any_of(node.lineage->row_inputs.begin(), node.lineage->row_inputs.end(),
                     [&](const auto& input) { return relations.contains(input.first.relation); });
}

// The relations whose builder in one graph is not the one in the other (or is none there).
std::set<RelationName> builders_changed(const ColumnGraph::ByRelation& one, const ColumnGraph::ByRelation& other) {
  std::set<RelationName> changed;
  auto here = one.begin();
  auto there = other.begin();
  while (here != one.end() || there != other.end()) {
    if (there == other.end() || (here != one.end() && here->first < there->first)) {
      changed.insert(changed.end(), (here++)->first);
    } else if (here == one.end() || there->first < here->first) {
      changed.insert(changed.end(), (there++)->first);
    } else {
      if (here->second != there->second) changed.insert(changed.end(), here->first);
      ++here;
      ++there;
    }
  }
  return changed;
}

// The document of the graph with these edges: every node (or those `included` names), each with
// its layer.
exports::GraphDocument document_of(const ColumnGraph& graph, const std::function<std::string(std::string_view)>& name_of,
                                   std::vector<NodeEdge> node_edges, std::vector<ColumnEdge> column_edges,
                                   const std::set<std::string, std::less<>>* included) {
  exports::GraphDocument document;
  const std::vector<std::uint64_t> layer = layers(graph, node_edges);
  std::size_t position = 0;
  for (const auto& [id, node] : graph.nodes()) {
    const std::size_t at = position++;
    if (included != nullptr && !included->contains(id)) continue;
    exports::GraphNode shown;
    shown.id = node.name;
    shown.name = name_of(id);
    shown.kind = node.kind;
    shown.relation = nuv_core::lineage::to_string(node.relation);
    shown.columns = node.columns;
    if (node.lineage) {
      shown.confidence = node.lineage->confidence;
      shown.diagnostics = node.lineage->diagnostics;
    }
    shown.opaque = is_opaque(node);
    shown.layer = layer[at];
    document.nodes.push_back(std::move(shown));
  }
  document.node_edges = std::move(node_edges);
  document.column_edges = std::move(column_edges);
  return document;
}

}  // namespace

exports::GraphDocument ColumnGraph::document(const std::function<std::string(std::string_view)>& name_of,
                                             const exports::GraphFocus& focus) const {
  BuilderMemo builders(*this);
  std::vector<NodeEdge> node_edges = node_edges_of(*this, builders);
  std::vector<ColumnEdge> column_edges = column_edges_of(*this, builders, nullptr);

  const bool whole = focus.focus.empty();
  std::set<std::string, std::less<>> included;
  if (!whole) {
    for (const Endpoint& start : focus.focus) included.insert(start.node);
    walk(Neighbours(node_edges, column_edges, true), focus, focus.downstream, included);
    walk(Neighbours(node_edges, column_edges, false), focus, focus.upstream, included);
    auto outside = [&](const std::string& from, const std::string& to) {
      return !included.contains(from) || !included.contains(to);
    };
    std::erase_if(node_edges, [&](const NodeEdge& edge) { return outside(edge.from, edge.to); });
    std::erase_if(column_edges, [&](const ColumnEdge& edge) { return outside(edge.from.node, edge.to.node); });
  }

  return document_of(*this, name_of, std::move(node_edges), std::move(column_edges), whole ? nullptr : &included);
}

exports::GraphDocument ColumnGraph::document_after(const ColumnGraph& earlier, const exports::GraphDocument& earlier_document,
                                                   const std::function<std::string(std::string_view)>& name_of) const {
  // Only a whole document of the earlier graph lists every one of its nodes.
  if (earlier_document.nodes.size() != earlier.nodes_.size()) return document(name_of, {});
  // A node's column edges are as they were when it has the lineage it had there and every
  // relation it reads has the builder it had.
  const std::set<RelationName> rebuilt = builders_changed(by_relation_, earlier.by_relation_);
  std::vector<bool> fresh(nodes_.size(), false);
  std::unordered_set<std::string_view> kept;
  kept.reserve(nodes_.size());
  std::size_t place = 0;
  for (const auto& [id, node] : nodes_) {
    const NodeLineage* before = earlier.node(id);
    if (before != nullptr && same_lineage(*before, node) && (rebuilt.empty() || !reads_any(node, rebuilt))) {
      kept.insert(id);
    } else {
      fresh[place] = true;
    }
    ++place;
  }
  BuilderMemo builders(*this);
  std::vector<NodeEdge> node_edges = node_edges_of(*this, builders);
  std::vector<ColumnEdge> found = column_edges_of(*this, builders, &fresh);
  // Both lists are in document order, and no edge is in both (their nodes differ).
  std::vector<ColumnEdge> column_edges;
  column_edges.reserve(earlier_document.column_edges.size() + found.size());
  auto next = found.begin();
  for (const ColumnEdge& edge : earlier_document.column_edges) {
    if (!kept.contains(edge.to.node)) continue;
    while (next != found.end() && *next < edge) column_edges.push_back(std::move(*next++));
    column_edges.push_back(edge);
  }
  std::move(next, found.end(), std::back_inserter(column_edges));
  return document_of(*this, name_of, std::move(node_edges), std::move(column_edges), nullptr);
}


}  // namespace nuv_lineage::graph
