// DuckDB's COLUMNS(…): a star that a select item applies an expression to. `COLUMNS(*)` (with
// EXCLUDE or EXCEPT, or `COLUMNS(t.*)`) stands for every column `*` lists, `COLUMNS('re')` for
// those whose names the regular expression finds a match in (RE2, as DuckDB matches it), and
// `COLUMNS(['a', 'b'])` for the named ones, in the order `*` lists them. The item is one output
// per column, named after it; in a condition the call stands for all of them at once. A lambda
// that picks the columns is not evaluated here, so that form is refused.

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_core/lineage/relation_name.hpp>

#include <re2/re2.h>

#include <algorithm>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::Kind;
using sql::Node;

// The text of a plain single-quoted string literal as written, or none.
std::optional<std::string> string_literal(const Node& value) {
  // The Value node keeps the literal exactly as written, so the quotes are still in the text here.
  // A literal with a prefix, or in other quotes, fails the test on its first character and gives
  // none.
  if (value.kind != Kind::Value || static_cast<sql::ValueKind>(value.tag) != sql::ValueKind::String) return std::nullopt;
  const std::string_view written = value.text();
  if (written.size() < 2 || written.front() != '\'' || written.back() != '\'') return std::nullopt;
  std::string text;
  // Runs between the outer quotes. For `'it''s'` (7 characters) it copies i and t, copies the
  // quote at index 3 and steps over its twin at 4, copies s at 5 and stops before the closing
  // quote: `it's`.
  for (std::size_t index = 1; index + 1 < written.size(); ++index) {
    text += written[index];
    if (written[index] == '\'') ++index;  // a doubled quote
  }
  return text;
}

// A table whose columns are unknown leaves what a pattern or a list picks unknown too.
Done check_known_columns(const Node& call, const Scope& scope) {
  // Stops at the first visible table without a column list and names it in the error. Hidden
  // sources and sources that are not tables pass.
  for (const Source& source : scope.sources) {
    if (!source.hidden && source.is_table() && !source.columns) {
      return fail("`" + sql::print_sql(call) + "` over `" + nuv_core::lineage::to_string(*source.relation) +
                  "`, whose columns are unknown");
    }
  }
  return done();
}

// Lists every column of all sources through star_columns, then drops those whose name does not
// match. The caller's `wildcard_relations` goes along, since a pattern, like a star, can pick up
// columns added later.
Walk<std::vector<Col>> matched_by_pattern(const Node& call, const std::string& pattern, const Scope& scope,
                                          std::set<RelationName>& wildcard_relations) {
  RE2::Options options;
  // RE2 logs a bad pattern by default; here the error goes into the returned failure instead.
  options.set_log_errors(false);
  const RE2 expression(pattern, options);
  if (!expression.ok()) return fail("`" + sql::print_sql(call) + "` has an invalid regular expression: " + expression.error());
  if (auto checked = check_known_columns(call, scope); !checked) return fail(std::move(checked.error()));
  auto columns = star_columns(scope, 0, scope.sources.size(), {}, wildcard_relations);
  if (!columns) return columns;
  // PartialMatch is not anchored: `'id'` keeps `id`, `paid` and `order_id`, while `'^id$'` keeps
  // only `id`.
  std::erase_if(*columns, [&](const Col& column) { return !RE2::PartialMatch(column.name, expression); });
  return columns;
}

// The names go into a set, so repeats collapse and the written order is lost: `['b', 'a', 'b']`
// over columns a, b, c gives a, b.
Walk<std::vector<Col>> matched_by_names(const Node& call, const Node& list, const Scope& scope) {
  std::set<std::string> names;
  for (const Node* element : list.children()) {
    std::optional<std::string> name = element != nullptr ? string_literal(*element) : std::nullopt;
    if (!name) return fail("`" + sql::print_sql(call) + "` lists something other than column names");
    names.insert(std::move(*name));
  }
  if (auto checked = check_known_columns(call, scope); !checked) return fail(std::move(checked.error()));
  // Named columns only: a column added upstream never joins them.
  std::set<RelationName> listed_relations;
  auto columns = star_columns(scope, 0, scope.sources.size(), {}, listed_relations);
  if (!columns) return columns;
  std::erase_if(*columns, [&](const Col& column) { return !names.contains(column.name); });
  // Filtering alone would silently ignore a name that hit nothing, so each requested name must
  // still be found among the kept columns. The set is sorted, so the alphabetically first missing
  // name is the one reported.
  for (const std::string& name : names) {
    if (std::none_of(columns->begin(), columns->end(), [&](const Col& column) { return column.name == name; })) {
      return fail("`" + sql::print_sql(call) + "` names `" + name + "`, which no source has");
    }
  }
  return columns;
}

}  // namespace

// Accepts only a one-part name without an OVER clause, so `s.columns(x)` is an ordinary function
// call.
bool is_columns_call(const AnalyzeContext& context, const sql::Node& call) {
  if (context.dialect != SqlDialect::DuckDb || call.kind != Kind::Function || call.at(sql::k_function_over) != nullptr) {
    return false;
  }
  const Node* name = call.at(sql::k_function_name);
  if (name == nullptr || name->count() != 1 || name->at(0)->kind != Kind::Identifier) return false;
  const std::string_view text = name->at(0)->text();
  // The length test comes first, so other function names are ruled out without being lowercased.
  return text.size() == 7 && ascii_lower(text) == "columns";
}

