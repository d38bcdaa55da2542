// FROM sources and joins: binds each source into the SELECT's scope (tables with the columns the
// schema knows, CTE references, derived tables, parenthesised joins), records the relations read,
// the columns ON and USING read as join row inputs, and the join keys: equalities between single
// unchanged columns of two different relations.

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <algorithm>
#include <map>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::JoinOp;
using sql::Kind;
using sql::Node;

using KeyGroups = std::map<std::pair<RelationName, RelationName>, std::vector<std::pair<ColumnRef, ColumnRef>>>;

// The name a supported join leaves in the row texts; none for an operator the walk refuses.
std::optional<std::string_view> join_kind_name(JoinOp op) {
  switch (op) {
    case JoinOp::Join:
    case JoinOp::Inner:
    case JoinOp::StraightJoin: return "inner";
    case JoinOp::Left:
    case JoinOp::LeftOuter: return "left";
    case JoinOp::Right:
    case JoinOp::RightOuter: return "right";
    case JoinOp::Full:
    case JoinOp::FullOuter: return "full";
    case JoinOp::Cross: return "cross";
    case JoinOp::Semi:
    case JoinOp::LeftSemi: return "semi";
    case JoinOp::RightSemi: return "right semi";
    case JoinOp::Anti:
    case JoinOp::LeftAnti: return "anti";
    case JoinOp::RightAnti: return "right anti";
    default: return std::nullopt;
  }
}

// The side whose rows a join gives: both, or only one for SEMI and ANTI joins (the other side
// only decides which of them remain).
enum class KeptSide : std::uint8_t { Both, Left, Right };

KeptSide kept_side(JoinOp op) {
  switch (op) {
    case JoinOp::Semi:
    case JoinOp::LeftSemi:
    case JoinOp::Anti:
    case JoinOp::LeftAnti: return KeptSide::Left;
    case JoinOp::RightSemi:
    case JoinOp::RightAnti: return KeptSide::Right;
    default: return KeptSide::Both;
  }
}

// The sources [first, end) leave the join's result: names and `*` after the join no longer reach
// them. The index of source names keeps the first source of each name, so an entry of one of
// them goes, and the sources from `first` on are indexed again as lookups reach them.
void hide_sources(Scope& scope, std::size_t first, std::size_t end) {
  for (std::size_t position = first; position < end; ++position) scope.sources[position].hidden = true;
  if (scope.named_sources <= first) return;
  for (std::size_t position = first; position < scope.named_sources; ++position) {
    const Source& source = scope.sources[position];
    auto found = scope.source_names.find(source.name);
    if (source.hidden && found != scope.source_names.end() && found->second == position) scope.source_names.erase(found);
  }
  scope.named_sources = first;
}

std::vector<std::string> alias_columns(const Node* alias, SqlDialect dialect) {
  std::vector<std::string> names;
  if (alias == nullptr) return names;
  for (std::size_t slot = 1; slot < alias->count(); ++slot) names.push_back(fold_ident(*alias->at(slot), dialect));
  return names;
}

std::string alias_name(const Node* alias, SqlDialect dialect) {
  if (alias == nullptr || alias->count() == 0) return {};
  return fold_ident(*alias->at(0), dialect);
}

QueryOut table_query_out(const RelationName& relation, const std::vector<std::string>& columns) {
  QueryOut out;
  const std::string relation_text = nuv_core::lineage::to_string(relation);
  out.columns.reserve(columns.size());
  for (const std::string& column : columns) out.columns.push_back(table_col(relation, relation_text, column));
  out.row_digest = digest_parts({"table", relation_text});
  out.relations_read.insert(relation);
  return out;
}

Done bind_source(AnalyzeContext& context, const Node& source, Scope& scope, QueryOut& out,
                 std::vector<std::string>& row_texts);

