#pragma once
// The column walk over one statement, shared by its files: query levels (query.cpp), SELECT
// blocks (select.cpp), expressions (expr.cpp), FROM sources and joins (from.cpp) and name
// resolution (scope.cpp). Every function gives its result or a failure message; the first
// failure ends the walk of the statement.
//
// Recursion follows the statement's real nesting, which the parser bounds; sequences that grow
// without nesting (set operations, operator chains, lists) are looped over, never recursed into.

#include <nuv_provider_sqlparser/analyze.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace nuv_provider_sqlparser::analyze {

using nuv_core::lineage::DirectKind;

// What resolution gives for one column reference.
struct ResolvedColumn {
  std::string text;  // "rel.col" for a table column, the digest for a derived one, "a|b" when ambiguous
  std::set<ColumnInput> inputs;
  Confidence confidence = Confidence::Exact;
};

// Column names of a wide source by name (first occurrence), so a reference is one lookup rather
// than a scan. The views point into the names the source holds (its column list, or the columns
// of its shared, never changed result), which live as long as the source.
using ColumnIndex = std::unordered_map<std::string_view, std::uint32_t>;

// One bound FROM source: a table (relation and, when the schema knows them, its columns) or a
// derived relation (derived tables, CTE references, tables renamed by alias columns, lateral
// views) sharing its result.
struct Source {
  std::string name;  // what references qualify its columns with; empty for an unaliased derived table
  std::optional<RelationName> relation;          // set for a table
  std::optional<std::vector<std::string>> columns;  // a table's known columns; none when unknown
  std::shared_ptr<const QueryOut> derived;       // set for a derived relation
  ColumnIndex index;                             // built for wide sources only
  // The side of a SEMI or ANTI join that only decides which rows of the other side remain: its
  // join's condition reads it, no name or `*` after the join reaches it.
  bool hidden = false;

  Source(std::string name_in, RelationName relation_in, std::optional<std::vector<std::string>> columns_in);
  Source(std::string name_in, std::shared_ptr<const QueryOut> derived_in);
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept = default;
  Source(const Source&) = delete;  // the index points into this source's own names
  Source& operator=(const Source&) = delete;

  [[nodiscard]] bool is_table() const { return relation.has_value(); }
  // The position of the first column named `column`, if any.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view column) const;
};

// A column of a FROM item whose joins use USING, as a `*` lists it: one source's column, or a
// USING column merged from the sources of both sides of its joins.
struct JoinedColumn {
  static constexpr std::uint32_t k_unknown = UINT32_MAX;
  // (position in `Scope::sources`, column position): one member for a source's own column;
  // for the place of a table whose columns are unknown, its one member with `k_unknown`.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> members;
  std::string name;  // empty for the place of a table whose columns are unknown
};

// The columns of the sources [first, end) of a FROM item, or of a parenthesised join, that has
// a USING join, in the order its `*` lists them. Items without one list their sources in order.
struct JoinedColumns {
  std::size_t first = 0;
  std::size_t end = 0;
  std::vector<JoinedColumn> columns;
};

// The name-resolution scope of one SELECT.
struct Scope {
  std::vector<Source> sources;
  const std::vector<Col>* projected = nullptr;  // the SELECT's output columns built so far
  std::unordered_map<std::string, std::size_t> projected_last;  // name to its last position in `projected`
  std::vector<std::string> aliases;
  std::string window_text;
  const CteScope* ctes = nullptr;
  std::map<std::string, const sql::Node*> windows;  // folded name to its WindowSpec
  const Scope* outer = nullptr;
  std::vector<JoinedColumns> using_layouts;  // in source order, none inside another
  // The first source of each name, for a scope of many sources (a FROM of thousands of joins):
  // extended to the sources added since, when a qualifier is looked up (scope.cpp).
  mutable std::unordered_map<std::string, std::uint32_t> source_names;
  mutable std::size_t named_sources = 0;
};

// The accumulator of one expression walk.
struct ExprLineage {
  std::vector<std::string> diagnostics;
  std::vector<std::string> shadowed;  // lambda parameters in force
  std::set<ColumnInput> inputs;
  std::set<RowInput> row_inputs;
  std::set<RelationName> relations_read;
  std::optional<Confidence> confidence;
};

// The parts of a dotted column name as written (identifiers that know whether they were quoted).
using NameParts = std::span<sql::Node* const>;

using Done = Walk<std::monostate>;
inline Done done() { return Done{}; }
inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// ---- query levels
[[nodiscard]] Walk<QueryOut> analyze_body(AnalyzeContext& context, const sql::Node& body, const CteScope& ctes,
                                          const Scope* outer);
