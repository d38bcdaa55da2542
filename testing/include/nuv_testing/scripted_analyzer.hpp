#pragma once
// An SQL lineage analyzer that answers from a table: each SQL text is given the lineage (or the
// error, or the exception) prepared for it, so engine tests and benchmarks control exactly what
// "analysis" returns. Like a real analyzer it asks the schema lookup for the columns of every
// relation its answer reads, and it records what it was told, so a test sees the known columns a
// query was analysed against. Safe to call from many threads at once.

#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_testing {

// The parts of dotted text, split at every "." (no quoting).
inline std::vector<std::string> dotted_parts(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot = text.find('.'); dot != std::string_view::npos; dot = text.find('.', start)) {
    parts.emplace_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

class ScriptedAnalyzer final : public nuv_sdk::contracts::sql_lineage::SqlLineageAnalyzer {
 public:
  using QueryLineage = nuv_sdk::contracts::sql_lineage::QueryLineage;
  using RelationName = nuv_core::lineage::RelationName;
  using Seen = std::map<RelationName, std::optional<std::vector<std::string>>>;
  // Relations read whose known columns may be only some of them, to the relation declaring them.
  using Declared = std::map<RelationName, RelationName>;

  explicit ScriptedAnalyzer(std::string version = "scripted/1", bool records = true)
      : version_(std::move(version)), records_(records) {}

  // Scripts are set up before the analyzer is shared.
  ScriptedAnalyzer& answer(std::string sql, QueryLineage lineage) {
    scripts_.insert_or_assign(std::move(sql), Script{std::move(lineage), std::nullopt, false});
    return *this;
  }
  ScriptedAnalyzer& fail(std::string sql, std::string message) {
    scripts_.insert_or_assign(std::move(sql), Script{{}, std::move(message), false});
    return *this;
  }
  ScriptedAnalyzer& throw_on(std::string sql, std::string message) {
    scripts_.insert_or_assign(std::move(sql), Script{{}, std::move(message), true});
    return *this;
  }

  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override { return {"sql_lineage", "scripted", "0.0.1", {}}; }
  [[nodiscard]] std::string analyzer_version() const override {
    version_asked_.fetch_add(1);
    return version_;
  }
  [[nodiscard]] std::expected<RelationName, nuv_sdk::error::ProviderError> relation_name(std::string_view text) const override {
    auto name = RelationName::make(dotted_parts(text));
    if (!name) return std::unexpected(nuv_sdk::error::ProviderError::failed(nuv_core::lineage::to_string(name.error())));
    return *name;
  }
  [[nodiscard]] std::string column_name(std::string_view name) const override {
    std::string folded(name);
    for (char& letter : folded) letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return folded;
  }
  // Unscripted SQL is opaque, as a real analyzer's answer to SQL it cannot read.
  [[nodiscard]] std::expected<QueryLineage, nuv_sdk::error::ProviderError> analyze(
      std::string_view sql, const nuv_sdk::contracts::sql_lineage::SchemaLookup& schema) const override {
    analyses_.fetch_add(1);
    auto script = scripts_.find(sql);
    if (script == scripts_.end()) return QueryLineage::opaque_result({}, "unscripted SQL");
    if (script->second.failure) {
      if (script->second.throws) throw std::runtime_error(*script->second.failure);
      return std::unexpected(nuv_sdk::error::ProviderError::failed(*script->second.failure));
    }
    Seen seen;
    Declared declared;
    for (const RelationName& relation : script->second.lineage.relations_read) {
      seen.emplace(relation, schema.columns(relation));
      if (auto known = schema.relation_columns(relation); known && known->declared_by) {
        declared.emplace(relation, *known->declared_by);
      }
    }
    if (records_) {
      std::lock_guard lock(mutex_);
      seen_.insert_or_assign(std::string(sql), std::move(seen));
      declared_.insert_or_assign(std::string(sql), std::move(declared));
    }
    return script->second.lineage;
  }

  // How many times `analyze` was called, in total.
  [[nodiscard]] std::size_t analyses() const { return analyses_.load(); }
  [[nodiscard]] std::size_t versions_asked() const { return version_asked_.load(); }
  // The known columns the last analysis of the SQL was told, per relation its answer reads.
  [[nodiscard]] Seen seen(std::string_view sql) const {
    std::lock_guard lock(mutex_);
    auto found = seen_.find(sql);
    return found == seen_.end() ? Seen{} : found->second;
  }
  // Which of those known columns the last analysis was told may be only some of them.
  [[nodiscard]] Declared declared(std::string_view sql) const {
    std::lock_guard lock(mutex_);
    auto found = declared_.find(sql);
    return found == declared_.end() ? Declared{} : found->second;
  }

 private:
  struct Script {
    QueryLineage lineage;
    std::optional<std::string> failure;  // the error's message, or the exception's
    bool throws = false;
  };
  std::string version_;
  bool records_;
  std::map<std::string, Script, std::less<>> scripts_;
  mutable std::atomic<std::size_t> analyses_{0};
  mutable std::atomic<std::size_t> version_asked_{0};
  mutable std::mutex mutex_;
  mutable std::map<std::string, Seen, std::less<>> seen_;
  mutable std::map<std::string, Declared, std::less<>> declared_;
};

}  // namespace nuv_testing