[[gnu::noinline]] Done bind_table(AnalyzeContext& context, const Node& table, Scope& scope, QueryOut& out, std::vector<std::string>& row_texts) {
  const Node& name = *table.at(0);
  if (table.at(2) != nullptr) return fail("table function `" + sql::print_sql(name) + "` is not supported");
  std::vector<std::string> parts = object_name_parts(name, context.dialect);
  const Node* alias = table.at(1);
  std::string source_name = alias != nullptr ? alias_name(alias, context.dialect) : (parts.empty() ? "" : parts.back());
  const std::vector<std::string> renames = alias_columns(alias, context.dialect);
  if (parts.size() == 1) {
    if (auto cte = scope.ctes->find(parts.front()); cte != scope.ctes->end()) {
      // A reference that renames columns gets its own copy; the CTE itself never changes.
      std::shared_ptr<const QueryOut> result = cte->second;
      if (!renames.empty()) {
        auto copy = std::make_shared<QueryOut>(*cte->second);
        if (auto renamed = rename_columns(copy->columns, renames); !renamed) return renamed;
        result = std::move(copy);
      }
      row_texts.push_back("cte " + parts.front());
      scope.sources.emplace_back(std::move(source_name), std::move(result));
      return done();
    }
  }
  auto relation = RelationName::make(std::move(parts));
  if (!relation) {
    return fail("invalid table name `" + sql::print_sql(name) + "`: " + nuv_core::lineage::to_string(relation.error()));
  }
  std::optional<nuv_sdk::contracts::sql_lineage::RelationColumns> known = context.schema.relation_columns(*relation);
  const std::string relation_text = nuv_core::lineage::to_string(*relation);
  row_texts.push_back("table " + relation_text);
  out.relations_read.insert(*relation);
  if (known && known->declared_by) context.declared_lists.try_emplace(*relation, *known->declared_by);
  if (renames.empty()) {
    std::optional<std::vector<std::string>> columns;
    if (known) columns = std::move(known->names);
    scope.sources.emplace_back(std::move(source_name), std::move(*relation), std::move(columns));
    return done();
  }
  if (!known) return fail("columns of `" + relation_text + "` are renamed by position but are unknown");
  // Declared columns come in no order of the table's own, and may be only some of them.
  if (known->declared_by) {
    return fail("columns of `" + relation_text + "` are renamed by position but only those declared for `" +
                nuv_core::lineage::to_string(*known->declared_by) + "` are known");
  }
  auto renamed_out = std::make_shared<QueryOut>(table_query_out(*relation, known->names));
  if (auto renamed = rename_columns(renamed_out->columns, renames); !renamed) return renamed;
  scope.sources.emplace_back(std::move(source_name), std::shared_ptr<const QueryOut>(std::move(renamed_out)));
  return done();
}

Done bind_derived(AnalyzeContext& context, const Node& derived, Scope& scope) {
  const bool lateral = (derived.flags & sql::k_lateral) != 0;
  auto query = analyze_query(context, *derived.at(0), *scope.ctes, lateral ? &scope : scope.outer);
  if (!query) return fail(std::move(query.error()));
  const Node* alias = derived.at(1);
  if (auto renamed = rename_columns(query->columns, alias_columns(alias, context.dialect)); !renamed) return renamed;
  scope.sources.emplace_back(alias_name(alias, context.dialect), std::make_shared<const QueryOut>(std::move(*query)));
  return done();
}

