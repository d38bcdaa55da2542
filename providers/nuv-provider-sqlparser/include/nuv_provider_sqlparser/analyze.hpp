#pragma once
// The records and helpers shared by the column walk over one statement: the output columns and
// query results the walk builds (`Col`, `QueryOut`), one call's state (`AnalyzeContext`), the
// CTEs visible to a query (`CteScope`), the statement parse with its dialect fallback, and the
// helpers that fold names, digest texts and describe syntax nodes in messages.
//
// Walk functions return `Walk<T>`: the result or a failure message. The first failure ends the
// walk of the statement and becomes the one diagnostic of an opaque result.

#include <nuv_provider_sqlparser/dialect.hpp>
#include <nuv_provider_sqlparser/sql/ast.hpp>
#include <nuv_provider_sqlparser/sql/parser.hpp>
#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <expected>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_sqlparser::analyze {

using dialect::SqlDialect;
using nuv_core::lineage::ColumnRef;
using nuv_core::lineage::EdgeKind;
using nuv_core::lineage::IndirectKind;
using nuv_core::lineage::RelationName;
using nuv_sdk::contracts::sql_lineage::ColumnInput;
using nuv_sdk::contracts::sql_lineage::Confidence;
using nuv_sdk::contracts::sql_lineage::JoinKey;
using nuv_sdk::contracts::sql_lineage::SchemaLookup;

template <typename T>
using Walk = std::expected<T, std::string>;

// One output column while a query is analysed (its name folded by the dialect where it comes
// from an identifier). It is the result's own type, so the result takes the walk's columns over
// without a copy; every step that makes one sets its confidence.
using Col = nuv_sdk::contracts::sql_lineage::OutputColumn;

using RowInput = std::pair<ColumnRef, IndirectKind>;

// The result of a query or query body.
struct QueryOut {
  std::vector<Col> columns;
  std::string row_digest;
  std::vector<std::string> diagnostics;
  std::set<RowInput> row_inputs;
  std::set<RelationName> relations_read;
  std::set<RelationName> wildcard_relations;
  friend bool operator==(const QueryOut&, const QueryOut&) = default;
};

// The CTEs visible to a query: folded name to a shared result that never changes once inserted.
// A query level copies the map, never the results.
using CteScope = std::map<std::string, std::shared_ptr<const QueryOut>>;

// The name-resolution scope of one SELECT (defined with the resolution).
struct Scope;
// What DuckDB's COLUMNS(…) stands for while one of the outputs it makes is walked (select.cpp).
struct ColumnsSubstitution;

// The state of one `analyze` call.
struct AnalyzeContext {
  const SchemaLookup& schema;
  std::set<JoinKey> join_keys;
  std::set<ColumnRef> unresolved;
  SqlDialect dialect;
  // The body of the query an EXISTS asks about, while it is walked, and then each branch of it
  // when it is a set operation: the `*` of such a SELECT reads no column.
  const sql::Node* existence_body = nullptr;
  // While a select item with DuckDB's COLUMNS(…) is walked for one of the columns it matches.
  const ColumnsSubstitution* columns_substitution = nullptr;
  // Tables read whose known columns are only those declared for a relation (the table's own, or
  // one upstream whose columns a `*` passed on), each with that relation: they may have more.
  std::map<RelationName, RelationName> declared_lists = {};
};

// Parses the whole text with each of the dialect's parser settings in order; the first success
// wins, and when all fail the primary setting's error is the result.
[[nodiscard]] std::expected<sql::Tree, sql::ParseError> parse_statements(std::string_view text, SqlDialect dialect,
                                                                         sql::ParseOptions options = {});

// The walk of one query (WITH, body, ORDER BY with LIMIT or FETCH). `outer` is the enclosing
// SELECT's scope for correlated references, none at the top.
[[nodiscard]] Walk<QueryOut> analyze_query(AnalyzeContext& context, const sql::Node& query, const CteScope& ctes,
                                           const Scope* outer);

// The identifier's text folded to the dialect's stored case (see SqlDialect).
[[nodiscard]] std::string fold_ident(const sql::Node& identifier, SqlDialect dialect);

// SHA-256 of the texts, each preceded by its byte length (unsigned 64-bit little-endian), as 64
// lowercase hexadecimal characters.
[[nodiscard]] std::string digest_parts(std::span<const std::string_view> parts);
[[nodiscard]] std::string digest_parts(std::initializer_list<std::string_view> parts);
[[nodiscard]] std::string digest_parts(const std::vector<std::string>& parts);

// The parts of a dotted object name: identifiers folded, any other part as the printer writes it.
[[nodiscard]] std::vector<std::string> object_name_parts(const sql::Node& object_name, SqlDialect dialect);

// The text with its ASCII letters in lower case, as keywords are compared.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// The longest prefix of ASCII letters, digits and "_".
[[nodiscard]] std::string_view leading_word(std::string_view text);

// "a `Select`", "a `CrossApply`" (for a join, its operator's name): the node's kind for messages
// about constructs the walk does not handle; "an expression" when the kind has no name.
[[nodiscard]] std::string describe_kind(const sql::Node& node);

}  // namespace nuv_provider_sqlparser::analyze
