#pragma once
// Helpers of the column-walk tests: analyse SQL against a schema of named tables, and write the
// parts of a result as short texts ("t.a identity", "t.b filter") so cases read as tables.

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_core/lineage/relation_name.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_sqlparser::testing_support {

using dialect::SqlDialect;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::Confidence;
using nuv_sdk::contracts::sql_lineage::JoinKey;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;

// Relation text ("db.sch.t") to its columns; anything else is unknown.
class TableSchema final : public nuv_sdk::contracts::sql_lineage::SchemaLookup {
 public:
  using Tables = std::map<std::string, std::vector<std::string>>;
  TableSchema() = default;
  TableSchema(std::initializer_list<std::pair<const std::string, std::vector<std::string>>> tables) : tables_(tables) {}
  explicit TableSchema(Tables tables) : tables_(std::move(tables)) {}
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName& relation) const override {
    auto found = tables_.find(nuv_core::lineage::to_string(relation));
    if (found == tables_.end()) return std::nullopt;
    return found->second;
  }

 private:
  Tables tables_;
};

inline QueryLineage analyze_sql(std::string_view sql, const TableSchema& schema = {},
                                SqlDialect dialect = SqlDialect::Generic) {
  auto lineage = SqlparserAnalyzer(dialect).analyze(sql, schema);
  EXPECT_TRUE(lineage.has_value());
  return lineage.value_or(QueryLineage{});
}

inline std::string kind_text(const nuv_core::lineage::EdgeKind& kind) {
  return std::visit([](auto sub) { return std::string(nuv_core::lineage::to_string(sub)); }, kind);
}

// "t.a identity" per input, in the set's order.
inline std::vector<std::string> inputs_text(const std::set<ColumnInput>& inputs) {
  std::vector<std::string> texts;
  for (const auto& [column, kind] : inputs) texts.push_back(nuv_core::lineage::to_string(column) + " " + kind_text(kind));
  return texts;
}

inline std::vector<std::string> names_of(const QueryLineage& lineage) {
  std::vector<std::string> names;
  for (const OutputColumn& column : lineage.outputs) names.push_back(column.name);
  return names;
}

// "a.id=b.a_id,a.x=b.y" per key.
inline std::vector<std::string> keys_text(const std::set<JoinKey>& keys) {
  std::vector<std::string> texts;
  for (const JoinKey& key : keys) {
    std::string text;
    for (std::size_t index = 0; index < key.left.size(); ++index) {
      if (!text.empty()) text += ",";
      text += nuv_core::lineage::to_string(key.left[index]) + "=" + nuv_core::lineage::to_string(key.right[index]);
    }
    texts.push_back(text);
  }
  return texts;
}

// The one diagnostic of an opaque result, or "traced".
inline std::string outcome(const QueryLineage& lineage) {
  if (!lineage.opaque) return "traced";
  return lineage.diagnostics.empty() ? "opaque" : lineage.diagnostics.front();
}

using Texts = std::vector<std::string>;

// A traced result of these output names, inputs per output (as far as given) and row inputs.
inline void expect_traced(const QueryLineage& lineage, const Texts& names, const std::vector<Texts>& inputs,
                          const Texts& rows) {
  ASSERT_EQ(outcome(lineage), "traced");
  EXPECT_EQ(names_of(lineage), names);
  for (std::size_t index = 0; index < inputs.size() && index < lineage.outputs.size(); ++index) {
    EXPECT_EQ(inputs_text(lineage.outputs[index].inputs), inputs[index]);
  }
  EXPECT_EQ(inputs_text(lineage.row_inputs), rows);
}

inline Texts relations_text(const std::set<nuv_core::lineage::RelationName>& relations) {
  Texts texts;
  for (const auto& relation : relations) texts.push_back(nuv_core::lineage::to_string(relation));
  return texts;
}

// A query the analyzer refuses, with the one diagnostic it gives.
struct Refusal {
  std::string_view sql;
  std::string_view message;
};

inline void expect_refusals(std::initializer_list<Refusal> refusals, const TableSchema& schema, SqlDialect dialect) {
  for (const Refusal& refusal : refusals) {
    EXPECT_EQ(outcome(analyze_sql(refusal.sql, schema, dialect)), refusal.message) << refusal.sql;
  }
}

}  // namespace nuv_provider_sqlparser::testing_support
