// One SELECT block: its output columns with their inputs, the columns that decide which rows it
// returns, and a digest of every construct that shapes those rows. The clauses run in a fixed
// order (WINDOW, FROM, LATERAL VIEW, PREWHERE, WHERE, the select list, GROUP BY, HAVING, QUALIFY,
// DISTINCT, TOP, derived sources), so a select alias is visible to the clauses after the list and
// not to those before it.

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>
#include <nuv_provider_sqlparser/sql/visit.hpp>

#include <nuv_core/text/case.hpp>

#include <algorithm>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::Kind;
using sql::Node;

// One SELECT under analysis.
struct SelectWalk {
  AnalyzeContext& context;
  // Its `projected` pointer aims at `columns` below once the walk starts, so this struct must stay
  // at one address while names are being resolved.
  Scope scope;
  QueryOut out;
  // The output columns so far. The vector may reallocate as it grows, which is why
  // `scope.projected_last` holds positions in it and not pointers.
  std::vector<Col> columns;
  // One text for each construct that shapes the rows, hashed in this order into the row digest at
  // the end; moving a push changes the digest of an unchanged query.
  std::vector<std::string> row_texts;
  // Row inputs of this SELECT's own clauses and derived sources. Those met inside select items go
  // straight to `out.row_inputs`, and the two sets are joined at the end.
  RowInputs local_rows;
  bool existence = false;  // the SELECT of an EXISTS
};

// The printed nodes of a list, separated by spaces. A null list gives an empty text and null slots
// are passed over.
std::string join_texts(const Node* list) {
  std::string text;
  if (list == nullptr) return text;
  for (const Node* node : list->children()) {
    if (node == nullptr) continue;
    if (!text.empty()) text += " ";
    sql::append_sql(text, *node);
  }
  return text;
}

void push_column(SelectWalk& walk, Col column) {
  // The position is taken before the push, so it is the one the column is about to get, and the
  // name is read before the column is moved away. A second column of the same name overwrites the
  // entry, so a lookup finds the last one.
  walk.scope.projected_last[column.name] = walk.columns.size();
  walk.columns.push_back(std::move(column));
}

const Node* rewrite_names(AnalyzeContext& context, const Scope& scope, sql::Arena& arena, const Node& node);

// A call's arguments with its date-part keyword in lower case, whatever case it was written in
// (a keyword, never a column), and every other argument rewritten.
const Node* rewrite_part_arguments(AnalyzeContext& context, const Scope& scope, sql::Arena& arena, const Node& args,
                                   std::size_t part) {
  // The parsed tree is shared and must keep its own text, so only the copy's slots are written.
  Node* copy = sql::copy_node(arena, args);
  Node** slots = sql::writable_slots(*copy);
  for (std::size_t slot = 0; slot < args.count(); ++slot) {
    const Node* child = args.at(slot);
    if (child != nullptr) {
      // Lowering the keyword makes `DAY` and `day` print alike, and so hash alike. It must not go
      // through the name rewrite, where a source column called `day` would capture it.
      child = slot == part ? sql::make_identifier(arena, nuv_core::text::lower_case(sql::print_sql(*child)), 0)
                           : rewrite_names(context, scope, arena, *child);
    }
    slots[slot] = const_cast<Node*>(child);
  }
  return copy;
}

