#pragma once
// Small dbt target directories for the lineage commands' tests: a manifest (and a catalog when
// asked) written to a scratch directory and loaded through the real loader.

#include "state_support.hpp"

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/present/backend/plain.hpp>

#include <nuv_lineage/cache/lineage_cache.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lineage_support {

using nuv_cli::commands::lineage::Loaded;
using nuv_cli::commands::lineage::SourceArgs;

// One manifest node. `relation` empty: no relation name (an ephemeral model, a test).
// Every member has an initializer, else g++ 12 warns where a designated initializer leaves it out.
struct Node {
  std::string id{};
  std::string type = "model";
  std::string relation{};
  std::optional<std::string> sql{};
  std::vector<std::string> parents{};
  std::vector<std::string> declared{};  // declared column names
  std::string extra{};                  // further members, each with a leading comma
  std::string checksum{};               // empty: "c-{id}"
};

inline std::string quoted_list(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += fmt::format("{}\"{}\"", text.empty() ? "" : ",", item);
  return text;
}

inline std::string node_json(const Node& node) {
  std::string columns;
  for (const std::string& name : node.declared) {
    columns += fmt::format("{}\"{}\":{{\"name\":\"{}\"}}", columns.empty() ? "" : ",", name, name);
  }
  std::string text = fmt::format(
      R"("{0}":{{"unique_id":"{0}","resource_type":"{1}","name":"{2}","checksum":{{"name":"sha256","checksum":"{6}"}},)"
      R"("config":{{"materialized":"{3}"}},"depends_on":{{"nodes":[{4}],"macros":[]}},"columns":{{{5}}})",
      node.id, node.type, node.id.substr(node.id.rfind('.') + 1), node.relation.empty() ? "ephemeral" : "table",
      quoted_list(node.parents), columns, node.checksum.empty() ? "c-" + node.id : node.checksum);
  if (!node.relation.empty()) text += fmt::format(R"(,"relation_name":"{}")", node.relation);
  if (node.sql) text += fmt::format(R"(,"compiled_code":"{}")", *node.sql);
  return text + node.extra + "}";
}

// A catalog entry: the node's columns in order.
struct CatalogEntry {
  std::string id;
  std::vector<std::string> columns;
};

inline std::string catalog_text(const std::vector<CatalogEntry>& entries) {
  std::string nodes;
  for (const CatalogEntry& entry : entries) {
    std::string columns;
    for (std::size_t index = 0; index < entry.columns.size(); ++index) {
      columns += fmt::format("{}\"{}\":{{\"name\":\"{}\",\"index\":{},\"type\":\"text\"}}", columns.empty() ? "" : ",",
                             entry.columns[index], entry.columns[index], index + 1);
    }
    nodes += fmt::format("{}\"{}\":{{\"unique_id\":\"{}\",\"columns\":{{{}}}}}", nodes.empty() ? "" : ",", entry.id,
                         entry.id, columns);
  }
  return fmt::format(R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/catalog/v1.json"}},)"
                     R"("nodes":{{{}}},"sources":{{}}}})",
                     nodes);
}

// A target directory of the given nodes; `metadata` holds the manifest's metadata members.
class Project {
 public:
  Project(const std::vector<Node>& nodes, std::optional<std::vector<CatalogEntry>> catalog = std::nullopt,
          std::string metadata = R"("project_name":"p","adapter_type":"postgres")") {
    write(nodes, catalog, metadata);
  }

  void write(const std::vector<Node>& nodes, const std::optional<std::vector<CatalogEntry>>& catalog,
             const std::string& metadata) const {
    std::string model_nodes;
    std::string sources;
    for (const Node& node : nodes) {
      std::string& into = node.type == "source" ? sources : model_nodes;
      into += (into.empty() ? "" : ",") + node_json(node);
    }
    std::ofstream(dir_ / "manifest.json") << state_support::manifest_text(model_nodes, sources, "", metadata);
    std::filesystem::remove(dir_ / "catalog.json");
    if (catalog) std::ofstream(dir_ / "catalog.json") << catalog_text(*catalog);
  }

  [[nodiscard]] std::expected<Loaded, nuv_cli::exit::CliError> load(SourceArgs source = {}) const {
    const nuv_lineage::cache::MemoryCache cache;
    return Loaded::from_dir(dir_.path(), source, cache);
  }
  [[nodiscard]] Loaded loaded(SourceArgs source = {}) const {
    auto result = load(std::move(source));
    EXPECT_TRUE(result.has_value()) << (result ? "" : nuv_cli::exit::to_string(result.error()));
    if (!result) throw std::runtime_error("the project did not load");
    return std::move(*result);
  }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }

 private:
  state_support::ScratchDir dir_;
};

inline SourceArgs dialect(std::string name) {
  SourceArgs source;
  source.dialect = std::move(name);
  return source;
}

// The error's display form: "error[{code}]: {message}" and the hint line, with its exit status.
inline std::string failure_of(const nuv_cli::exit::CliError& error) {
  return fmt::format("{} (exit {})", nuv_cli::exit::to_string(error), nuv_cli::exit::to_int(error.exit));
}

inline std::string plain(const nuv_cli::present::view::ViewNode& node) {
  std::string out;
  nuv_cli::present::backend::plain::render(node, out);
  return out;
}

}  // namespace lineage_support
