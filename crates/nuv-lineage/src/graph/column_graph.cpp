#include <nuv_lineage/graph/column_graph.hpp>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nuv_lineage::graph {
namespace {

using nuv_core::lineage::RelationName;

bool builds_relation(NodeKind kind) { return kind != NodeKind::Source; }

using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::EdgeKind;

// A relation by the lineage that names it, hashed and compared by value while uses are grouped.
struct RelationKeyHash {
  std::size_t operator()(const RelationName* relation) const {
    std::size_t hash = 0;
    for (const std::string& part : relation->parts()) hash = hash * 1099511628211u ^ std::hash<std::string_view>{}(part);
    return hash;
  }
};
struct RelationKeyEqual {
  bool operator()(const RelationName* left, const RelationName* right) const { return *left == *right; }
};

// A column as (its relation's number, its name) while uses are grouped.
using ColumnKey = std::pair<std::uint32_t, std::string_view>;
struct ColumnKeyHash {
  std::size_t operator()(const ColumnKey& key) const {
    return std::hash<std::string_view>{}(key.second) ^ (static_cast<std::size_t>(key.first) * 0x9E3779B97F4A7C15u);
  }
};

// One use before it is copied into the index; the texts point into the nodes.
struct UseView {
  const std::string* node;
  const std::string* column;  // null for a row input
  EdgeKind kind;
};

// ColumnUse's order, without copying: node, then the column (a row input first), then the kind.
bool use_before(const UseView& left, const UseView& right) {
  if (left.node != right.node) {
    if (const auto order = *left.node <=> *right.node; order != 0) return order < 0;
  }
  if ((left.column == nullptr) != (right.column == nullptr)) return left.column == nullptr;
  if (left.column != nullptr && left.column != right.column) {
    if (const auto order = *left.column <=> *right.column; order != 0) return order < 0;
  }
  return left.kind < right.kind;
}

bool same_use(const UseView& left, const UseView& right) {
  const bool same_column = left.column == right.column ||
                           (left.column != nullptr && right.column != nullptr && *left.column == *right.column);
  return (left.node == right.node || *left.node == *right.node) && same_column && left.kind == right.kind;
}

}  // namespace

ColumnGraph ColumnGraph::from_nodes(Nodes nodes) {
  // Pairs in node order, stably sorted by relation: the last of a run of equals is the id that
  // sorts last, unless a building node is in the run, which wins over any source.
  std::vector<std::pair<const RelationName*, const NodeLineage*>> pairs;
  pairs.reserve(nodes.size());
  for (const auto& [id, node] : nodes) pairs.emplace_back(&node.relation, &node);
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& left, const auto& right) { return *left.first < *right.first; });
  ByRelation owners;
  for (std::size_t start = 0; start < pairs.size();) {
    std::size_t end = start + 1;
    while (end < pairs.size() && *pairs[end].first == *pairs[start].first) ++end;
    const NodeLineage* owner = pairs[end - 1].second;
    for (std::size_t index = end; index-- > start;) {
      if (builds_relation(pairs[index].second->kind)) {
        owner = pairs[index].second;
        break;
      }
    }
    owners.emplace_hint(owners.end(), owner->relation, owner->name);
    start = end;
  }
  return from_nodes(std::move(nodes), std::move(owners));
}

ColumnGraph ColumnGraph::from_nodes(Nodes nodes, ByRelation owners) {
  ColumnGraph graph;
  graph.nodes_ = std::move(nodes);
  graph.by_relation_ = std::move(owners);
  graph.index_reads();
  return graph;
}

ColumnGraph ColumnGraph::from_nodes(Nodes nodes, ByRelation owners, const ColumnGraph& earlier) {
  ColumnGraph graph;
  graph.nodes_ = std::move(nodes);
  graph.by_relation_ = std::move(owners);
  graph.index_reads_after(earlier);
  return graph;
}

namespace {

// Every relation a node reads, by SQL or by declared dependency, each node once per relation.
ColumnGraph::Readers readers_of(const ColumnGraph::Nodes& nodes) {
  ColumnGraph::Readers readers;
  for (const auto& [id, node] : nodes) {
    if (node.lineage) {
      for (const RelationName& relation : node.lineage->relations_read) readers[relation].insert(id);
    }
    for (const RelationName& relation : node.parent_relations) readers[relation].insert(id);
  }
  return readers;
}

// Calls `visit` with every input column of the lineage and the use the node makes of it.
template <typename Visit>
void each_use(const std::string& id, const NodeLineage& node, Visit&& visit) {
  if (!node.lineage) return;
  for (const auto& output : node.lineage->outputs) {
    for (const auto& [input, kind] : output.inputs) visit(input, ColumnUse{id, output.name, kind});
  }
  for (const auto& [input, kind] : node.lineage->row_inputs) visit(input, ColumnUse{id, std::nullopt, kind});
}

}  // namespace