// A copy of the expression in which every column name that resolves is the resolved column's
// text; subtrees without such a name are shared with the original.
const Node* rewrite_names(AnalyzeContext& context, const Scope& scope, sql::Arena& arena, const Node& node) {
  if (node.kind == Kind::Identifier || node.kind == Kind::CompoundIdentifier) {
    std::optional<std::string> resolved;
    if (node.kind == Kind::CompoundIdentifier) {
      resolved = resolve_column_text(context, node.children(), scope);
    } else {
      // A bare identifier has no list of parts to pass on, so a one-element array stands in for
      // it; the view of it is needed only during the call.
      Node* const single[1] = {const_cast<Node*>(&node)};
      resolved = resolve_column_text(context, NameParts(single, 1), scope);
    }
    // A name that resolves to nothing stays as written and enters the digest by its own text.
    if (!resolved) return &node;
    // The whole resolved text becomes one quoted identifier, dots included. With `x` as the alias
    // of table `t`, both `x.a` and a bare `a` become the single name `t.a`, so the choice of alias
    // does not alter the digest.
    return sql::make_identifier(arena, *resolved, '"');
  }
  std::optional<std::size_t> part;
  if (node.kind == Kind::Function) part = date_part_argument(context, node, scope);
  Node* copy = nullptr;
  for (std::size_t slot = 0; slot < node.count(); ++slot) {
    const Node* child = node.at(slot);
    // A name in a slot that holds no expression is not a column reference and must not be looked
    // up as one.
    if (child == nullptr || !is_expression_slot(node, slot)) continue;
    const Node* rewritten = part && slot == sql::k_function_args ? rewrite_part_arguments(context, scope, arena, *child, *part)
                                                                 : rewrite_names(context, scope, arena, *child);
    // The same pointer coming back means nothing below changed. A call with a date part never
    // takes this exit, because its arguments always come back as a copy.
    if (rewritten == child) continue;
    // The copy is made at the first changed child and reused for the later ones, so unchanged
    // slots still point at the original subtrees.
    if (copy == nullptr) copy = sql::copy_node(arena, node);
    sql::writable_slots(*copy)[slot] = const_cast<Node*>(rewritten);
  }
  return copy == nullptr ? &node : copy;
}

// Walks into a fresh lineage, so a failure leaves no half-collected inputs with the caller. Names
// the walk added to `context.unresolved` do stay there; a caller that carries on after a failure
// has to restore that set itself.
Walk<ExprLineage> walked_expr(AnalyzeContext& context, const Node& expression, EdgeKind position, const Scope& scope) {
  ExprLineage lineage;
  if (auto walked = walk_expr(context, expression, position, scope, lineage); !walked) return fail(std::move(walked.error()));
  return lineage;
}

// Moves the relations and diagnostics out of the lineage, which should not be read for them
// afterwards. Inputs and row inputs are left to the caller, since each caller files them
// differently.
void take_notes(QueryOut& out, ExprLineage& lineage) {
  out.relations_read.merge(lineage.relations_read);
  for (std::string& diagnostic : lineage.diagnostics) out.diagnostics.push_back(std::move(diagnostic));
}

// One output column: the expression walked from direct identity.
[[gnu::noinline]] Walk<Col> item_column(SelectWalk& walk, std::string name, const Node& expression) {
  auto lineage = walked_expr(walk.context, expression, DirectKind::Identity, walk.scope);
  if (!lineage) return fail(std::move(lineage.error()));
  walk.out.row_inputs.merge(lineage->row_inputs);
  take_notes(walk.out, *lineage);
  Col column;
  column.name = std::move(name);
  // The window text is part of every column's digest, so editing a WINDOW clause changes the
  // digests of all columns walked here, including those that use no window.
  column.expression_digest =
      digest_parts({"expr", canonical_text(walk.context, expression, walk.scope), walk.scope.window_text});
  column.inputs = std::move(lineage->inputs);
  // A walk that set no confidence, as when no column was resolved, counts as exact.
  column.confidence = lineage->confidence.value_or(Confidence::Exact);
  return column;
}

std::set<std::string> wildcard_exclusions(const SelectWalk& walk, const Node& wildcard) {
  std::set<std::string> excluded;
  // Slot 0 holds the qualifier of `t.*`; the options start at slot 1.
  for (std::size_t slot = 1; slot < wildcard.count(); ++slot) {
    const Node* option = wildcard.at(slot);
    if (option == nullptr) continue;
    if (option->kind == Kind::WildcardExcept) {
      for (const Node* name : option->children()) excluded.insert(fold_ident(*name, walk.context.dialect));
    } else if (option->kind == Kind::WildcardExclude) {
      for (const Node* name : option->children()) {
        std::vector<std::string> parts = object_name_parts(*name, walk.context.dialect);
        // Only the last part counts: `exclude (t.a)` drops `a` from every source the wildcard
        // expands, not just from `t`.
        if (!parts.empty()) excluded.insert(std::move(parts.back()));
      }
    }
  }
  return excluded;
}

