// The output name of an unaliased select item, as the warehouse names it, so that a model reading
// that name downstream resolves. Everywhere a bare or dotted column is named after the column
// (parentheses around it too). Beyond that:
// - PostgreSQL follows its own rule (FigureColname): a call by its function, a cast by what it
//   casts or else by the type's internal name (`int4`, `date`), CASE by its ELSE when that has a
//   name of its own or else `case`, a subscript by what it subscripts, a scalar subquery by its
//   column, the SQL forms by the function they stand for (`extract`, `btrim`, `timezone`), and
//   every other expression `?column?`. Redshift, forked from PostgreSQL 8, takes the same rule but
//   for the forms PostgreSQL named differently since (EXTRACT, EXISTS, scalar subqueries, TRUE
//   and FALSE), which keep their text.
// - DuckDB names an expression by its own printed form: `CAST(id AS INTEGER)`, `count_star()`,
//   `(amount + 1)`; a form whose print is not known for certain keeps its text.
// - Elsewhere the expression's text names it.
// A text is folded like an identifier of the dialect (DuckDB's names are compared in lower case).

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_core/text/case.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::Kind;
using sql::Node;

// A written type's words in lower case without its parameters and array bounds
// ("timestamp(3) with time zone" gives "timestamp with time zone"), and the first parameter.
struct TypeWords {
  std::string words;
  std::string first_parameter;
  bool quoted = false;  // the name was written in quotes: it keeps its case and is no keyword
};

TypeWords type_words(std::string_view written) {
  TypeWords type;
  int depth = 0;
  char quote = 0;
  for (char c : written) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (depth == 0) type.words.push_back(c);
      continue;
    }
    if (c == '"' || c == '`') {
      quote = c;
      type.quoted = true;
      continue;
    }
    if (c == '(' || c == '[' || c == '<') {
      ++depth;
      continue;
    }
    if (c == ')' || c == ']' || c == '>') {
      --depth;
      continue;
    }
    if (depth == 1 && type.first_parameter.find(',') == std::string::npos) {
      if (c != ' ') type.first_parameter.push_back(c);
      continue;
    }
    if (depth > 0) continue;
    if (c == ' ' && (type.words.empty() || type.words.back() == ' ')) continue;
    type.words.push_back(type.quoted ? c : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c));
  }
  while (!type.words.empty() && type.words.back() == ' ') type.words.pop_back();
  if (const std::size_t comma = type.first_parameter.find(','); comma != std::string::npos) type.first_parameter.resize(comma);
  return type;
}

// PostgreSQL's internal name of a written type, the last part of a dotted one: the SQL-standard
// spellings its grammar maps (`integer` is int4), any other name as written.
std::string postgres_type_name(std::string_view written) {
  const TypeWords type = type_words(written);
  std::string_view words = type.words;
  if (const std::size_t dot = words.rfind('.'); dot != std::string_view::npos) words.remove_prefix(dot + 1);
  if (type.quoted) return std::string(words);
  struct Spelling {
    std::string_view written;
    std::string_view name;
  };
  static constexpr Spelling k_spellings[] = {
      {"int", "int4"},
      {"integer", "int4"},
      {"smallint", "int2"},
      {"bigint", "int8"},
      {"real", "float4"},
      {"double precision", "float8"},
      {"decimal", "numeric"},
      {"dec", "numeric"},
      {"boolean", "bool"},
      {"char", "bpchar"},
      {"character", "bpchar"},
      {"nchar", "bpchar"},
      {"char varying", "varchar"},
      {"character varying", "varchar"},
      {"nchar varying", "varchar"},
      {"timestamp without time zone", "timestamp"},
      {"timestamp with time zone", "timestamptz"},
      {"time without time zone", "time"},
      {"time with time zone", "timetz"},
      {"bit varying", "varbit"},
  };
  for (const Spelling& spelling : k_spellings) {
    if (words == spelling.written) return std::string(spelling.name);
  }
  if (words == "float") {
    // float(p) is real up to 24 binary digits of precision, double precision above.
    const std::string& digits = type.first_parameter;
    const bool single = !digits.empty() && digits.size() <= 2 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::stoi(digits) <= 24;
    return single ? "float4" : "float8";
  }
  return std::string(words);
}

