// Query levels: WITH (each CTE analysed once, in order, seeing only the CTEs before it), the body
// (SELECT, parenthesised query, set operation, VALUES), and the ORDER BY that decides rows only
// together with LIMIT, OFFSET or FETCH. Every level re-digests its body's row digest.

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <algorithm>
#include <unordered_map>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::Kind;
using sql::Node;

[[gnu::noinline]] Done add_ctes(AnalyzeContext& context, const Node& with, CteScope& level, const Scope* outer) {
  if ((with.flags & sql::k_recursive) != 0) return fail("recursive CTEs are not supported");
  for (const Node* cte : with.children()) {
    auto result = analyze_query(context, *cte->at(2), level, outer);
    if (!result) return fail(std::move(result.error()));
    if (const Node* names = cte->at(1)) {
      std::vector<std::string> folded;
      folded.reserve(names->count());
      for (const Node* name : names->children()) folded.push_back(fold_ident(*name, context.dialect));
      if (auto renamed = rename_columns(result->columns, folded); !renamed) return renamed;
    }
    level.insert_or_assign(fold_ident(*cte->at(0), context.dialect), std::make_shared<const QueryOut>(std::move(*result)));
  }
  return done();
}

void add_sort_rows(QueryOut& out, const Col& column) {
  for (const auto& [input, kind] : column.inputs) out.row_inputs.insert({input, IndirectKind::Sort});
}

[[gnu::noinline]] void order_rows(AnalyzeContext& context, const Node& order_by, QueryOut& out, std::vector<std::string>& parts) {
  if ((order_by.flags & sql::k_all) != 0) {
    for (const Col& column : out.columns) add_sort_rows(out, column);
    parts.push_back("order by all " + sql::print_sql(order_by));
    return;
  }
  for (const Node* item : order_by.children()) {
    const Node& expression = *item->at(0);
    if (const Col* target = order_by_target(context, expression, out.columns)) {
      parts.push_back(target->expression_digest + " " + sql::print_ordering(*item));
      add_sort_rows(out, *target);
      continue;
    }
    parts.push_back(sql::print_sql(*item));
    out.diagnostics.push_back("an ORDER BY " + describe_kind(expression) +
                              " over a set operation or subquery was not resolved; the sort is recorded by text only");
  }
}

// A SELECT whose TOP or DISTINCT ON keeps rows by the query's ORDER BY.
bool ranks_rows(const Node& body) {
  if (body.kind != Kind::Select) return false;
  const Node* distinct = body.at(sql::k_select_distinct);
  return body.at(sql::k_select_top) != nullptr || (distinct != nullptr && distinct->kind == Kind::DistinctOn);
}

// Result column of a set operation over a pair of columns (either may be missing for BY NAME).
// The left column is the running result of the fold and is taken over: copying its inputs at every
// branch made a union of n branches cost n squared.
Col set_column(Col* left, const Col* right, std::string_view op) {
  Col column;
  column.name = left != nullptr ? left->name : right->name;
  column.expression_digest = digest_parts({left != nullptr ? std::string_view(left->expression_digest) : std::string_view(),
                                           op, right != nullptr ? std::string_view(right->expression_digest) : std::string_view()});
  if (left != nullptr) column.inputs = std::move(left->inputs);
  if (right != nullptr) column.inputs.insert(right->inputs.begin(), right->inputs.end());
  column.confidence = left != nullptr && right != nullptr ? lower(left->confidence, right->confidence)
                      : left != nullptr                   ? left->confidence
                                                          : right->confidence;
  return column;
}

