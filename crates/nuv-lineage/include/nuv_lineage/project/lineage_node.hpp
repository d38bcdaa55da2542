#pragma once
// One project node handed to the lineage build. The caller owns it and the build only reads it;
// the loader fills the two lists through the steps below so their normal forms hold everywhere.

#include <nuv_lineage/graph/node_kind.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_core/lineage/relation_name.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nuv_lineage::project {

struct LineageNode {
  std::string name;                       // the dbt unique id, unique within one build
  nuv_core::lineage::RelationName relation;  // unique within one build
  std::vector<std::string> parents;       // ascending byte order, each name once
  std::optional<std::string> sql;         // compiled SQL, for SQL models only
  std::optional<std::vector<std::string>> columns;  // known before analysis, in the dialect's normal form
  graph::NodeKind kind = graph::NodeKind::Model;
  // The columns are the manifest's declarations (no catalog lists the node), which may name only
  // some of the relation's columns.
  bool columns_declared = false;

  // Replaces the column names, each put in the analyzer's normal form of a column name.
  LineageNode& with_columns(const nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer& analyzer,
                            const std::vector<std::string>& names);
  // Replaces the parents with the given names, sorted and without repeats.
  LineageNode& with_parents(std::vector<std::string> names);
};

}  // namespace nuv_lineage::project