// The column an ORDER BY item (or GROUP BY literal) names: a position from 1, or a bare name.
[[nodiscard]] const Col* order_by_target(AnalyzeContext& context, const sql::Node& expression, const std::vector<Col>& columns);
// The VALUES column at `position` (from 1), named as the warehouse names it: `column1` in
// PostgreSQL, `col0` in DuckDB, `col1` in Spark and Databricks, `COLUMN1` in Snowflake.
[[nodiscard]] Col values_column(std::size_t position, SqlDialect dialect);
// Renames the first columns by position; more names than columns fails.
[[nodiscard]] Done rename_columns(std::vector<Col>& columns, const std::vector<std::string>& names);

// ---- SELECT
// The ORDER BY of the query whose body a SELECT is, when it decides which rows remain (with LIMIT,
// FETCH, TOP or DISTINCT ON): the SELECT reads its keys in its own scope and gives one digest
// text per key.
struct RowOrder {
  const sql::Node* order_by = nullptr;
  std::vector<std::string> parts;
};
[[nodiscard]] Walk<QueryOut> analyze_select(AnalyzeContext& context, const sql::Node& select, const CteScope& ctes,
                                            const Scope* outer, RowOrder* order = nullptr);
using RowInputs = std::set<RowInput>;
// The output name of an unaliased select item, as the dialect's warehouse names it.
[[nodiscard]] std::string unaliased_name(AnalyzeContext& context, const sql::Node& expression, const Scope& scope);
// A clause expression: every column it reads becomes a local row input of `kind`.
[[nodiscard]] Done row_input_expr(AnalyzeContext& context, const sql::Node& expression, IndirectKind kind, const Scope& scope,
                                  QueryOut& out, RowInputs& local_rows);
// A wildcard's ILIKE, REPLACE, RENAME or alias, which the walk does not read, fails.
[[nodiscard]] Done check_wildcard_options(const sql::Node& wildcard);
// The columns `*` lists over the sources [first, end) of a scope, in order: each source's own,
// a USING join's as the join laid them out, none of a source a SEMI or ANTI join hid. The
// relations listed join `wildcard_relations`; a table whose columns are unknown fails.
[[nodiscard]] Walk<std::vector<Col>> star_columns(const Scope& scope, std::size_t first, std::size_t end,
                                                  const std::set<std::string>& excluded,
                                                  std::set<RelationName>& wildcard_relations);
// The columns `q.*` lists of one source.
[[nodiscard]] Walk<std::vector<Col>> source_star_columns(const Source& source, const std::set<std::string>& excluded,
                                                         std::set<RelationName>& wildcard_relations);
// The columns a wildcard (`*`, `q.*`, with EXCEPT or EXCLUDE) lists in the scope.
[[nodiscard]] Walk<std::vector<Col>> wildcard_columns(AnalyzeContext& context, const sql::Node& wildcard, const Scope& scope,
                                                      std::set<RelationName>& wildcard_relations);
// The expression printed with every column it resolves replaced by the column's canonical text.
[[nodiscard]] std::string canonical_text(AnalyzeContext& context, const sql::Node& expression, const Scope& scope);

// ---- expressions
[[nodiscard]] Done walk_expr(AnalyzeContext& context, const sql::Node& expression, EdgeKind position, const Scope& scope,
                             ExprLineage& lineage);
// An edge a column carries, added at `position`.
[[nodiscard]] EdgeKind combine(EdgeKind position, EdgeKind edge);
// What the walk knows of a function in one dialect.
struct FunctionTraits {
  bool aggregate = false;    // an aggregate when called without OVER
  bool ordered_set = false;  // its value is an aggregate of its WITHIN GROUP (ORDER BY …) keys
  // The argument that may hold a date or time part (-1: none), when the call has at least
  // `part_min_arguments`; with `part_keyword` the grammar reads a part word there as a keyword
  // whatever columns are in scope, else a word naming a column in scope is that column.
  std::int8_t part_slot = -1;
  std::uint8_t part_min_arguments = 0;
  bool part_keyword = false;
};
// The traits of a call's function in the dialect, by its name's last part (or a prefixed name
// such as BigQuery's HLL_COUNT.MERGE) without regard to ASCII case; none for a function the
// dialect's tables don't name.
[[nodiscard]] const FunctionTraits* function_traits(const sql::Node& call, SqlDialect dialect);
// The argument of a call that is a date or time part keyword (`day` of DATEADD(day, 1, d),
// BigQuery's WEEK(MONDAY)) rather than a value read, if the call has one in the dialect.
[[nodiscard]] std::optional<std::size_t> date_part_argument(const AnalyzeContext& context, const sql::Node& call,
                                                            const Scope& scope);