// BY NAME: columns paired by name in the left branch's order, then the right-only ones in theirs.
std::vector<Col> pair_by_name(std::vector<Col>& left, const std::vector<Col>& right, std::string_view op) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> right_by_name;
  for (std::size_t position = right.size(); position > 0; --position) {
    right_by_name[right[position - 1].name].push_back(position - 1);
  }
  std::vector<bool> used(right.size(), false);
  std::vector<Col> columns;
  columns.reserve(left.size() + right.size());
  for (Col& column : left) {
    const Col* partner = nullptr;
    auto found = right_by_name.find(column.name);
    if (found != right_by_name.end() && !found->second.empty()) {
      used[found->second.back()] = true;
      partner = &right[found->second.back()];
      found->second.pop_back();
    }
    columns.push_back(set_column(&column, partner, op));
  }
  for (std::size_t position = 0; position < right.size(); ++position) {
    if (!used[position]) columns.push_back(set_column(nullptr, &right[position], op));
  }
  return columns;
}

// While a branch of the body an EXISTS asks about is walked, that branch is the body asked
// about: its `*` reads nothing either. Anything else leaves the context as it is.
class ExistenceBranch {
 public:
  ExistenceBranch(AnalyzeContext& context, const Node& body, const Node* branch)
      : context_(context), saved_(context.existence_body) {
    if (saved_ == &body) context_.existence_body = branch;
  }
  ExistenceBranch(const ExistenceBranch&) = delete;
  ExistenceBranch& operator=(const ExistenceBranch&) = delete;
  ~ExistenceBranch() { context_.existence_body = saved_; }

 private:
  AnalyzeContext& context_;
  const Node* saved_;
};

// Folds the branches of one set-operation list from the left: ((b0 op0 b1) op1 b2) ...
[[gnu::noinline]] Walk<QueryOut> analyze_set_operation(AnalyzeContext& context, const Node& set_operation, const CteScope& ctes,
                                     const Scope* outer) {
  // Under EXISTS a branch's `*` lists nothing, so branches may differ in width: only whether
  // rows exist counts there, and every column a branch reads is a filter input.
  const bool existence = context.existence_body == &set_operation;
  auto branch = [&](std::size_t index) {
    ExistenceBranch asked(context, set_operation, set_operation.at(index));
    return analyze_body(context, *set_operation.at(index), ctes, outer);
  };
  auto result = branch(0);
  if (!result) return result;
  // Whether every input of the running result's columns is already a group_by row input, so a
  // DISTINCT step only needs to add the new branch's inputs.
  bool grouped = false;
  for (std::size_t index = 1; index < set_operation.count(); ++index) {
    auto right = branch(index);
    if (!right) return right;
    const std::string_view op = sql::set_operator(set_operation, index - 1);
    const std::string_view quantifier = sql::set_quantifier(set_operation, index - 1);
    const bool by_name = quantifier.ends_with("BY NAME");
    QueryOut& left = *result;
    std::vector<Col> columns;
    if (by_name) {
      columns = pair_by_name(left.columns, right->columns, op);
    } else {
      if (left.columns.size() != right->columns.size() && !existence) {
        return fail(std::string(op) + " branches have " + std::to_string(left.columns.size()) + " and " +
                    std::to_string(right->columns.size()) + " columns");
      }
      const std::size_t width = std::max(left.columns.size(), right->columns.size());
      columns.reserve(width);
      for (std::size_t position = 0; position < width; ++position) {
        Col* left_column = position < left.columns.size() ? &left.columns[position] : nullptr;
        const Col* right_column = position < right->columns.size() ? &right->columns[position] : nullptr;
        columns.push_back(set_column(left_column, right_column, op));
      }
    }
    left.row_inputs.merge(right->row_inputs);
    left.relations_read.merge(right->relations_read);
    left.wildcard_relations.merge(right->wildcard_relations);
    for (std::string& diagnostic : right->diagnostics) left.diagnostics.push_back(std::move(diagnostic));
    const bool distinct = quantifier != "ALL" && quantifier != "ALL BY NAME";
    if (distinct) {
      const std::vector<Col>& new_inputs = grouped ? right->columns : columns;
      for (const Col& column : new_inputs) {
        for (const auto& [input, kind] : column.inputs) left.row_inputs.insert({input, IndirectKind::GroupBy});
      }
    }
    grouped = distinct;
    left.columns = std::move(columns);
    left.row_digest = digest_parts({left.row_digest, op, quantifier, right->row_digest});
  }
  return result;
}