// Every distinct relation and column gets a number from a hash map first (a use's relation is
// looked up only when it differs from the one before, as the inputs of one output are sorted),
// the uses are then put in column order by counting (each column's uses stay in node order), and
// each column's set is built in order; so the index compares texts about once per column rather
// than once per use.
void ColumnGraph::index_reads() {
  std::unordered_map<const RelationName*, std::uint32_t, RelationKeyHash, RelationKeyEqual> relation_numbers;
  std::vector<const RelationName*> relations;
  std::unordered_map<ColumnKey, std::uint32_t, ColumnKeyHash> column_numbers;
  std::vector<std::pair<std::uint32_t, const ColumnRef*>> columns;  // (relation number, column)
  std::vector<std::pair<std::uint32_t, UseView>> uses;
  const RelationName* last_relation = nullptr;
  std::uint32_t last_number = 0;
  auto add = [&](const ColumnRef& input, UseView use) {
    if (last_relation == nullptr || (&input.relation != last_relation && !(input.relation == *last_relation))) {
      auto [found, added] = relation_numbers.try_emplace(&input.relation, static_cast<std::uint32_t>(relations.size()));
      if (added) relations.push_back(&input.relation);
      last_number = found->second;
    }
    last_relation = &input.relation;
    auto [found, added] = column_numbers.try_emplace(ColumnKey{last_number, input.column}, static_cast<std::uint32_t>(columns.size()));
    if (added) columns.emplace_back(last_number, &input);
    uses.emplace_back(found->second, use);
  };
  readers_ = std::make_shared<const Readers>(readers_of(nodes_));
  for (const auto& [id, node] : nodes_) {
    if (!node.lineage) continue;
    for (const auto& output : node.lineage->outputs) {
      for (const auto& [input, kind] : output.inputs) add(input, UseView{&id, &output.name, kind});
    }
    for (const auto& [input, kind] : node.lineage->row_inputs) add(input, UseView{&id, nullptr, kind});
  }
  // Counting sort by column number.
  std::vector<std::size_t> starts(columns.size() + 1, 0);
  for (const auto& use : uses) ++starts[use.first + 1];
  for (std::size_t index = 1; index < starts.size(); ++index) starts[index] += starts[index - 1];
  std::vector<UseView> ordered(uses.size(), UseView{nullptr, nullptr, EdgeKind{}});
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const auto& [number, use] : uses) ordered[next[number]++] = use;
  }
  uses.clear();
  uses.shrink_to_fit();
  // Columns in ColumnRef order: by their relation's rank, then by name.
  std::vector<std::uint32_t> relation_rank(relations.size());
  {
    std::vector<std::uint32_t> by_relation(relations.size());
    for (std::uint32_t index = 0; index < by_relation.size(); ++index) by_relation[index] = index;
    std::sort(by_relation.begin(), by_relation.end(),
              [&](std::uint32_t left, std::uint32_t right) { return *relations[left] < *relations[right]; });
    for (std::uint32_t rank = 0; rank < by_relation.size(); ++rank) relation_rank[by_relation[rank]] = rank;
  }
  std::vector<std::uint32_t> by_column(columns.size());
  for (std::uint32_t index = 0; index < by_column.size(); ++index) by_column[index] = index;
  std::sort(by_column.begin(), by_column.end(), [&](std::uint32_t left, std::uint32_t right) {
    const std::uint32_t left_rank = relation_rank[columns[left].first];
    const std::uint32_t right_rank = relation_rank[columns[right].first];
    if (left_rank != right_rank) return left_rank < right_rank;
    return columns[left].second->column < columns[right].second->column;
  });
  // Each column's set is made on its own (they share nothing but the read-only views), on the
  // pool; the index then takes them over in column order, which moves no use.
  std::vector<std::set<ColumnUse>> sets(by_column.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, by_column.size(), 256), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t slot = range.begin(); slot != range.end(); ++slot) {
      const std::uint32_t number = by_column[slot];
      const auto first = ordered.begin() + static_cast<std::ptrdiff_t>(starts[number]);
      const auto last = ordered.begin() + static_cast<std::ptrdiff_t>(starts[number + 1]);
      std::sort(first, last, use_before);
      std::set<ColumnUse>& set = sets[slot];
      const UseView* previous = nullptr;
      for (auto use = first; use != last; ++use) {
        if (previous != nullptr && same_use(*previous, *use)) continue;
        previous = &*use;
        set.emplace_hint(set.end(), ColumnUse{*use->node, use->column != nullptr ? std::optional<std::string>(*use->column) : std::nullopt,
                                              use->kind});
      }
    }
  });
  // The columns of one relation are next to each other.
  Uses index;
  for (std::size_t slot = 0; slot < by_column.size();) {
    const std::uint32_t relation = columns[by_column[slot]].first;
    auto read = std::make_shared<RelationUses>();
    for (; slot < by_column.size() && columns[by_column[slot]].first == relation; ++slot) {
      read->emplace_hint(read->end(), columns[by_column[slot]].second->column, std::move(sets[slot]));
    }
    index.emplace_hint(index.end(), *relations[relation], std::move(read));
  }
  uses_ = std::make_shared<const Uses>(std::move(index));
}