// What a source's columns under `*` add to the wildcard relations; a table whose columns are
// unknown can't be listed.
Done note_wildcard_source(SelectWalk& walk, const Source& source) {
  if (source.derived) {
    // A subquery hands on the relations its own `*` listed, so nested wildcards still lead back to
    // the tables at the bottom.
    walk.out.wildcard_relations.insert(source.derived->wildcard_relations.begin(), source.derived->wildcard_relations.end());
    return done();
  }
  if (!source.columns) {
    return fail("`select *` over `" + nuv_core::lineage::to_string(*source.relation) + "`, whose columns are unknown");
  }
  walk.out.wildcard_relations.insert(*source.relation);
  return done();
}

// The columns one source gives a wildcard.
Walk<std::vector<Col>> expand_wildcard_source(SelectWalk& walk, const Source& source, const std::set<std::string>& excluded) {
  // Has to come first: it fails for a table with unknown columns, which is what allows
  // `source.columns` to be dereferenced below.
  if (auto noted = note_wildcard_source(walk, source); !noted) return fail(std::move(noted.error()));
  std::vector<Col> expanded;
  if (source.derived) {
    for (const Col& column : source.derived->columns) {
      if (!excluded.contains(column.name)) expanded.push_back(column);
    }
    return expanded;
  }
  const std::string relation_text = nuv_core::lineage::to_string(*source.relation);
  expanded.reserve(source.columns->size());
  for (const std::string& column : *source.columns) {
    if (!excluded.contains(column)) expanded.push_back(table_col(*source.relation, relation_text, column));
  }
  return expanded;
}

// `column` must be a valid position, and a table source must have known columns. `expand_layout`
// ensures the latter by noting every source before it builds any column.
Col source_col(const Source& source, std::size_t column) {
  if (source.derived) return source.derived->columns[column];
  return table_col(*source.relation, nuv_core::lineage::to_string(*source.relation), (*source.columns)[column]);
}

// One column of a USING join as `*` lists it: a source's own column, or a USING column listed
// once with the inputs of every joined column of its name, its digest hashing theirs.
Col joined_col(const Scope& scope, const JoinedColumn& joined) {
  // Each member is a pair of source position and column position. The first one supplies the
  // output name, so the list must not be empty.
  Col first = source_col(scope.sources[joined.members.front().first], joined.members.front().second);
  if (joined.members.size() == 1) return first;
  std::vector<Col> members;
  members.reserve(joined.members.size());
  for (const auto& [position, column] : joined.members) members.push_back(source_col(scope.sources[position], column));
  // The views point into `members`, which is not changed again. `first` is a separate copy, so
  // overwriting its digest leaves them valid. For `a join b using (id)` the hashed parts are
  // "using", the digest of `a`'s `id` and that of `b`'s.
  std::vector<std::string_view> parts{"using"};
  for (const Col& member : members) parts.push_back(member.expression_digest);
  first.expression_digest = digest_parts(std::span<const std::string_view>(parts));
  for (const Col& member : members) {
    first.inputs.insert(member.inputs.begin(), member.inputs.end());
    // The merged column is only as certain as its least certain member.
    first.confidence = lower(first.confidence, member.confidence);
  }
  return first;
}

// The columns of a FROM item with USING joins, in the order its joins laid out.
Done expand_layout(SelectWalk& walk, const JoinedColumns& layout, const std::set<std::string>& excluded) {
  // The layout covers the half-open range from `first` to `end`. All its sources are noted before
  // a column is pushed, even one whose columns are all excluded.
  for (std::size_t position = layout.first; position < layout.end; ++position) {
    if (auto noted = note_wildcard_source(walk, walk.scope.sources[position]); !noted) return noted;
  }
  for (const JoinedColumn& joined : layout.columns) {
    if (!excluded.contains(joined.name)) push_column(walk, joined_col(walk.scope, joined));
  }
  return done();
}