// A name PostgreSQL figures and how strongly: 2 a name of its own (a column, a function), 1 a
// fallback that a name of its own beats (a type, `case`), 0 none (the output is `?column?`).
struct Figured {
  std::string name;
  int strength = 0;
};

class PostgresNames {
 public:
  PostgresNames(AnalyzeContext& context, const Scope& scope) : context_(context), scope_(scope) {}

  // None for a form whose name Redshift gives is not known for certain: it keeps its text.
  std::optional<Figured> figure(const Node& node) {
    switch (node.kind) {
      case Kind::Identifier: return Figured{fold_ident(node, context_.dialect), 2};
      case Kind::CompoundIdentifier: return Figured{fold_ident(*node.at(node.count() - 1), context_.dialect), 2};
      case Kind::Nested:
      case Kind::Collate:
      case Kind::Subscript: return node.at(0) != nullptr ? figure(*node.at(0)) : std::optional<Figured>(Figured{});
      case Kind::FieldAccess: return Figured{fold_ident(*node.at(1), context_.dialect), 2};
      case Kind::Cast: {
        auto inner = figure(*node.at(0));
        if (!inner) return std::nullopt;
        if (inner->strength > 1) return inner;
        return Figured{postgres_type_name(node.at(1)->text()), 1};
      }
      case Kind::TypedString: return Figured{postgres_type_name(node.at(0)->text()), 1};
      case Kind::Interval: return Figured{"interval", 1};
      // PostgreSQL 8 read TRUE and FALSE as casts to bool, so Redshift may name them `bool`.
      case Kind::Value:
        if (redshift() && static_cast<sql::ValueKind>(node.tag) == sql::ValueKind::Boolean) return std::nullopt;
        return Figured{};
      case Kind::Function: return function_name(node);
      case Kind::Case: {
        if (const Node* otherwise = node.at(1)) {
          auto named = figure(*otherwise);
          if (!named) return std::nullopt;
          if (named->strength > 1) return named;
        }
        return Figured{"case", 1};
      }
      case Kind::Array:
        if ((node.flags & sql::k_keyword) != 0) return Figured{"array", 2};
        return Figured{};
      case Kind::Tuple: return Figured{"row", 2};
      case Kind::AtTimeZone: return Figured{"timezone", 2};
      case Kind::Substring: return Figured{"substring", 2};
      case Kind::Position: return Figured{"position", 2};
      case Kind::Overlay: return Figured{"overlay", 2};
      case Kind::Trim: {
        const std::string where = ascii_lower(node.text());
        return Figured{where == "leading" ? "ltrim" : where == "trailing" ? "rtrim" : "btrim", 2};
      }
      // PostgreSQL 8 named EXTRACT `date_part` and EXISTS and subqueries `?column?`.
      case Kind::Extract:
        if (redshift()) return std::nullopt;
        return Figured{"extract", 2};
      case Kind::Exists:
        if (redshift()) return std::nullopt;
        return Figured{"exists", 2};
      case Kind::Subquery:
        if (redshift()) return std::nullopt;
        return subquery_name(*node.at(0));
      default: return Figured{};
    }
  }

 private:
  [[nodiscard]] bool redshift() const { return context_.dialect == SqlDialect::Redshift; }

  std::optional<Figured> function_name(const Node& call) {
    const Node* function = call.at(sql::k_function_name);
    if (function == nullptr || function->count() == 0) return Figured{};
    const Node& last = *function->at(function->count() - 1);
    if (last.kind != Kind::Identifier) return Figured{};
    return Figured{fold_ident(last, context_.dialect), 2};
  }

  // The name of the subquery's one column: its first select item's, in the first branch of a
  // set operation; a `*` there is named by the analysis of the subquery.
  std::optional<Figured> subquery_name(const Node& query) {
    const Node* body = sql::query_body(query);
    while (body != nullptr && (body->kind == Kind::SetOperation || body->kind == Kind::Parenthesized)) {
      body = body->kind == Kind::SetOperation ? body->at(0) : sql::query_body(*body->at(0));
    }
    if (body == nullptr) return Figured{};
    if (body->kind == Kind::Values) return Figured{"column1", 2};
    const Node* items = body->kind == Kind::Select ? body->at(sql::k_select_items) : nullptr;
    if (items == nullptr || items->count() == 0) return Figured{};
    const Node& item = *items->at(0);
    if (item.kind == Kind::SelectItem && item.count() == 2) return Figured{fold_ident(*item.at(1), context_.dialect), 2};
    const Node& expression = item.kind == Kind::SelectItem ? *item.at(0) : item;
    if (expression.kind == Kind::Wildcard) {
      auto analyzed = analyze_query(context_, query, *scope_.ctes, &scope_);
      if (!analyzed || analyzed->columns.empty()) return Figured{};
      return Figured{analyzed->columns.front().name, 2};
    }
    auto named = figure(expression);
    if (!named) return std::nullopt;
    return Figured{named->strength > 0 ? named->name : "?column?", 2};
  }