// Each cell is an expression in the scope the VALUES list stands in (the sources before it when
// it is LATERAL, and the queries around it), so a cell may read columns (the usual unpivot,
// `lateral (values (o.a), (o.b))`) or hold a subquery. Column k reads what the k-th cells of all
// rows read. A column of cells that read nothing keeps the digest of its position alone, which
// the printed list in the row digest already tells apart.
[[gnu::noinline]] Walk<QueryOut> analyze_values(AnalyzeContext& context, const Node& values, const CteScope& ctes,
                                                const Scope* outer) {
  QueryOut out;
  const std::size_t width = values.count() > 0 ? values.at(0)->count() : 0;
  out.columns.reserve(width);
  for (std::size_t position = 1; position <= width; ++position) out.columns.push_back(values_column(position, context.dialect));
  Scope scope;
  scope.ctes = &ctes;
  scope.outer = outer;
  std::vector<bool> reads(width, false);  // whether some cell of the column reads anything
  for (const Node* row : values.children()) {
    if (row->count() != width) {
      return fail("VALUES rows of " + std::to_string(width) + " and " + std::to_string(row->count()) + " values");
    }
    for (std::size_t position = 0; position < width; ++position) {
      ExprLineage lineage;
      if (auto walked = walk_expr(context, *row->at(position), DirectKind::Identity, scope, lineage); !walked) {
        return fail(std::move(walked.error()));
      }
      Col& column = out.columns[position];
      if (lineage.confidence) column.confidence = lower(column.confidence, *lineage.confidence);
      reads[position] = reads[position] || lineage.confidence || !lineage.inputs.empty() || !lineage.relations_read.empty();
      column.inputs.merge(lineage.inputs);
      out.row_inputs.merge(lineage.row_inputs);
      out.relations_read.merge(lineage.relations_read);
      for (std::string& diagnostic : lineage.diagnostics) out.diagnostics.push_back(std::move(diagnostic));
    }
  }
  for (std::size_t position = 0; position < width; ++position) {
    if (!reads[position]) continue;
    std::vector<std::string> parts{"values", std::to_string(position + 1)};
    for (const Node* row : values.children()) parts.push_back(canonical_text(context, *row->at(position), scope));
    out.columns[position].expression_digest = digest_parts(parts);
  }
  out.row_digest = digest_parts({"values", sql::print_sql(values)});
  return out;
}

// LIMIT, OFFSET and FETCH counts read no column of their own query, but a count may be a
// subquery (`limit (select count(*) from t)`, or correlated inside a LATERAL one): what it reads
// decides which rows remain, and the tables it reads are read.
[[gnu::noinline]] Done read_row_counts(AnalyzeContext& context, const Node* limit, const Node* fetch, const CteScope& ctes,
                                       const Scope* outer, QueryOut& out) {
  const Node* counts[] = {limit != nullptr ? limit->at(0) : nullptr, limit != nullptr ? limit->at(1) : nullptr,
                          fetch != nullptr ? fetch->at(0) : nullptr};
  std::optional<Scope> scope;
  for (const Node* count : counts) {
    if (count == nullptr || count->kind == Kind::Value || count->kind == Kind::Raw) continue;
    if (!scope) {
      scope.emplace();
      scope->ctes = &ctes;
      scope->outer = outer;
    }
    ExprLineage lineage;
    if (auto walked = walk_expr(context, *count, IndirectKind::Filter, *scope, lineage); !walked) return walked;
    for (const auto& [input, edge] : lineage.inputs) {
      out.row_inputs.insert({input, is_direct(edge) ? IndirectKind::Filter : std::get<IndirectKind>(edge)});
    }
    out.row_inputs.merge(lineage.row_inputs);
    out.relations_read.merge(lineage.relations_read);
    for (std::string& diagnostic : lineage.diagnostics) out.diagnostics.push_back(std::move(diagnostic));
  }
  return done();
}

}  // namespace

