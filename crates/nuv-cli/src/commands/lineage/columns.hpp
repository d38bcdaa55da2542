#pragma once
// `lineage columns`: where each analysed model's output columns come from, and, for every seed
// and source, which downstream columns use each of its columns and which it finally reaches.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/relation_links.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_lineage/graph/node_kind.hpp>

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/edge_kind.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_cli::commands::lineage {

// One input of a column, or of the rows, as users read it.
struct InputRef {
  std::string column;  // "{model}.{column}" for a graph node's relation, else the dotted reference
  nuv_core::lineage::EdgeKind edge;
};

struct ColumnSource {
  std::string name;
  std::vector<InputRef> inputs;  // by column reference
};

struct ModelColumns {
  std::string unique_id;
  std::string name;
  std::string relation;
  relation_links::RelationLinkFields links;
  nuv_sdk::contracts::sql_lineage::Confidence confidence = nuv_sdk::contracts::sql_lineage::Confidence::Unknown;
  bool opaque = false;
  std::vector<ColumnSource> columns;  // the node's output order
  std::vector<InputRef> row_inputs;   // always indirect edges
  std::vector<std::string> diagnostics;
};

// One use of a column, with the uses of the using column in turn.
struct Downstream {
  std::string column;  // "{model}.{column}", or "{model}" for a use that shapes rows
  nuv_core::lineage::EdgeKind edge;
  bool shapes_rows = false;
  std::vector<Downstream> used_by;
};

struct UpstreamColumn {
  std::string name;
  std::vector<Downstream> used_by;
  std::vector<std::string> reaches;  // every downstream column it feeds; sorted, each once
};

struct UpstreamColumns {
  std::string unique_id;
  std::string name;
  nuv_lineage::graph::NodeKind kind = nuv_lineage::graph::NodeKind::Seed;  // seed or source
  std::string relation;
  relation_links::RelationLinkFields links;
  std::vector<UpstreamColumn> columns;  // the node's column order
};

struct ColumnsReport {
  Summary summary;
  std::vector<ModelColumns> models;        // unique-id order
  std::vector<UpstreamColumns> upstreams;  // unique-id order; left out of the JSON when empty

  static constexpr std::string_view k_command_id = "lineage.columns";
  [[nodiscard]] present::view::ViewNode view() const;
  void write_json(nuv_core::json::Writer& out) const;
  [[nodiscard]] std::vector<std::filesystem::path> paths() const { return summary.paths(); }
};

// The report of the whole project, or of the one node `model` names (NUV-E0203 when it names
// none, or more than one).
[[nodiscard]] std::expected<ColumnsReport, exit::CliError> columns(const Loaded& loaded,
                                                                   const relation_links::LinkerChoice& links,
                                                                   std::optional<std::string_view> model);

// "identity", "transformation", "aggregation"; "indirect:join", "indirect:filter", ...
[[nodiscard]] std::string edge_label(const nuv_core::lineage::EdgeKind& edge);

}  // namespace nuv_cli::commands::lineage