// Searches from the innermost level outward and takes the first match. One part is compared with
// the source's name; several are compared with the tail of a table's relation, so `s.t.*` finds
// `db.s.t` but never a derived source.
const Source* wildcard_source(const SelectWalk& walk, const std::vector<std::string>& parts) {
  for (const Scope* level = &walk.scope; level != nullptr; level = level->outer) {
    for (const Source& source : level->sources) {
      if (parts.size() == 1) {
        if (source.name == parts.front()) return &source;
        continue;
      }
      if (!source.is_table()) continue;
      const auto& relation = source.relation->parts();
      if (relation.size() >= parts.size() &&
          std::equal(parts.begin(), parts.end(), relation.end() - static_cast<std::ptrdiff_t>(parts.size()))) {
        return &source;
      }
    }
  }
  return nullptr;
}

[[gnu::noinline]] Done select_wildcard(SelectWalk& walk, const Node& wildcard) {
  // These options are refused before the EXISTS shortcut, so they fail there too.
  for (std::size_t slot = 1; slot < wildcard.count(); ++slot) {
    const Node* option = wildcard.at(slot);
    if (option == nullptr) continue;
    if (option->kind == Kind::WildcardIlike || option->kind == Kind::WildcardReplace || option->kind == Kind::WildcardRename ||
        option->kind == Kind::Alias) {
      return fail("`*` with ILIKE, REPLACE, RENAME or an alias is not supported");
    }
  }
  // An EXISTS asks only whether a row is there, so `*` adds no columns, and a table with unknown
  // columns is no failure in this place.
  if (walk.existence) return done();
  const std::set<std::string> excluded = wildcard_exclusions(walk, wildcard);
  const Node* qualifier = wildcard.at(0);
  if (qualifier == nullptr) {
    // Walks sources and USING layouts side by side, which needs the layouts sorted by `first` and
    // not overlapping: one that was passed over would hold back all after it. With three sources
    // and a layout covering 1 up to 3, source 0 expands alone, then the layout, and `position`
    // jumps to 3.
    auto layout = walk.scope.using_layouts.begin();
    for (std::size_t position = 0; position < walk.scope.sources.size();) {
      if (layout != walk.scope.using_layouts.end() && layout->first == position) {
        if (auto expanded = expand_layout(walk, *layout, excluded); !expanded) return expanded;
        position = layout->end;
        ++layout;
        continue;
      }
      auto expanded = expand_wildcard_source(walk, walk.scope.sources[position], excluded);
      if (!expanded) return fail(std::move(expanded.error()));
      for (Col& column : *expanded) push_column(walk, std::move(column));
      ++position;
    }
    return done();
  }
  if (qualifier->kind != Kind::ObjectName) return fail("wildcards over expressions are not supported");
  const Source* source = wildcard_source(walk, object_name_parts(*qualifier, walk.context.dialect));
  if (source == nullptr) return fail("`" + sql::print_sql(*qualifier) + ".*` names no source in scope");
  // A qualified `t.*` ignores the USING layouts and lists the source's own columns, joined ones
  // included.
  auto expanded = expand_wildcard_source(walk, *source, excluded);
  if (!expanded) return fail(std::move(expanded.error()));
  for (Col& column : *expanded) push_column(walk, std::move(column));
  return done();
}

[[gnu::noinline]] Done select_item(SelectWalk& walk, const Node& item) {
  if (item.kind == Kind::Wildcard) return select_wildcard(walk, item);
  // An item without an alias is its expression alone.
  const bool aliased = item.kind == Kind::SelectItem;
  if (aliased && (item.count() > 2 || (item.flags & sql::k_parenthesized) != 0)) {
    return fail("multi-alias select items are not supported");
  }
  const Node& expression = aliased ? *item.at(0) : item;
  if (expression.kind == Kind::Wildcard) return select_wildcard(walk, expression);
  // `* ILIKE 'pattern'` may reach here read as a LIKE over the wildcard.
  if (expression.kind == Kind::Like && expression.at(0) != nullptr && expression.at(0)->kind == Kind::Wildcard) {
    return fail("`*` with ILIKE, REPLACE, RENAME or an alias is not supported");
  }
  std::string name = aliased && item.count() == 2 ? fold_ident(*item.at(1), walk.context.dialect)
                                    : unaliased_name(walk.context, expression, walk.scope);
  auto column = item_column(walk, std::move(name), expression);
  if (!column) return fail(std::move(column.error()));
  // Pushed only after the expression was walked and its digest made, so an item can refer to
  // earlier items by alias but not to itself: in `a + 1 as a` the inner `a` is never this column.
  push_column(walk, std::move(*column));
  return done();
}

