/*
 * Setters that normalise a node's columns and tidy its parents, returning the node so that calls
 * can be chained.
 */
#include <nuv_lineage/project/lineage_node.hpp>

#include <algorithm>

namespace nuv_lineage::project {

LineageNode& LineageNode::with_columns(const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer,
                                       const std::vector<std::string>& names) {
  std::vector<std::string> normalised;
  normalised.reserve(names.size());
  for (const std::string& column : names) normalised.push_back(analyzer.column_name(column));
  // Assigned after all names are converted, so an exception on the way leaves the old columns.
  columns = std::move(normalised);
  return *this;
}

LineageNode& LineageNode::with_parents(std::vector<std::string> names) {
  // std::unique drops only neighbouring repeats, hence the sort.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  parents = std::move(names);
  return *this;
}

}  // namespace nuv_lineage::project