  AnalyzeContext& context_;
  const Scope& scope_;
};

// DuckDB's print of a type in a cast, for the types whose print is known (as DuckDB 1.5 prints
// them: the names its grammar has no keyword for are quoted, `json` in lower case).
std::optional<std::string> duckdb_type_name(std::string_view written) {
  const TypeWords type = type_words(written);
  if (type.quoted) return std::nullopt;
  struct Spelling {
    std::string_view written;
    std::string_view name;
  };
  static constexpr Spelling k_spellings[] = {
      {"int", "INTEGER"},          {"integer", "INTEGER"},        {"int4", "INTEGER"},         {"signed", "INTEGER"},
      {"bigint", "BIGINT"},        {"int8", "BIGINT"},            {"long", "BIGINT"},          {"smallint", "SMALLINT"},
      {"int2", "SMALLINT"},        {"short", "SMALLINT"},         {"tinyint", "\"TINYINT\""},  {"int1", "\"TINYINT\""},
      {"hugeint", "\"HUGEINT\""},  {"double", "\"DOUBLE\""},      {"double precision", "\"DOUBLE\""},
      {"float8", "\"DOUBLE\""},    {"real", "FLOAT"},             {"float4", "FLOAT"},         {"float", "FLOAT"},
      {"boolean", "BOOLEAN"},      {"bool", "BOOLEAN"},           {"logical", "BOOLEAN"},      {"varchar", "VARCHAR"},
      {"text", "VARCHAR"},         {"string", "VARCHAR"},         {"bpchar", "VARCHAR"},       {"char", "VARCHAR(1)"},
      {"character varying", "VARCHAR"},                           {"date", "\"DATE\""},        {"time", "TIME"},
      {"timestamp", "TIMESTAMP"},  {"datetime", "TIMESTAMP"},     {"timestamptz", "\"TIMESTAMP WITH TIME ZONE\""},
      {"timestamp with time zone", "\"TIMESTAMP WITH TIME ZONE\""}, {"interval", "INTERVAL"},  {"blob", "\"BLOB\""},
      {"bytea", "\"BLOB\""},       {"uuid", "\"UUID\""},          {"json", "\"json\""},
  };
  if (type.words == "decimal" || type.words == "numeric") {
    // Without a width DuckDB prints DECIMAL; a width and scale are not read here.
    if (type.first_parameter.empty()) return std::string("DECIMAL");
    return std::nullopt;
  }
  // `char(n)` and other written parameters are not read here.
  if (type.words.find('[') != std::string::npos || !type.first_parameter.empty()) return std::nullopt;
  for (const Spelling& spelling : k_spellings) {
    if (type.words == spelling.written) return std::string(spelling.name);
  }
  return std::nullopt;
}

bool is_duckdb_operator(std::string_view op) {
  static constexpr std::array<std::string_view, 15> k_operators{"+",  "-",  "*",  "/",  "%",  "||", "=",  "<>",
                                                                "!=", "<",  ">",  "<=", ">=", "AND", "OR"};
  return std::find(k_operators.begin(), k_operators.end(), op) != k_operators.end();
}