Walk<QueryOut> analyze_query(AnalyzeContext& context, const sql::Node& query, const CteScope& ctes, const Scope* outer) {
  if (sql::query_uses_pipes(query)) return fail("pipe syntax is not supported");
  // Only a level with a WITH clause needs its own map; the CTE results stay shared.
  std::optional<CteScope> level;
  if (const Node* with = sql::query_with(query)) {
    level.emplace(ctes);
    if (auto added = add_ctes(context, *with, *level, outer); !added) return fail(std::move(added.error()));
  }
  const CteScope& visible = level ? *level : ctes;
  const Node& body_node = *sql::query_body(query);
  const Node* limit = sql::query_limit(query);
  const Node* fetch = sql::query_fetch(query);
  const Node* order_by = sql::query_order_by(query);
  const bool ordered = order_by != nullptr && (limit != nullptr || fetch != nullptr || ranks_rows(body_node));
  // A SELECT body reads the keys in its own scope; ORDER BY ALL and other bodies by output column.
  RowOrder order{order_by, {}};
  const bool in_select = ordered && body_node.kind == Kind::Select && (order_by->flags & sql::k_all) == 0;
  auto body = in_select ? analyze_select(context, body_node, visible, outer, &order) : analyze_body(context, body_node, visible, outer);
  if (!body) return body;
  if (auto read = read_row_counts(context, limit, fetch, visible, outer, *body); !read) return fail(std::move(read.error()));
  std::vector<std::string> parts{std::move(body->row_digest)};
  if (limit != nullptr) parts.push_back(sql::print_sql(*limit));
  if (fetch != nullptr) parts.push_back(sql::print_sql(*fetch));
  if (in_select) {
    for (std::string& part : order.parts) parts.push_back(std::move(part));
  } else if (ordered) {
    order_rows(context, *order_by, *body, parts);
  }
  body->row_digest = digest_parts(parts);
  return body;
}

Walk<QueryOut> analyze_body(AnalyzeContext& context, const sql::Node& body, const CteScope& ctes, const Scope* outer) {
  switch (body.kind) {
    case Kind::Select: return analyze_select(context, body, ctes, outer);
    case Kind::Parenthesized: {
      ExistenceBranch asked(context, body, sql::query_body(*body.at(0)));
      return analyze_query(context, *body.at(0), ctes, outer);
    }
    case Kind::SetOperation: return analyze_set_operation(context, body, ctes, outer);
    case Kind::Values: return analyze_values(context, body, ctes, outer);
    default: return fail("unsupported query body: " + describe_kind(body));
  }
}

const Col* order_by_target(AnalyzeContext& context, const sql::Node& expression, const std::vector<Col>& columns) {
  if (expression.kind == Kind::Value) {
    if (static_cast<sql::ValueKind>(expression.tag) != sql::ValueKind::Number) return nullptr;
    std::string_view digits = expression.text();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return nullptr;
    std::size_t position = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return nullptr;
      position = position * 10 + static_cast<std::size_t>(c - '0');
    }
    if (position < 1 || position > columns.size()) return nullptr;
    return &columns[position - 1];
  }
  if (expression.kind == Kind::Identifier) {
    const std::string name = fold_ident(expression, context.dialect);
    for (const Col& column : columns) {
      if (column.name == name) return &column;
    }
  }
  return nullptr;
}

Col values_column(std::size_t position, SqlDialect dialect) {
  Col column;
  switch (dialect.value()) {
    case SqlDialect::DuckDb: column.name = "col" + std::to_string(position - 1); break;
    case SqlDialect::Spark:
    case SqlDialect::Databricks: column.name = "col" + std::to_string(position); break;
    case SqlDialect::Snowflake: column.name = "COLUMN" + std::to_string(position); break;
    default: column.name = "column" + std::to_string(position); break;
  }
  column.expression_digest = digest_parts({"values", std::to_string(position)});
  column.confidence = Confidence::Exact;
  return column;
}

}  // namespace nuv_provider_sqlparser::analyze