[[gnu::noinline]] Done walk_windows(SelectWalk& walk, const Node* windows) {
  if (windows == nullptr || windows->count() == 0) return done();
  for (const Node* definition : windows->children()) {
    const Node* body = definition->at(1);
    // Only a window with a full specification can be looked up by name. Any other definition still
    // counts through the text below.
    if (body != nullptr && body->kind == Kind::WindowSpec) {
      walk.scope.windows[fold_ident(*definition->at(0), walk.context.dialect)] = body;
    }
    if (!walk.scope.window_text.empty()) walk.scope.window_text += ", ";
    sql::append_sql(walk.scope.window_text, *definition);
  }
  walk.row_texts.push_back("window " + walk.scope.window_text);
  return done();
}

[[gnu::noinline]] Done walk_lateral_views(SelectWalk& walk, const Node* views) {
  if (views == nullptr) return done();
  for (const Node* view : views->children()) {
    const Node& expression = *view->at(0);
    auto lineage = walked_expr(walk.context, expression, DirectKind::Transformation, walk.scope);
    if (!lineage) return fail(std::move(lineage.error()));
    std::string name;
    if (const Node* view_name = view->at(1); view_name != nullptr && view_name->count() > 0) {
      const Node& last = *view_name->at(view_name->count() - 1);
      if (last.kind == Kind::Identifier) name = fold_ident(last, walk.context.dialect);
    }
    const std::string text = canonical_text(walk.context, expression, walk.scope);
    auto derived = std::make_shared<QueryOut>();
    // Slots from 2 on are the column aliases. Which output of the expression feeds which alias is
    // not tracked: in `lateral view explode(m) t as k, v` both `k` and `v` get all inputs of
    // `explode(m)`, and only the alias text sets their digests apart.
    for (std::size_t slot = 2; slot < view->count(); ++slot) {
      const Node& alias = *view->at(slot);
      Col column;
      column.name = fold_ident(alias, walk.context.dialect);
      column.inputs = lineage->inputs;
      column.expression_digest = digest_parts({"lateral", text, alias.text()});
      column.confidence = lineage->confidence.value_or(Confidence::Exact);
      derived->columns.push_back(std::move(column));
    }
    walk.row_texts.push_back(std::string("lateral view ") + ((view->flags & sql::k_outer) != 0 ? "true" : "false") + " " + text);
    walk.out.relations_read.merge(lineage->relations_read);
    // Added after its expression was walked, so a later view can read this one's columns while the
    // view cannot read its own.
    walk.scope.sources.emplace_back(std::move(name), std::shared_ptr<const QueryOut>(std::move(derived)));
  }
  return done();
}

// An absent clause adds nothing. A present one adds exactly one row text, and only if its walk
// succeeded; a failed call leaves `row_texts` and `local_rows` as they were, which the second
// attempt at WHERE depends on.
[[gnu::noinline]] Done clause(SelectWalk& walk, const Node* expression, std::string_view word, IndirectKind kind) {
  if (expression == nullptr) return done();
  if (auto walked = row_input_expr(walk.context, *expression, kind, walk.scope, walk.out, walk.local_rows); !walked) {
    return walked;
  }
  walk.row_texts.push_back(std::string(word) + " " + canonical_text(walk.context, *expression, walk.scope));
  return done();
}

void add_group_rows(SelectWalk& walk, const Col& column) {
  for (const auto& [input, kind] : column.inputs) walk.local_rows.insert({input, IndirectKind::GroupBy});
}

