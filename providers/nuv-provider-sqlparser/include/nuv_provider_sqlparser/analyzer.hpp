#pragma once
// The SQL lineage analyzer over nuv's own multi-dialect parser. One analyzer serves one project
// load; it holds only its name and dialect, so any number of threads may call it at once.

#include <nuv_provider_sqlparser/dialect.hpp>
#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <string>
#include <string_view>

namespace nuv_provider_sqlparser {

// The parser's name and version, compiled in. The version goes up whenever the printer or a
// dialect rule changes, since printed texts feed digests and the lineage cache key.
inline constexpr std::string_view k_parser_name = "nuvsql";
inline constexpr std::string_view k_parser_version = "0.0.1";

class SqlparserAnalyzer final : public nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer {
 public:
  explicit SqlparserAnalyzer(dialect::SqlDialect dialect);

  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;
  // "nuvsql-0.0.1/postgres/2".
  [[nodiscard]] std::string analyzer_version() const override;
  [[nodiscard]] std::expected<nuv_core::lineage::RelationName, nuv_sdk::error::ProviderError> relation_name(
      std::string_view text) const override;
  [[nodiscard]] std::string column_name(std::string_view name) const override;
  // Never an error: SQL that cannot be traced gives an opaque result with the reason.
  [[nodiscard]] std::expected<nuv_sdk::contracts::sql_lineage::QueryLineage, nuv_sdk::error::ProviderError> analyze(
      std::string_view sql, const nuv_sdk::contracts::sql_lineage::SchemaLookup& schema) const override;

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] dialect::SqlDialect dialect() const { return dialect_; }

 private:
  std::string name_;
  dialect::SqlDialect dialect_;
};

}  // namespace nuv_provider_sqlparser