// DuckDB's print of an expression (`ParsedExpression::ToString`), for the forms whose print is
// known: columns, numbers and strings, casts to known types, plain calls, `count(*)`, and
// arithmetic, comparisons and AND/OR, each operation in parentheses. None for anything else.
std::optional<std::string> duckdb_print(const Node& node) {
  switch (node.kind) {
    case Kind::Identifier:
    case Kind::CompoundIdentifier: return sql::print_sql(node);
    case Kind::Value: {
      const auto kind = static_cast<sql::ValueKind>(node.tag);
      if (kind == sql::ValueKind::String) return std::string(node.text());
      if (kind == sql::ValueKind::Number && std::all_of(node.text().begin(), node.text().end(),
                                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        return std::string(node.text());
      }
      return std::nullopt;
    }
    case Kind::Nested: return node.at(0) != nullptr ? duckdb_print(*node.at(0)) : std::nullopt;
    case Kind::Cast: {
      if (node.at(2) != nullptr || (node.text() != "::" && node.text() != "CAST" && node.text() != "TRY_CAST")) return std::nullopt;
      auto inner = duckdb_print(*node.at(0));
      auto type = duckdb_type_name(node.at(1)->text());
      if (!inner || !type) return std::nullopt;
      return std::string(node.text() == "TRY_CAST" ? "TRY_CAST(" : "CAST(") + *inner + " AS " + *type + ")";
    }
    case Kind::BinaryOp: {
      if (node.count() < 2) return std::nullopt;
      std::string text;
      for (std::size_t index = 0; index < node.count(); ++index) {
        auto operand = duckdb_print(*node.at(index));
        if (!operand) return std::nullopt;
        if (index == 0) {
          text = std::move(*operand);
          continue;
        }
        std::string_view op = sql::chain_op(node, index - 1);
        if (!is_duckdb_operator(op)) return std::nullopt;
        if (op == "<>") op = "!=";
        text = "(" + text + " " + std::string(op) + " " + *operand + ")";
      }
      return text;
    }
    case Kind::Function: {
      const Node* name = node.at(sql::k_function_name);
      const Node* args = node.at(sql::k_function_args);
      for (const std::size_t slot : {std::size_t{sql::k_function_parameters}, std::size_t{sql::k_function_filter},
                                     std::size_t{sql::k_function_within}, std::size_t{sql::k_function_over}}) {
        if (node.at(slot) != nullptr) return std::nullopt;
      }
      if (name == nullptr || name->count() != 1 || name->at(0)->kind != Kind::Identifier || args == nullptr ||
          node.tag != 0) {
        return std::nullopt;
      }
      const std::string function = name->at(0)->quoted() ? std::string(name->at(0)->text())
                                                            : ascii_lower(name->at(0)->text());
      if (function == "count" && args->count() == 1 && args->at(0)->kind == Kind::Wildcard &&
          args->at(0)->at(0) == nullptr && args->flags == 0) {
        return std::string("count_star()");
      }
      std::string text = function + "(";
      if ((args->flags & sql::k_distinct) != 0) text += "DISTINCT ";
      if ((args->flags & sql::k_all) != 0) return std::nullopt;
      for (std::size_t index = 0; index < args->count(); ++index) {
        auto argument = duckdb_print(*args->at(index));
        if (!argument) return std::nullopt;
        if (index > 0) text += ", ";
        text += *argument;
      }
      return text + ")";
    }
    default: return std::nullopt;
  }
}

// Parentheses around a column keep its name in every dialect.
const Node* column_inside(const Node& expression) {
  const Node* named = &expression;
  while (named->kind == Kind::Nested && named->at(0) != nullptr) named = named->at(0);
  if (named->kind == Kind::Identifier || named->kind == Kind::CompoundIdentifier) return named;
  return nullptr;
}

}  // namespace

std::string unaliased_name(AnalyzeContext& context, const sql::Node& expression, const Scope& scope) {
  const SqlDialect dialect = context.dialect;
  if (const Node* column = column_inside(expression)) {
    if (column->kind == Kind::Identifier) return fold_ident(*column, dialect);
    return fold_ident(*column->at(column->count() - 1), dialect);
  }
  std::optional<std::string> text;
  if (dialect == SqlDialect::Postgres || dialect == SqlDialect::Redshift) {
    if (auto figured = PostgresNames(context, scope).figure(expression)) {
      return figured->strength > 0 ? std::move(figured->name) : std::string("?column?");
    }
  } else if (dialect == SqlDialect::DuckDb) {
    text = duckdb_print(expression);
  }
  if (!text) text = sql::print_sql(expression);
  return dialect.folds_to_upper() ? nuv_core::text::upper_case(*text) : nuv_core::text::lower_case(*text);
}

}  // namespace nuv_provider_sqlparser::analyze