// Appends to `calls` without clearing it. The entries point into the tree, so they are valid only
// as long as its nodes.
void find_columns_calls(const AnalyzeContext& context, const sql::Node& expression, std::vector<const sql::Node*>& calls) {
  if (context.dialect != SqlDialect::DuckDb) return;
  std::vector<const Node*> stack{&expression};
  while (!stack.empty()) {
    const Node& node = *stack.back();
    stack.pop_back();
    if (node.kind == Kind::Query) continue;  // a nested query's own select list has its own
    if (is_columns_call(context, node)) {
      calls.push_back(&node);
      // The argument of a found call is not searched, so a call nested in it is not listed.
      continue;
    }
    // Pushed from the last slot to the first, so that the stack hands them back in slot order: in
    // `COLUMNS('x') + COLUMNS('y')` the `'x'` call is listed first. `slot` is unsigned and runs
    // from count down to 1, hence the `slot - 1`.
    for (std::size_t slot = node.count(); slot > 0; --slot) {
      const Node* child = node.at(slot - 1);
      if (child != nullptr && is_expression_slot(node, slot - 1)) stack.push_back(child);
    }
  }
}

// Picks the reading by the kind of the single argument. On success the list is never empty, which
// callers may rely on.
Walk<std::vector<Col>> columns_matched(AnalyzeContext& context, const sql::Node& call, const Scope& scope,
                                       std::set<RelationName>& wildcard_relations) {
  const Node* args = call.at(sql::k_function_args);
  if (args == nullptr || args->count() != 1 || args->at(0) == nullptr) {
    return fail("`" + sql::print_sql(call) + "` takes one argument");
  }
  const Node& argument = *args->at(0);
  Walk<std::vector<Col>> columns;
  if (argument.kind == Kind::Wildcard) {
    if (auto checked = check_wildcard_options(argument); !checked) return fail(std::move(checked.error()));
    // A star without a qualifier spans all sources, so all of them need known columns; a qualified
    // one skips this check, as unrelated sources do not matter to it.
    if (argument.at(0) == nullptr) {
      if (auto checked = check_known_columns(call, scope); !checked) return fail(std::move(checked.error()));
    }
    columns = wildcard_columns(context, argument, scope, wildcard_relations);
  } else if (argument.kind == Kind::Array) {
    columns = matched_by_names(call, argument, scope);
  } else if (std::optional<std::string> pattern = string_literal(argument)) {
    columns = matched_by_pattern(call, *pattern, scope, wildcard_relations);
  } else if (argument.kind == Kind::Lambda) {
    return fail("`" + sql::print_sql(call) + "` picks its columns with a lambda, which is not supported");
  } else {
    return fail("`" + sql::print_sql(call) + "` picks its columns by " + describe_kind(argument) + ", which is not supported");
  }
  if (columns && columns->empty()) return fail("`" + sql::print_sql(call) + "` matches no column");
  return columns;
}

// Adds to `lineage` rather than replacing it: inputs are merged in, and the confidence can only
// stay or drop to the lower of the two.
Done walk_columns_call(AnalyzeContext& context, const sql::Node& call, EdgeKind position, const Scope& scope,
                       ExprLineage& lineage) {
  auto add = [&](const Col& column) {
    lineage.confidence = lineage.confidence ? lower(*lineage.confidence, column.confidence) : column.confidence;
    for (const auto& [input, kind] : column.inputs) lineage.inputs.insert({input, combine(position, kind)});
  };
  // While a select item is expanded column by column, the call stands for the one current column.
  // Calls are recognised by node address, so a copied node would not be found and would take the
  // path below.
  if (const ColumnsSubstitution* substitution = context.columns_substitution) {
    const auto& calls = substitution->calls;
    if (std::find(calls.begin(), calls.end(), &call) != calls.end()) {
      add(*substitution->column);
      return done();
    }
  }
  // Must come after the substitution, since an expanded select item may be in a direct position.
  // Without a substitution, many columns cannot feed one output value.
  if (is_direct(position)) return fail("`" + sql::print_sql(call) + "` is read only in a select list or a condition");
  // Filled by the lookup and then dropped: a call read here does not mark relations as read
  // through a wildcard.
  std::set<RelationName> listed_relations;
  auto columns = columns_matched(context, call, scope, listed_relations);
  if (!columns) return fail(std::move(columns.error()));
  for (const Col& column : *columns) add(column);
  return done();
}

// Follows the same two cases as walk_columns_call: the current column's digest under a
// substitution, otherwise the digests of all matched columns joined in star order, such as
// `d1|d2`. A failed match gives none and its error text is lost.
std::optional<std::string> columns_call_text(AnalyzeContext& context, const sql::Node& call, const Scope& scope) {
  if (const ColumnsSubstitution* substitution = context.columns_substitution) {
    const auto& calls = substitution->calls;
    if (std::find(calls.begin(), calls.end(), &call) != calls.end()) return substitution->column->expression_digest;
  }
  std::set<RelationName> listed_relations;
  auto columns = columns_matched(context, call, scope, listed_relations);
  if (!columns) return std::nullopt;
  std::string text;
  for (const Col& column : *columns) {
    if (!text.empty()) text += "|";
    text += column.expression_digest;
  }
  return text;
}

}  // namespace nuv_provider_sqlparser::analyze
