#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/sql/parser.hpp>

#include <nuv_core/text/case.hpp>

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nuv_provider_sqlparser {

namespace {

using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::Confidence;
using nuv_sdk::contracts::sql_lineage::OutputColumn;
using nuv_sdk::contracts::sql_lineage::QueryLineage;
using nuv_sdk::contracts::sql_lineage::SchemaLookup;

// "SQL did not parse (at line: 3, column: 14)", from the position the parser's text ends with;
// the parser's own words are never passed on.
std::string parse_message(std::string_view error) {
  const std::size_t at = error.find("Line: ");
  if (at == std::string_view::npos) return "SQL did not parse";
  std::string_view rest = error.substr(at);
  std::size_t length = 0;
  while (length < rest.size()) {
    const char c = rest[length];
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == ',' ||
                      c == ':';
    if (!kept) break;
    ++length;
  }
  rest = rest.substr(0, length);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string position(rest);
  for (char& c : position) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "SQL did not parse (at " + position + ")";
}

// The tables and views a statement reads: every named table except table functions and the CTEs
// in scope where the name stands. A CTE is in scope in the query that defines it and, in its own
// WITH, in the CTEs after it (with RECURSIVE, in all of them). Walked with a stack of its own, so a
// deep tree costs no call depth.
std::set<RelationName> statement_relations(const sql::Node& statement, dialect::SqlDialect dialect) {
  struct CteScope {
    std::string name;
    std::size_t outer;  // the enclosing scope's index, `k_none` at the top
  };
  constexpr std::size_t k_none = static_cast<std::size_t>(-1);
  std::vector<CteScope> scopes;
  auto in_scope = [&](std::size_t scope, std::string_view name) {
    for (; scope != k_none; scope = scopes[scope].outer) {
      if (scopes[scope].name == name) return true;
    }
    return false;
  };
  std::set<RelationName> relations;
  std::vector<std::pair<const sql::Node*, std::size_t>> stack{{&statement, k_none}};
  while (!stack.empty()) {
    const auto [node, scope] = stack.back();
    stack.pop_back();
    std::size_t inner = scope;
    if (node->kind == sql::Kind::Query && node->at(0) != nullptr) {
      const sql::Node& with = *node->at(0);
      const bool recursive = (with.flags & sql::k_recursive) != 0;
      std::vector<std::size_t> before;
      before.reserve(with.count());
      for (const sql::Node* cte : with.children()) {
        before.push_back(inner);
        scopes.push_back({analyze::fold_ident(*cte->at(0), dialect), inner});
        inner = scopes.size() - 1;
      }
      for (std::size_t index = 0; index < with.count(); ++index) {
        if (const sql::Node* query = with.at(index)->at(2)) stack.emplace_back(query, recursive ? inner : before[index]);
      }
      for (std::size_t index = node->count(); index > 1; --index) {
        if (const sql::Node* child = node->at(index - 1)) stack.emplace_back(child, inner);
      }
      continue;
    }
    // A call is a table function, whose name is no relation; what its arguments read still counts.
    if (node->kind == sql::Kind::TableRef && node->at(2) == nullptr) {
      std::vector<std::string> parts = analyze::object_name_parts(*node->at(0), dialect);
      if (parts.size() != 1 || !in_scope(scope, parts.front())) {
        if (auto relation = RelationName::make(std::move(parts))) relations.insert(std::move(*relation));
      }
    }
    for (std::size_t index = node->count(); index > 0; --index) {
      if (const sql::Node* child = node->at(index - 1)) stack.emplace_back(child, inner);
    }
  }
  return relations;
}

// A `*` whose columns reach the output from a table known only by declared columns lists what
// may be only some of the table's columns: every output column reading that table is inferred,
// and a note says where its list came from. A column picked by name from such a list is as sure
// as a name read from the table itself, so only the `*`s that reach the output count.
void mark_declared_lists(analyze::QueryOut& out, const std::map<RelationName, RelationName>& declared_lists) {
  std::set<RelationName> listed;
  for (const RelationName& relation : out.wildcard_relations) {
    const auto declared = declared_lists.find(relation);
    if (declared == declared_lists.end()) continue;
    const std::string text = nuv_core::lineage::to_string(relation);
    out.diagnostics.push_back(declared->second == relation
                                  ? "the columns `*` lists for `" + text + "` are only those declared for it: it may have more"
                                  : "the columns `*` lists for `" + text + "` rest on those declared for `" +
                                        nuv_core::lineage::to_string(declared->second) + "`: it may have more");
    listed.insert(relation);
  }
  if (listed.empty()) return;
  for (analyze::Col& column : out.columns) {
    const bool reads_listed = std::any_of(column.inputs.begin(), column.inputs.end(),
                                          [&](const auto& input) { return listed.contains(input.first.relation); });
    if (reads_listed) column.confidence = std::min(column.confidence, Confidence::Inferred);
  }
}

QueryLineage assemble(analyze::QueryOut out, std::set<nuv_sdk::contracts::sql_lineage::JoinKey> join_keys) {
  QueryLineage lineage;
  Confidence confidence = Confidence::Exact;
  for (const analyze::Col& column : out.columns) confidence = std::min(confidence, column.confidence);
  lineage.outputs = std::move(out.columns);
  lineage.row_digest = std::move(out.row_digest);
  lineage.diagnostics = std::move(out.diagnostics);
  // Moved one by one (both sets order alike), so a query of a million row inputs holds them once.
  while (!out.row_inputs.empty()) {
    auto entry = out.row_inputs.extract(out.row_inputs.begin());
    lineage.row_inputs.emplace_hint(lineage.row_inputs.end(), std::move(entry.value().first), entry.value().second);
  }
  lineage.relations_read = std::move(out.relations_read);
  lineage.opaque = false;
  lineage.confidence = confidence;
  return std::move(lineage).with_wildcards(std::move(out.wildcard_relations)).with_join_keys(std::move(join_keys));
}

QueryLineage analyze_statement(std::string_view sql, const SchemaLookup& schema, dialect::SqlDialect dialect) {
  // The tree lives only as long as this call, so it reads the caller's text in place.
  auto tree = analyze::parse_statements(sql, dialect, {.borrow_text = true});
  if (!tree) return QueryLineage::opaque_result({}, parse_message(tree.error().message));
  if (tree->statements().size() != 1) return QueryLineage::opaque_result({}, "expected exactly one SQL statement");
  const sql::Node& statement = *tree->statements().front();
  if (statement.kind != sql::Kind::Query) {
    return QueryLineage::opaque_result({}, "only a single SELECT query can be analyzed");
  }
  analyze::AnalyzeContext context{schema, {}, {}, dialect, nullptr, nullptr, {}};
  auto walked = analyze::analyze_query(context, statement, analyze::CteScope{}, nullptr);
  if (!walked) {
    return QueryLineage::opaque_result(statement_relations(statement, dialect), std::move(walked.error()))
        .with_unresolved(std::move(context.unresolved));
  }
  if (!context.declared_lists.empty()) mark_declared_lists(*walked, context.declared_lists);
  return assemble(std::move(*walked), std::move(context.join_keys));
}

}  // namespace

SqlparserAnalyzer::SqlparserAnalyzer(dialect::SqlDialect dialect) : name_(k_parser_name), dialect_(dialect) {}

nuv_sdk::provider::ProviderInfo SqlparserAnalyzer::info() const {
  return nuv_sdk::provider::ProviderInfo{std::string(k_parser_name), name_, "0.0.1", {}};
}

std::string SqlparserAnalyzer::analyzer_version() const {
  return std::string(k_parser_name) + "-" + std::string(k_parser_version) + "/" + std::string(dialect_.name()) + "/2";
}

std::expected<RelationName, nuv_sdk::error::ProviderError> SqlparserAnalyzer::relation_name(std::string_view text) const {
  auto tree = sql::parse_object_name(text, dialect_.primary());
  if (!tree) return std::unexpected(nuv_sdk::error::ProviderError::failed("invalid relation name: " + tree.error().message));
  auto relation = RelationName::make(analyze::object_name_parts(*tree->statements().front(), dialect_));
  if (!relation) {
    return std::unexpected(
        nuv_sdk::error::ProviderError::failed("invalid relation name: " + nuv_core::lineage::to_string(relation.error())));
  }
  return std::move(*relation);
}

std::string SqlparserAnalyzer::column_name(std::string_view name) const {
  return dialect_.folds_to_upper() ? nuv_core::text::upper_case(name) : nuv_core::text::lower_case(name);
}

std::expected<QueryLineage, nuv_sdk::error::ProviderError> SqlparserAnalyzer::analyze(std::string_view sql,
                                                                                     const SchemaLookup& schema) const {
  try {
    return analyze_statement(sql, schema, dialect_);
  } catch (const std::bad_alloc&) {
    return QueryLineage::opaque_result({}, "the analysis ran out of memory");
  } catch (...) {
    return QueryLineage::opaque_result({}, "the analysis failed");
  }
}

}  // namespace nuv_provider_sqlparser