// `(a JOIN b USING (k)) AS j(k1, x1)`: PostgreSQL (and Redshift and the standard) make the join
// one source `j`, its columns as `*` lists them renamed by position from the first, the names
// of the tables inside out of reach; Spark and Databricks do the same but want a name for every
// column. DuckDB reads neither the alias nor its columns. Where the warehouse's rule is not
// known the model is refused rather than traced under names that may be wrong.
[[gnu::noinline]] Done rename_joined(AnalyzeContext& context, const Node& alias, Scope& scope, std::size_t first) {
  const SqlDialect dialect = context.dialect;
  if (dialect == SqlDialect::DuckDb) return done();
  const bool spark = dialect == SqlDialect::Spark || dialect == SqlDialect::Databricks;
  if (!spark && dialect != SqlDialect::Postgres && dialect != SqlDialect::Redshift && dialect != SqlDialect::Generic) {
    return fail("columns renamed by the alias of a parenthesised join are not supported in " + std::string(dialect.name()));
  }
  for (std::size_t position = first; position < scope.sources.size(); ++position) {
    const Source& inner = scope.sources[position];
    if (inner.hidden) continue;
    if (inner.is_table() && !inner.columns) {
      return fail("columns of `" + nuv_core::lineage::to_string(*inner.relation) + "` are renamed by position but are unknown");
    }
    if (std::optional<RelationName> declared = declared_list_of(context, inner)) {
      return fail("columns of a join are renamed by position but only those declared for `" +
                  nuv_core::lineage::to_string(*declared) + "` are known");
    }
  }
  auto joined = std::make_shared<QueryOut>();
  auto columns = star_columns(scope, first, scope.sources.size(), {}, joined->wildcard_relations);
  if (!columns) return fail(std::move(columns.error()));
  joined->columns = std::move(*columns);
  const std::vector<std::string> names = alias_columns(&alias, dialect);
  if (spark && names.size() < joined->columns.size()) {
    return fail(std::to_string(names.size()) + " column names given for " + std::to_string(joined->columns.size()) + " columns");
  }
  if (auto renamed = rename_columns(joined->columns, names); !renamed) return renamed;
  // What the derived tables inside give the SELECT stays with the join that now holds them.
  std::vector<std::string> derived_texts;
  for (std::size_t position = first; position < scope.sources.size(); ++position) {
    const Source& inner = scope.sources[position];
    if (!inner.derived) continue;
    joined->row_inputs.insert(inner.derived->row_inputs.begin(), inner.derived->row_inputs.end());
    joined->relations_read.insert(inner.derived->relations_read.begin(), inner.derived->relations_read.end());
    joined->diagnostics.insert(joined->diagnostics.end(), inner.derived->diagnostics.begin(), inner.derived->diagnostics.end());
    derived_texts.push_back("derived " + inner.name + " " + inner.derived->row_digest);
  }
  joined->row_digest = digest_parts(derived_texts);
  hide_sources(scope, first, scope.sources.size());
  std::erase_if(scope.using_layouts, [&](const JoinedColumns& laid) { return laid.first >= first; });
  scope.sources.erase(scope.sources.begin() + static_cast<std::ptrdiff_t>(first), scope.sources.end());
  scope.sources.emplace_back(alias_name(&alias, dialect), std::shared_ptr<const QueryOut>(std::move(joined)));
  return done();
}

Done bind_source(AnalyzeContext& context, const Node& source, Scope& scope, QueryOut& out,
                 std::vector<std::string>& row_texts) {
  switch (source.kind) {
    case Kind::TableRef: return bind_table(context, source, scope, out, row_texts);
    case Kind::Derived: return bind_derived(context, source, scope);
    case Kind::NestedJoin: {
      // The inner joins' row inputs go straight to the SELECT's. An alias after the parentheses
      // is read only when it renames columns; otherwise the inner sources keep their own names.
      const std::size_t first = scope.sources.size();
      RowInputs inner_rows;
      auto bound = bind_from_item(context, *source.at(0), scope, out, inner_rows, row_texts);
      out.row_inputs.insert(inner_rows.begin(), inner_rows.end());
      if (!bound) return bound;
      const Node* alias = source.at(1);
      if (alias == nullptr || alias->count() < 2) return done();
      return rename_joined(context, *alias, scope, first);
    }
    default: return fail("unsupported FROM source: " + describe_kind(source));
  }
}

void split_conjuncts(const Node& condition, std::vector<const Node*>& conjuncts) {
  std::vector<const Node*> stack{&condition};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (node->kind == Kind::Nested && node->at(0) != nullptr) {
      stack.push_back(node->at(0));
      continue;
    }
    const bool conjunction = node->kind == Kind::BinaryOp && node->count() > 1 && node->ops()[0] == "AND";
    if (!conjunction) {
      conjuncts.push_back(node);
      continue;
    }
    for (std::size_t slot = node->count(); slot > 0; --slot) stack.push_back(node->at(slot - 1));
  }
}