// The nodes whose lineage is not the earlier graph's (another value, or a node only one graph
// has) are the only ones whose uses differ: every relation they read, there or here, gets its
// uses again, as the earlier graph's without their uses and with their uses here; every other
// relation's are the earlier graph's. The readers are shared when no node reads other relations,
// else made again (a pass over the nodes).
void ColumnGraph::index_reads_after(const ColumnGraph& earlier) {
  if (earlier.uses_ == nullptr || earlier.readers_ == nullptr) {
    index_reads();
    return;
  }
  std::vector<std::pair<const std::string*, const NodeLineage*>> before;  // changed nodes as they were
  std::vector<std::pair<const std::string*, const NodeLineage*>> after;   // and as they are
  std::unordered_set<std::string_view> changed;
  bool reads_changed = false;
  auto here = nodes_.begin();
  auto there = earlier.nodes_.begin();
  while (here != nodes_.end() || there != earlier.nodes_.end()) {
    const bool only_there = here == nodes_.end() || (there != earlier.nodes_.end() && there->first < here->first);
    const bool only_here = !only_there && (there == earlier.nodes_.end() || here->first < there->first);
    if (only_there) {
      before.emplace_back(&there->first, &there->second);
      changed.insert(there->first);
      reads_changed = true;
      ++there;
    } else if (only_here) {
      after.emplace_back(&here->first, &here->second);
      changed.insert(here->first);
      reads_changed = true;
      ++here;
    } else {
      if (!same_lineage(here->second, there->second)) {
        before.emplace_back(&there->first, &there->second);
        after.emplace_back(&here->first, &here->second);
        changed.insert(here->first);
        reads_changed = true;
      } else if (here->second.parent_relations != there->second.parent_relations) {
        reads_changed = true;
      }
      ++here;
      ++there;
    }
  }
  readers_ = reads_changed ? std::make_shared<const Readers>(readers_of(nodes_)) : earlier.readers_;
  if (changed.empty()) {
    uses_ = earlier.uses_;
    return;
  }
  // The changed nodes' uses here, by relation and column; and every relation they read there.
  std::map<RelationName, RelationUses> added;
  for (const auto& [id, node] : after) {
    each_use(*id, *node, [&](const ColumnRef& input, ColumnUse use) {
      added[input.relation][input.column].insert(std::move(use));
    });
  }
  std::set<RelationName> touched;
  for (const auto& [relation, read] : added) touched.insert(touched.end(), relation);
  for (const auto& [id, node] : before) {
    each_use(*id, *node, [&](const ColumnRef& input, const ColumnUse&) { touched.insert(input.relation); });
  }
  Uses uses = *earlier.uses_;
  for (const RelationName& relation : touched) {
    auto read = std::make_shared<RelationUses>();
    if (auto kept = uses.find(relation); kept != uses.end()) {
      for (const auto& [column, column_uses] : *kept->second) {
        std::set<ColumnUse> others;
        for (const ColumnUse& use : column_uses) {
          if (!changed.contains(use.node)) others.emplace_hint(others.end(), use);
        }
        if (!others.empty()) read->emplace_hint(read->end(), column, std::move(others));
      }
    }
    if (auto more = added.find(relation); more != added.end()) {
      for (auto& [column, column_uses] : more->second) (*read)[column].merge(column_uses);
    }
    if (read->empty()) {
      uses.erase(relation);
    } else {
      uses.insert_or_assign(relation, std::move(read));
    }
  }
  uses_ = std::make_shared<const Uses>(std::move(uses));
}

const NodeLineage* ColumnGraph::node(std::string_view id) const {
  auto found = nodes_.find(id);
  return found == nodes_.end() ? nullptr : &found->second;
}

const NodeLineage* ColumnGraph::node_for(const RelationName& relation) const {
  auto owner = by_relation_.find(relation);
  return owner == by_relation_.end() ? nullptr : node(owner->second);
}

const std::set<ColumnUse>& ColumnGraph::uses_of(const nuv_core::lineage::ColumnRef& column) const {
  static const std::set<ColumnUse> k_no_uses;
  auto read = uses().find(column.relation);
  if (read == uses().end()) return k_no_uses;
  auto found = read->second->find(column.column);
  return found == read->second->end() ? k_no_uses : found->second;
}

const ColumnGraph::Uses& ColumnGraph::uses() const {
  static const Uses k_none;
  return uses_ != nullptr ? *uses_ : k_none;
}

const ColumnGraph::Readers& ColumnGraph::readers() const {
  static const Readers k_none;
  return readers_ != nullptr ? *readers_ : k_none;
}

// Indexes shared by the two graphs are equal without a look.
bool operator==(const ColumnGraph& left, const ColumnGraph& right) {
  if (left.nodes_ != right.nodes_ || left.by_relation_ != right.by_relation_) return false;
  if (&left.readers() != &right.readers() && left.readers() != right.readers()) return false;
  return &left.uses() == &right.uses() ||
         std::equal(left.uses().begin(), left.uses().end(), right.uses().begin(), right.uses().end(),
                    [](const auto& one, const auto& other) {
                      return one.first == other.first && (one.second == other.second || *one.second == *other.second);
                    });
}

}  // namespace nuv_lineage::graph
