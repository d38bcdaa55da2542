/*
 * Collects which columns and row inputs feed which relations, keeping the relation-level edges in
 * step with the finer ones: each add call records both. `targets` reads the relation edges, and
 * `normalized` builds a copy with the names passed through the caller's functions.
 */
#include <nuv_sdk/contracts/observed_lineage.hpp>

#include <algorithm>

namespace nuv_sdk::contracts::observed_lineage {

void ObservedLineage::add_column_edge(ColumnRef source, ColumnRef target) {
  // Must come first: the next line moves `source` and `target` away.
  relation_edges.emplace(source.relation, target.relation);
  column_edges.emplace(std::move(source), std::move(target));
}

void ObservedLineage::add_row_input(ColumnRef source, RelationName target) {
  relation_edges.emplace(source.relation, target);
  row_inputs.emplace(std::move(source), std::move(target));
}

std::vector<const RelationName*> ObservedLineage::targets() const {
  std::vector<const RelationName*> found;
  found.reserve(relation_edges.size());
  // The pointers lead into `relation_edges`, so they last only while those edges stay in place.
  // Edges a to c, b to c and d to e first give c, c, e, and after the sort and `unique` c, e.
  for (const auto& edge : relation_edges) found.push_back(&edge.second);
  auto by_name = [](const RelationName* left, const RelationName* right) { return *left < *right; };
  std::sort(found.begin(), found.end(), by_name);
  found.erase(std::unique(found.begin(), found.end(), [](const RelationName* left, const RelationName* right) {
                return *left == *right;
              }),
              found.end());
  return found;
}

ObservedLineage ObservedLineage::normalized(const std::function<RelationName(const RelationName&)>& relation,
                                            const std::function<std::string(std::string_view)>& column) const {
  // Names that recur are passed in again, so the functions must give equal answers for equal
  // names, or the relation edges would no longer match the column edges.
  auto column_of = [&](const ColumnRef& ref) { return ColumnRef{relation(ref.relation), column(ref.column)}; };
  ObservedLineage result;
  for (const auto& [source, target] : column_edges) result.column_edges.emplace(column_of(source), column_of(target));
  for (const auto& [source, target] : row_inputs) result.row_inputs.emplace(column_of(source), relation(target));
  for (const auto& [source, target] : relation_edges) result.relation_edges.emplace(relation(source), relation(target));
  result.observed_between = observed_between;
  result.records = records;
  result.skipped = skipped;
  return result;
}

}  // namespace nuv_sdk::contracts::observed_lineage