// The base column an operand stands for when it is one unchanged column (through parentheses and
// casts).
std::optional<ColumnRef> join_key_column(AnalyzeContext& context, const Node& operand, const Scope& scope) {
  const Node* node = &operand;
  while ((node->kind == Kind::Nested || node->kind == Kind::Cast) && node->at(0) != nullptr) node = node->at(0);
  std::optional<ResolvedColumn> resolved;
  if (node->kind == Kind::CompoundIdentifier) {
    resolved = resolve_column(context, node->children(), scope);
  } else if (node->kind == Kind::Identifier) {
    Node* const single[1] = {const_cast<Node*>(node)};
    resolved = resolve_column(context, NameParts(single, 1), scope);
  }
  if (!resolved) return std::nullopt;
  return single_identity_input(*resolved);
}

void add_key_pair(KeyGroups& groups, ColumnRef left, ColumnRef right) {
  if (left.relation == right.relation) return;
  auto key = left.relation < right.relation ? std::pair{left.relation, right.relation} : std::pair{right.relation, left.relation};
  groups[std::move(key)].emplace_back(std::move(left), std::move(right));
}

void record_groups(AnalyzeContext& context, KeyGroups& groups) {
  for (auto& [relations, pairs] : groups) {
    if (auto key = JoinKey::make(std::move(pairs))) context.join_keys.insert(std::move(*key));
  }
}

[[gnu::noinline]] Done walk_on(AnalyzeContext& context, const Node& condition, Scope& scope, QueryOut& out, RowInputs& local_rows,
             std::vector<std::string>& row_texts) {
  if (auto walked = row_input_expr(context, condition, IndirectKind::Join, scope, out, local_rows); !walked) return walked;
  row_texts.push_back("on " + canonical_text(context, condition, scope));
  std::vector<const Node*> conjuncts;
  split_conjuncts(condition, conjuncts);
  KeyGroups groups;
  for (const Node* conjunct : conjuncts) {
    const bool equality = conjunct->kind == Kind::BinaryOp && conjunct->count() == 2 &&
                          (conjunct->ops()[0] == "=" || conjunct->ops()[0] == "==");
    if (!equality) continue;
    auto left = join_key_column(context, *conjunct->at(0), scope);
    if (!left) continue;
    auto right = join_key_column(context, *conjunct->at(1), scope);
    if (!right) continue;
    add_key_pair(groups, std::move(*left), std::move(*right));
  }
  record_groups(context, groups);
  return done();
}

// The columns of the sources [first, end) in the order `*` lists them: a range some USING join
// already laid out gives its layout, every other source its own columns.
std::vector<JoinedColumn> joined_columns(const Scope& scope, std::size_t first, std::size_t end) {
  std::vector<JoinedColumn> columns;
  auto layout = std::find_if(scope.using_layouts.begin(), scope.using_layouts.end(),
                             [&](const JoinedColumns& laid) { return laid.first >= first; });
  for (std::size_t position = first; position < end;) {
    if (layout != scope.using_layouts.end() && layout->first == position && layout->end <= end) {
      for (const JoinedColumn& column : layout->columns) {
        if (!scope.sources[column.members.front().first].hidden) columns.push_back(column);
      }
      position = layout->end;
      ++layout;
      continue;
    }
    const Source& source = scope.sources[position];
    const auto at = static_cast<std::uint32_t>(position);
    if (source.hidden) {
      ++position;
      continue;
    }
    if (source.derived) {
      for (std::size_t column = 0; column < source.derived->columns.size(); ++column) {
        columns.push_back({{{at, static_cast<std::uint32_t>(column)}}, source.derived->columns[column].name});
      }
    } else if (source.columns) {
      for (std::size_t column = 0; column < source.columns->size(); ++column) {
        columns.push_back({{{at, static_cast<std::uint32_t>(column)}}, (*source.columns)[column]});
      }
    } else {
      columns.push_back({{{at, JoinedColumn::k_unknown}}, {}});
    }
    ++position;
  }
  return columns;
}