// A column without inputs, such as a constant, gives false, which does no harm under GROUP BY ALL
// because it has no inputs to add either.
bool has_direct_aggregation(const Col& column) {
  return std::any_of(column.inputs.begin(), column.inputs.end(), [](const ColumnInput& input) {
    return is_direct(input.second) && std::get<DirectKind>(input.second) == DirectKind::Aggregation;
  });
}

[[gnu::noinline]] Done walk_group_by(SelectWalk& walk, const Node* group_by) {
  const bool all = group_by != nullptr && (group_by->flags & sql::k_all) != 0;
  const Node* modifiers = group_by != nullptr ? group_by->at(1) : nullptr;
  if (all) {
    walk.row_texts.push_back("group by all " + join_texts(modifiers));
    // GROUP BY ALL takes its keys from the select list: every column without a directly aggregated
    // input is one. In `select a, sum(b)` the key is `a`, provided the walk marked `b` as
    // aggregated.
    for (const Col& column : walk.columns) {
      if (!has_direct_aggregation(column)) add_group_rows(walk, column);
    }
    return done();
  }
  // Pushed even when there is no GROUP BY, so this part is present in the digest of any SELECT
  // that does not group by all.
  walk.row_texts.push_back("group modifiers " + join_texts(modifiers));
  if (group_by == nullptr || group_by->at(0) == nullptr) return done();
  for (const Node* expression : group_by->at(0)->children()) {
    // A literal may be a position: `group by 2` stands for the second output column. Bare names
    // are not tried against the output here but go through `clause`, where source columns come
    // before select aliases.
    if (expression->kind == Kind::Value) {
      if (const Col* target = order_by_target(walk.context, *expression, walk.columns)) {
        add_group_rows(walk, *target);
        walk.row_texts.push_back("group " + target->expression_digest);
        continue;
      }
    }
    if (auto grouped = clause(walk, expression, "group", IndirectKind::GroupBy); !grouped) return grouped;
  }
  return done();
}

[[gnu::noinline]] Done walk_distinct(SelectWalk& walk, const Node* distinct) {
  if (distinct == nullptr) return done();
  if (distinct->kind == Kind::DistinctOn) {
    for (const Node* expression : distinct->children()) {
      if (auto walked = clause(walk, expression, "distinct on", IndirectKind::GroupBy); !walked) return walked;
    }
  }
  walk.row_texts.emplace_back("distinct");
  // DISTINCT compares whole output rows, so the inputs of each output column help decide which
  // rows remain.
  for (const Col& column : walk.columns) add_group_rows(walk, column);
  return done();
}

// The keys of the ORDER BY that decides this SELECT's rows: an output column by position or bare
// name gives that column's inputs; any other key but a literal is read in this SELECT's scope. A
// literal that is no position, or a key that does not resolve, is kept by text with a note.
[[gnu::noinline]] void walk_row_order(SelectWalk& walk, RowOrder& order) {
  for (const Node* item : order.order_by->children()) {
    const Node& expression = *item->at(0);
    if (const Col* target = order_by_target(walk.context, expression, walk.columns)) {
      // The column's digest replaces the key's own text, so `order by 1` and the name of the first
      // column give the same part when their ordering matches.
      order.parts.push_back(target->expression_digest + " " + sql::print_ordering(*item));
      for (const auto& [input, kind] : target->inputs) walk.local_rows.insert({input, IndirectKind::Sort});
      continue;
    }
    order.parts.push_back(sql::print_sql(*item));
    // A key that fails to resolve is only noted here, not an error, so the names its walk reported
    // as unresolved are taken back below.
    const std::set<ColumnRef> unresolved_before = walk.context.unresolved;
    if (expression.kind != Kind::Value &&
        row_input_expr(walk.context, expression, IndirectKind::Sort, walk.scope, walk.out, walk.local_rows)) continue;
    walk.context.unresolved = unresolved_before;
    walk.out.diagnostics.push_back("an ORDER BY " + describe_kind(expression) +
                                   " over a set operation or subquery was not resolved; the sort is recorded by text only");
  }
}

