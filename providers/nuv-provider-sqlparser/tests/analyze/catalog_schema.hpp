#pragma once
// Helpers of the tests that analyse the compiled models of the shared fixture projects: the
// fixture directory, a JSON file read once, the project's dialect, and its catalog as schema.

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {

inline std::optional<nuv_core::json::Value> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto value = nuv_core::json::parse_consuming(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The directory NUV_FIXTURES names, when it is one.
inline std::optional<std::filesystem::path> fixtures() {
  const char* root = std::getenv("NUV_FIXTURES");
  if (root == nullptr || *root == '\0' || !std::filesystem::is_directory(root)) return std::nullopt;
  return std::filesystem::path(root);
}

// The manifest's adapter as a dialect; generic when it names none we know.
inline dialect::SqlDialect manifest_dialect(const nuv_core::json::Value& manifest) {
  if (const nuv_core::json::Value* metadata = manifest.find("metadata")) {
    if (const nuv_core::json::Value* adapter = metadata->find("adapter_type");
        adapter != nullptr && adapter->as_string() != nullptr) {
      return dialect::SqlDialect::from_name(adapter->as_string()->view()).value_or(dialect::SqlDialect::Generic);
    }
  }
  return dialect::SqlDialect::Generic;
}

// A catalog entry's columns in the catalog's order, with their types.
struct CatalogColumn {
  std::string name;
  std::string type;
};

inline std::vector<CatalogColumn> catalog_columns(const nuv_core::json::Value& entry) {
  std::vector<std::pair<double, CatalogColumn>> indexed;
  if (const nuv_core::json::Value* columns = entry.find("columns");
      columns != nullptr && columns->as_object() != nullptr) {
    for (const nuv_core::json::Member& column : columns->as_object()->members()) {
      const nuv_core::json::Value* index = column.value.find("index");
      const nuv_core::json::Value* type = column.value.find("type");
      indexed.push_back(
          {index != nullptr ? index->as_double().value_or(0) : 0,
           {column.key.str(), type != nullptr && type->as_string() != nullptr ? type->as_string()->str() : ""}});
    }
  }
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CatalogColumn> ordered;
  ordered.reserve(indexed.size());
  for (auto& [index, column] : indexed) ordered.push_back(std::move(column));
  return ordered;
}

// The catalog's relations under every suffix of their name (database.schema.name, schema.name,
// name), with column names folded as the dialect stores unquoted names.
class CatalogSchema final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  CatalogSchema(const nuv_core::json::Value* catalog, dialect::SqlDialect dialect) {
    if (catalog == nullptr) return;
    const SqlparserAnalyzer analyzer(dialect);
    for (const char* section : {"nodes", "sources"}) {
      const nuv_core::json::Value* entries = catalog->find(section);
      if (entries == nullptr || entries->as_object() == nullptr) continue;
      for (const nuv_core::json::Member& entry : entries->as_object()->members()) {
        const nuv_core::json::Value* metadata = entry.value.find("metadata");
        std::vector<std::string> columns;
        for (CatalogColumn& column : catalog_columns(entry.value)) {
          columns.push_back(keeps_case(dialect) ? std::move(column.name) : analyzer.column_name(column.name));
        }
        std::vector<std::string> parts;
        for (const char* key : {"database", "schema", "name"}) {
          const nuv_core::json::Value* part = metadata->find(key);
          if (part != nullptr && part->as_string() != nullptr && !part->as_string()->view().empty()) {
            parts.push_back(part->as_string()->str());
          }
        }
        for (const bool fold : {false, true}) {
          std::string name;
          for (std::size_t from = parts.size(); from > 0; --from) {
            name = (fold ? analyzer.column_name(parts[from - 1]) : parts[from - 1]) + (name.empty() ? "" : "." + name);
            by_name_.emplace(name, columns);
          }
        }
        models_.emplace(entry.key.str(), std::move(columns));
      }
    }
  }
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName& relation) const override {
    auto found = by_name_.find(nuv_core::lineage::to_string(relation));
    if (found == by_name_.end()) return std::nullopt;
    return found->second;
  }
  const std::vector<std::string>* model_columns(const std::string& unique_id) const {
    auto found = models_.find(unique_id);
    return found == models_.end() ? nullptr : &found->second;
  }

 private:
  static bool keeps_case(dialect::SqlDialect dialect) {
    return dialect == dialect::SqlDialect::Postgres || dialect == dialect::SqlDialect::Redshift ||
           dialect == dialect::SqlDialect::Snowflake || dialect == dialect::SqlDialect::Generic;
  }
  std::map<std::string, std::vector<std::string>> by_name_;
  std::map<std::string, std::vector<std::string>> models_;
};

inline std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The catalog columns of a model that its lineage leaves untraced: all of them when the model is
// opaque, else those no output has the name of (ASCII case aside).
inline std::size_t untraced_columns(const nuv_sdk::contracts::sql_lineage::QueryLineage& lineage,
                                    const std::vector<std::string>& catalog_columns) {
  std::set<std::string> names;
  for (const auto& output : lineage.outputs) names.insert(ascii_lower(output.name));
  std::size_t untraced = 0;
  for (const std::string& column : catalog_columns) {
    if (lineage.opaque || !names.contains(ascii_lower(column))) ++untraced;
  }
  return untraced;
}

}  // namespace nuv_provider_sqlparser::testing_support