// The one column of a side named `column`: none when the side has none, and when it has more
// than one, an error in the dialects that refuse such a join (PostgreSQL, DuckDB and the others
// but Spark and Databricks, which take the first).
Walk<std::optional<std::size_t>> using_side_column(const std::vector<JoinedColumn>& side, const std::string& column,
                                                   std::string_view side_name, SqlDialect dialect) {
  std::optional<std::size_t> found;
  for (std::size_t index = 0; index < side.size(); ++index) {
    if (side[index].name != column || side[index].name.empty()) continue;
    if (!found) {
      found = index;
      continue;
    }
    if (dialect == SqlDialect::Spark || dialect == SqlDialect::Databricks) break;
    return fail("the USING column `" + column + "` is more than one column of the join's " + std::string(side_name) +
                " side");
  }
  return found;
}

// PostgreSQL, Redshift, Spark and Databricks list the USING columns first, in the USING list's
// order, then the rest of the left side and then the rest of the right, as the SQL standard
// has it; DuckDB (and the others, as far as is known) list a USING column at its place on the
// left and leave it out on the right.
bool using_columns_first(SqlDialect dialect) {
  return dialect == SqlDialect::Postgres || dialect == SqlDialect::Redshift || dialect == SqlDialect::Spark ||
         dialect == SqlDialect::Databricks;
}

// The layout of [first, end) replaces the layouts inside that range.
void keep_layout(Scope& scope, JoinedColumns layout) {
  std::erase_if(scope.using_layouts,
                [&](const JoinedColumns& laid) { return laid.first >= layout.first && laid.end <= layout.end; });
  auto place = std::find_if(scope.using_layouts.begin(), scope.using_layouts.end(),
                            [&](const JoinedColumns& laid) { return laid.first > layout.first; });
  scope.using_layouts.insert(place, std::move(layout));
}

// The USING of one join reads only its two sides: the sources of this FROM item bound before the
// joined source ([left_start, right_start)) and those the joined source bound; other
// comma-separated items keep their own columns. Each USING column is one column of the joined
// row, with the inputs of both sides' columns of its name.
[[gnu::noinline]] Done walk_using(AnalyzeContext& context, const Node& using_list, Scope& scope, std::size_t left_start,
                                  std::size_t right_start, KeptSide kept, RowInputs& local_rows,
                                  std::vector<std::string>& row_texts) {
  const bool first = using_columns_first(context.dialect);
  std::vector<std::string> names;
  for (const Node* written : using_list.children()) {
    const std::vector<std::string> parts = object_name_parts(*written, context.dialect);
    names.push_back(parts.empty() ? std::string() : parts.back());
  }
  std::vector<JoinedColumn> left = joined_columns(scope, left_start, right_start);
  std::vector<JoinedColumn> right = joined_columns(scope, right_start, scope.sources.size());
  std::vector<bool> left_merged(left.size(), false);
  std::vector<bool> right_merged(right.size(), false);
  std::vector<JoinedColumn> merged;
  KeyGroups groups;
  for (const std::string& column : names) {
    auto on_left = using_side_column(left, column, "left", context.dialect);
    if (!on_left) return fail(std::move(on_left.error()));
    auto on_right = using_side_column(right, column, "right", context.dialect);
    if (!on_right) return fail(std::move(on_right.error()));
    // Every column of the name on either side is read to join; its unchanged base columns are
    // the key candidates of its side.
    auto read_side = [&](const std::vector<JoinedColumn>& side, std::optional<std::size_t> found) {
      std::vector<ColumnRef> keys;
      if (!found) return keys;
      for (const auto& [position, index] : side[*found].members) {
        auto resolved = source_column(scope.sources[position], column);
        if (!resolved) continue;
        for (const auto& [input, kind] : resolved->inputs) local_rows.insert({input, IndirectKind::Join});
        if (auto key = single_identity_input(*resolved)) keys.push_back(std::move(*key));
      }
      return keys;
    };
    std::vector<ColumnRef> left_keys = read_side(left, *on_left);
    std::vector<ColumnRef> right_keys = read_side(right, *on_right);
    row_texts.push_back("using " + column);
    // A key only where each side's column is one unchanged base column.
    if (left_keys.size() == 1 && right_keys.size() == 1 && right[**on_right].members.size() == 1) {
      add_key_pair(groups, std::move(left_keys.front()), std::move(right_keys.front()));
    }
    if (!*on_left || !*on_right || left_merged[**on_left] || right_merged[**on_right]) continue;
    // A SEMI or ANTI join gives the kept side's own column of the name, first where USING
    // columns come first; the other side's is hidden with its side.
    if (kept != KeptSide::Both) {
      const bool left_kept = kept == KeptSide::Left;
      if (first) {
        (left_kept ? left_merged[**on_left] : right_merged[**on_right]) = true;
        merged.push_back(left_kept ? left[**on_left] : right[**on_right]);
      }
      continue;
    }
    JoinedColumn both = left[**on_left];
    both.members.insert(both.members.end(), right[**on_right].members.begin(), right[**on_right].members.end());
    left_merged[**on_left] = true;
    right_merged[**on_right] = true;
    if (first) merged.push_back(std::move(both));
    else left[**on_left] = std::move(both);
  }
  record_groups(context, groups);
  JoinedColumns layout{left_start, scope.sources.size(), std::move(merged)};
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (!first || !left_merged[index]) layout.columns.push_back(std::move(left[index]));
  }
  for (std::size_t index = 0; index < right.size(); ++index) {
    if (!right_merged[index]) layout.columns.push_back(std::move(right[index]));
  }
  keep_layout(scope, std::move(layout));
  return done();
}

}  // namespace