[[gnu::noinline]] void merge_derived_sources(SelectWalk& walk) {
  for (const Source& source : walk.scope.sources) {
    if (!source.derived) continue;
    // Whatever decides the rows of a subquery also decides the rows read from it. The sets are
    // copied because the derived query is shared and constant.
    walk.local_rows.insert(source.derived->row_inputs.begin(), source.derived->row_inputs.end());
    walk.out.relations_read.insert(source.derived->relations_read.begin(), source.derived->relations_read.end());
    walk.out.diagnostics.insert(walk.out.diagnostics.end(), source.derived->diagnostics.begin(),
                                source.derived->diagnostics.end());
    walk.row_texts.push_back("derived " + source.name + " " + source.derived->row_digest);
  }
}

// Snowflake and DuckDB (and the permissive generic setting) resolve a name in WHERE that no source
// has to the select item of that alias.
bool aliases_in_where(SqlDialect dialect) {
  return dialect == SqlDialect::Snowflake || dialect == SqlDialect::DuckDb || dialect == SqlDialect::Generic;
}

bool has_alias(const Node& select) {
  const Node* items = select.at(sql::k_select_items);
  if (items == nullptr) return false;
  return std::any_of(items->slots(), items->slots() + items->count(),
                     [](const Node* item) { return item->kind == Kind::SelectItem && item->count() == 2; });
}

}  // namespace

Done row_input_expr(AnalyzeContext& context, const sql::Node& expression, IndirectKind kind, const Scope& scope, QueryOut& out,
                    RowInputs& local_rows) {
  auto lineage = walked_expr(context, expression, kind, scope);
  if (!lineage) return fail(std::move(lineage.error()));
  for (const auto& [input, edge] : lineage->inputs) {
    // A direct edge is recorded under the clause's kind, while an indirect edge found deeper in
    // the expression keeps its own.
    local_rows.insert({input, is_direct(edge) ? kind : std::get<IndirectKind>(edge)});
  }
  local_rows.merge(lineage->row_inputs);
  take_notes(out, *lineage);
  return done();
}

std::string canonical_text(AnalyzeContext& context, const sql::Node& expression, const Scope& scope) {
  // A few replaced names at most: a small first block.
  sql::Arena arena(2048);
  // The rewritten nodes live in the local arena, so the text must be printed before it goes. Names
  // resolve against the scope as it stands now: the same expression can give another text once
  // more sources or output columns were added.
  return sql::print_canonical_sql(*rewrite_names(context, scope, arena, expression));
}