// Whether child `slot` of `parent` is an expression (rather than a name, alias or type that
// happens to be an identifier).
[[nodiscard]] bool is_expression_slot(const sql::Node& parent, std::size_t slot);

// ---- FROM
// One comma-separated FROM item: its first source and its joins.
[[nodiscard]] Done bind_from_item(AnalyzeContext& context, const sql::Node& item, Scope& scope, QueryOut& out,
                                  RowInputs& local_rows, std::vector<std::string>& row_texts);

// The column of a table as a derived source or `*` gives it: its name, identity of itself.
[[nodiscard]] Col table_col(const RelationName& relation, const std::string& relation_text, const std::string& column);

// ---- DuckDB's COLUMNS(…)
// A select item with COLUMNS(…) is one output per column the call matches (as `*` lists them,
// whose names match its regular expression, or that its list names), each walked with the
// calls standing for that column and named after it (or the item's alias).
struct ColumnsSubstitution {
  std::vector<const sql::Node*> calls;  // the item's COLUMNS calls, all written alike
  const Col* column = nullptr;          // the column they stand for in this output
};
// Whether the call is COLUMNS(…) of DuckDB.
[[nodiscard]] bool is_columns_call(const AnalyzeContext& context, const sql::Node& call);
// The COLUMNS calls of an expression, outside the queries nested in it.
void find_columns_calls(const AnalyzeContext& context, const sql::Node& expression, std::vector<const sql::Node*>& calls);
// The columns a COLUMNS call matches in the scope; for a `*` or a regular expression, the
// relations listed join `wildcard_relations`, since a column added there may match too.
[[nodiscard]] Walk<std::vector<Col>> columns_matched(AnalyzeContext& context, const sql::Node& call, const Scope& scope,
                                                     std::set<RelationName>& wildcard_relations);
// A COLUMNS call met by the expression walk: the substituted column in a select item, every
// column it matches in a condition (DuckDB joins the conditions with AND), refused elsewhere.
[[nodiscard]] Done walk_columns_call(AnalyzeContext& context, const sql::Node& call, EdgeKind position, const Scope& scope,
                                     ExprLineage& lineage);
// The text a COLUMNS call stands for in digests: the substituted column's digest, or the
// digests of every column it matches.
[[nodiscard]] std::optional<std::string> columns_call_text(AnalyzeContext& context, const sql::Node& call, const Scope& scope);

// ---- resolution
[[nodiscard]] std::optional<ResolvedColumn> source_column(const Source& source, std::string_view column);
[[nodiscard]] std::optional<ResolvedColumn> resolve_column(AnalyzeContext& context, NameParts parts,
                                                           const Scope& scope);
// Only the text `resolve_column` gives (what digests hash for the column), without its inputs.
[[nodiscard]] std::optional<std::string> resolve_column_text(AnalyzeContext& context, NameParts parts, const Scope& scope);
[[nodiscard]] Done resolve_identifier(AnalyzeContext& context, NameParts parts, EdgeKind position,
                                      const Scope& scope, ExprLineage& lineage);
[[nodiscard]] std::optional<ColumnRef> single_identity_input(const ResolvedColumn& column);
// The relation whose declarations are all that is known of the columns a source lists: a table
// known only by its declared columns, or a derived query whose `*` passed such a list on. Such a
// list may lack columns and keeps no order of the table's own, so no position can be read in it.
[[nodiscard]] std::optional<RelationName> declared_list_of(const AnalyzeContext& context, const Source& source);
// Snowflake's positional column `$n` (a Value placeholder): the n-th column of the SELECT's only
// source, added like a resolved name; any other value adds nothing.
[[nodiscard]] Done resolve_position(AnalyzeContext& context, const sql::Node& value, EdgeKind position, const Scope& scope,
                                    ExprLineage& lineage);
// The text `$n` stands for in digests, when it names a column.
[[nodiscard]] std::optional<std::string> position_text(AnalyzeContext& context, const sql::Node& value, const Scope& scope);

[[nodiscard]] inline bool is_direct(EdgeKind kind) { return std::holds_alternative<DirectKind>(kind); }
// P′: the position of an operand of an operator or function.
[[nodiscard]] inline EdgeKind inner_position(EdgeKind position) {
  if (is_direct(position) && std::get<DirectKind>(position) == DirectKind::Identity) return DirectKind::Transformation;
  return position;
}
[[nodiscard]] inline Confidence lower(Confidence a, Confidence b) { return a < b ? a : b; }

}  // namespace nuv_provider_sqlparser::analyze