Col table_col(const RelationName& relation, const std::string& relation_text, const std::string& column) {
  Col col;
  col.name = column;
  col.expression_digest = digest_parts({"column", relation_text + "." + column});
  col.inputs.insert({ColumnRef{relation, column}, EdgeKind{DirectKind::Identity}});
  col.confidence = Confidence::Exact;
  return col;
}

Done rename_columns(std::vector<Col>& columns, const std::vector<std::string>& names) {
  if (names.size() > columns.size()) {
    return fail(std::to_string(names.size()) + " column names given for " + std::to_string(columns.size()) + " columns");
  }
  for (std::size_t position = 0; position < names.size(); ++position) columns[position].name = names[position];
  return done();
}

Done bind_from_item(AnalyzeContext& context, const sql::Node& item, Scope& scope, QueryOut& out, RowInputs& local_rows,
                    std::vector<std::string>& row_texts) {
  const std::size_t item_start = scope.sources.size();
  if (auto bound = bind_source(context, *item.at(0), scope, out, row_texts); !bound) return bound;
  for (std::size_t slot = 1; slot < item.count(); ++slot) {
    const Node& join = *item.at(slot);
    const std::size_t right_start = scope.sources.size();
    if (auto bound = bind_source(context, *join.at(0), scope, out, row_texts); !bound) return bound;
    const auto kind = join_kind_name(sql::join_op(join));
    if (!kind) return fail("unsupported join: " + describe_kind(join));
    row_texts.emplace_back(*kind);
    const Node* condition = join.at(1);
    const KeptSide kept = kept_side(sql::join_op(join));
    if (condition != nullptr && condition->kind == Kind::On) {
      if (auto walked = walk_on(context, *condition->at(0), scope, out, local_rows, row_texts); !walked) return walked;
    } else if (condition != nullptr && condition->kind == Kind::Using) {
      if (auto walked = walk_using(context, *condition, scope, item_start, right_start, kept, local_rows, row_texts); !walked) {
        return walked;
      }
    } else if ((join.flags & sql::k_natural) != 0) {
      return fail("NATURAL joins are not supported");
    }
    if (kept == KeptSide::Left) hide_sources(scope, right_start, scope.sources.size());
    if (kept == KeptSide::Right) hide_sources(scope, item_start, right_start);
  }
  return done();
}

}  // namespace nuv_provider_sqlparser::analyze