Walk<QueryOut> analyze_select(AnalyzeContext& context, const sql::Node& select, const CteScope& ctes, const Scope* outer,
                              RowOrder* order) {
  // On the heap: the walk recurses through here once per nested query.
  auto walk_owner = std::make_unique<SelectWalk>(SelectWalk{context, {}, {}, {}, {}, {}});
  SelectWalk& walk = *walk_owner;
  // The node is recognised by its address, so only the very SELECT marked as the EXISTS body
  // matches, not one nested in it.
  walk.existence = &select == context.existence_body;
  walk.scope.ctes = &ctes;
  walk.scope.outer = outer;
  // From here on the output columns can be found by name as they are pushed, which is what makes a
  // select alias visible to the clauses after the list.
  walk.scope.projected = &walk.columns;
  if (auto walked = walk_windows(walk, select.at(sql::k_select_window)); !walked) return fail(std::move(walked.error()));
  if (const Node* from = select.at(sql::k_select_from)) {
    for (const Node* item : from->children()) {
      if (auto bound = bind_from_item(context, *item, walk.scope, walk.out, walk.local_rows, walk.row_texts); !bound) {
        return fail(std::move(bound.error()));
      }
    }
  }
  if (auto walked = walk_lateral_views(walk, select.at(sql::k_select_lateral_views)); !walked) {
    return fail(std::move(walked.error()));
  }
  if (auto walked = clause(walk, select.at(sql::k_select_prewhere), "prewhere", IndirectKind::Filter); !walked) {
    return fail(std::move(walked.error()));
  }
  // Warehouses that let WHERE name a select alias: a WHERE that does not resolve before the select
  // list is walked again after it, its row text keeping its place.
  const Node* where = select.at(sql::k_select_where);
  std::optional<std::size_t> deferred_where;
  // What the first WHERE walk could not resolve: reported after all when the select list fails
  // first, except names that are select aliases (the deferred walk would have found them).
  std::set<ColumnRef> where_unresolved;
  {
    std::set<ColumnRef> unresolved_before = context.unresolved;
    if (auto walked = clause(walk, where, "where", IndirectKind::Filter); !walked) {
      if (!aliases_in_where(context.dialect) || !has_alias(select)) return fail(std::move(walked.error()));
      // After the swap the context is back to its state before the walk, and `unresolved_before`,
      // despite its name, holds the set as the failed walk left it. The loop keeps the difference.
      std::swap(context.unresolved, unresolved_before);
      for (const ColumnRef& reference : unresolved_before) {
        if (!context.unresolved.contains(reference)) where_unresolved.insert(reference);
      }
      // An empty text holds the place of WHERE, so the digest does not depend on whether the
      // clause resolved at the first or the second attempt.
      deferred_where = walk.row_texts.size();
      walk.row_texts.emplace_back();
    }
  }
  if (const Node* items = select.at(sql::k_select_items)) {
    for (const Node* item : items->children()) {
      if (item->kind == Kind::SelectItem && item->count() == 2) {
        // All aliases are collected before any item is walked, so a bare name that matches the
        // alias of a later item is not reported as a column its table lacks.
        walk.scope.aliases.push_back(fold_ident(*item->at(1), context.dialect));
      }
    }
    walk.columns.reserve(items->count());  // a `*` may add more
    for (const Node* item : items->children()) {
      if (auto walked = select_item(walk, *item); !walked) {
        for (const ColumnRef& reference : where_unresolved) {
          const auto& aliases = walk.scope.aliases;
          if (std::find(aliases.begin(), aliases.end(), reference.column) == aliases.end()) context.unresolved.insert(reference);
        }
        return fail(std::move(walked.error()));
      }
    }
  }
  if (deferred_where) {
    std::vector<std::string> texts;
    // The texts are set aside so that `clause` pushes into an empty list; its single text is then
    // moved into the reserved place. With two texts before WHERE, `deferred_where` is 2 and the
    // new text lands at index 2.
    std::swap(texts, walk.row_texts);
    if (auto walked = clause(walk, where, "where", IndirectKind::Filter); !walked) return fail(std::move(walked.error()));
    texts[*deferred_where] = std::move(walk.row_texts.back());
    walk.row_texts = std::move(texts);
  }
  if (auto walked = walk_group_by(walk, select.at(sql::k_select_group_by)); !walked) return fail(std::move(walked.error()));
  if (auto walked = clause(walk, select.at(sql::k_select_having), "having", IndirectKind::Filter); !walked) {
    return fail(std::move(walked.error()));
  }
  if (auto walked = clause(walk, select.at(sql::k_select_qualify), "qualify", IndirectKind::Filter); !walked) {
    return fail(std::move(walked.error()));
  }
  if (auto walked = walk_distinct(walk, select.at(sql::k_select_distinct)); !walked) return fail(std::move(walked.error()));
  if (const Node* top = select.at(sql::k_select_top)) walk.row_texts.push_back("top " + sql::print_sql(*top));
  // Needs `walk.columns` intact to match positions and names, so it has to run before the columns
  // are moved out.
  if (order != nullptr) walk_row_order(walk, *order);
  merge_derived_sources(walk);
  // Leaves the vector behind `scope.projected` emptied, so no name may be resolved in this scope
  // after this line.
  walk.out.columns = std::move(walk.columns);
  walk.out.row_inputs.insert(walk.local_rows.begin(), walk.local_rows.end());
  walk.out.row_digest = digest_parts(walk.row_texts);
  // `out` is a member and not a local variable, so without the explicit move the return would copy
  // it.
  return std::move(walk.out);
}

}  // namespace nuv_provider_sqlparser::analyze
