// Expression lineage: the columns one expression reads, each with the edge kind of the position it
// stands in. The walk carries a position P; operands of operators and functions sit at P′ (an
// identity becomes a transformation), aggregate arguments at aggregation, CASE conditions,
// window keys and nested queries' rows at indirect kinds. Forms the walk has no rule for are
// searched for column names only, and refused when they hide a construct whose meaning would be
// lost that way (a subquery, a window function, CASE, a lambda).

#include "analyze/walk.hpp"

#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <algorithm>

namespace nuv_provider_sqlparser::analyze {

namespace {

using sql::Kind;
using sql::Node;

// The date and time parts the dialects' date functions take (and their abbreviations), sorted.
constexpr std::string_view k_date_parts[] = {
    "c", "cent", "cents", "centuries", "century", "d", "day", "dayofmonth", "dayofweek", "dayofweekiso", "dayofyear",
    "days", "dd", "dec", "decade", "decades", "decs", "dow", "dow_iso", "doy", "dw", "dw_iso", "dy", "epoch",
    "epoch_microsecond", "epoch_microseconds", "epoch_millisecond", "epoch_milliseconds", "epoch_nanosecond",
    "epoch_nanoseconds", "epoch_second", "epoch_seconds", "h", "hh", "hour", "hours", "hr", "hrs", "isodow",
    "isoweek", "isoyear", "m", "mi", "microsec", "microsecond", "microseconds", "microsecs", "mil", "millennia",
    "millennium", "millisec", "millisecon", "millisecond", "milliseconds", "millisecs", "mils", "min", "mins",
    "minute", "minutes", "mm", "mon", "mons", "month", "months", "ms", "msec", "msecond", "mseconds", "msecs",
    "nanosec", "nanosecond", "nanoseconds", "nanosecs", "ns", "nsec", "nsecond", "nseconds", "q", "qtr", "qtrs",
    "quarter", "quarters", "s", "sec", "second", "seconds", "secs", "ss", "timezone", "timezone_hour",
    "timezone_minute", "tzh", "tzm", "us", "usec", "usecond", "useconds", "usecs", "w", "week", "week_iso", "weekday",
    "weekday_iso", "weekiso", "weekofyear", "weekofyear_iso", "weekofyeariso", "weeks", "wk", "woy", "wy", "y",
    "year", "yearday", "yearofweek", "yearofweekiso", "years", "yr", "yrs", "yy", "yyy", "yyyy"};
// The lookup below is a binary search over lowercased text, so a new entry must be lowercase and
// in its sorted place. A misplaced word stops the build here instead of making some lookups miss.
static_assert(std::is_sorted(std::begin(k_date_parts), std::end(k_date_parts)));

bool is_date_part_word(const Node& argument) {
  // A quoted name or a compound one such as t.day is not a part word, so the walk goes on to
  // resolve it as a column.
  if (argument.kind != Kind::Identifier || argument.quoted()) return false;
  const std::string lowered = ascii_lower(argument.text());
  return std::binary_search(std::begin(k_date_parts), std::end(k_date_parts), std::string_view(lowered));
}

// Whether a bare name is a known column of a FROM source, here or in an enclosing SELECT: such a
// name is that column where the engine evaluates the argument a date part could stand in.
bool names_known_column(const Node& argument, const Scope& scope, SqlDialect dialect) {
  const std::string column = fold_ident(argument, dialect);
  for (const Scope* level = &scope; level != nullptr; level = level->outer) {
    for (const Source& source : level->sources) {
      if (source.find(column)) return true;
    }
  }
  return false;
}

// These stand in week order, not sorted, which is why the lookup is a linear find and not the
// binary search used for the date parts.
constexpr std::string_view k_weekdays[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};

// BigQuery's `WEEK(MONDAY)`: weeks that start on the given day.
bool is_week_starting_on(const Node& argument) {
  if (argument.kind != Kind::Function || argument.at(sql::k_function_over) != nullptr) return false;
  const Node* name = argument.at(sql::k_function_name);
  const Node* args = argument.at(sql::k_function_args);
  // The function name must be one unquoted part: a name with two parts, or a quoted one, is an
  // ordinary call and its argument is walked as a column.
  if (name == nullptr || name->count() != 1 || name->at(0)->kind != Kind::Identifier || name->at(0)->quoted()) return false;
  if (args == nullptr || args->count() != 1 || args->flags != 0) return false;
  const Node& day = *args->at(0);
  if (day.kind != Kind::Identifier || day.quoted()) return false;
  return ascii_lower(name->at(0)->text()) == "week" &&
         std::find(std::begin(k_weekdays), std::end(k_weekdays), ascii_lower(day.text())) != std::end(k_weekdays);
}

// The argument of the call that is a date-part keyword, by the function's traits: a part word
// there (or BigQuery's WEEK(MONDAY)) is one where the grammar takes a keyword, and elsewhere
// when no column in scope has its name.
std::optional<std::size_t> date_part_slot(const AnalyzeContext& context, const Node& call, const FunctionTraits* traits,
                                          const Scope& scope) {
  // A negative part_slot marks a function that takes no date part. The argument count is checked
  // next, so a short form of the call, with fewer arguments than part_min_arguments, has its
  // arguments walked as ordinary expressions.
  if (traits == nullptr || traits->part_slot < 0) return std::nullopt;
  const Node* args = call.at(sql::k_function_args);
  if (args == nullptr || args->count() < traits->part_min_arguments) return std::nullopt;
  const auto slot = static_cast<std::size_t>(traits->part_slot);
  const Node* argument = args->at(slot);
  if (argument == nullptr) return std::nullopt;
  // This test comes before the word test because WEEK(MONDAY) is a Function node, which
  // is_date_part_word rejects. Without it MONDAY would be walked as a column name.
  if (context.dialect == SqlDialect::BigQuery && is_week_starting_on(*argument)) return slot;
  if (!is_date_part_word(*argument)) return std::nullopt;
  // Take the argument `day` while a source has a column `day`. With part_keyword set, the slot is
  // returned and the argument is skipped. Without it the column wins, the result is empty and
  // `day` is resolved like other names.
  if (traits->part_keyword || !names_known_column(*argument, scope, context.dialect)) return slot;
  return std::nullopt;
}

// The position of a clause inside an expression: `kind` when P is direct, else P itself.
EdgeKind indirect_or_same(EdgeKind position, IndirectKind kind) {
  // The outermost indirect position wins: a direct position asked for Filter becomes Filter, while
  // a position that is already Sort stays Sort.
  return is_direct(position) ? EdgeKind{kind} : position;
}

IndirectKind kind_of_indirect(EdgeKind position, IndirectKind when_direct) {
  // The get is valid only because the direct case has been taken out first; EdgeKind holds either
  // a DirectKind or an IndirectKind.
  return is_direct(position) ? when_direct : std::get<IndirectKind>(position);
}

// An Identifier or CompoundIdentifier met as a column name.
Done resolve_name_node(AnalyzeContext& context, const Node& name, EdgeKind position, const Scope& scope,
                       ExprLineage& lineage) {
  if (name.kind == Kind::CompoundIdentifier) return resolve_identifier(context, name.children(), position, scope, lineage);
  // resolve_identifier takes a list of name parts, so a lone identifier is wrapped in a list of
  // one. The array lives on this stack frame and serves for this call only; the cast merely fits
  // the pointer type of NameParts.
  Node* const single[1] = {const_cast<Node*>(&name)};
  return resolve_identifier(context, NameParts(single, 1), position, scope, lineage);
}

Done walk_each(AnalyzeContext& context, std::span<Node* const> nodes, EdgeKind position, const Scope& scope,
               ExprLineage& lineage) {
  // Empty optional slots are skipped, and the first failure ends the walk. Edges added before that
  // failure stay in the lineage, so a caller that gets an error must not use it as a complete
  // result.
  for (const Node* node : nodes) {
    if (node == nullptr) continue;
    if (auto walked = walk_expr(context, *node, position, scope, lineage); !walked) return walked;
  }
  return done();
}

Done walk_optional(AnalyzeContext& context, const Node* node, EdgeKind position, const Scope& scope, ExprLineage& lineage) {
  if (node == nullptr) return done();
  return walk_expr(context, *node, position, scope, lineage);
}

Done walk_nested_query(AnalyzeContext& context, const Node& query, EdgeKind output, IndirectKind rows, const Scope& scope,
                       ExprLineage& lineage) {
  // Passing this scope as the outer one lets a correlated name inside the query resolve to a
  // source out here. The query also sees the CTEs visible at this point.
  auto nested = analyze_query(context, query, *scope.ctes, &scope);
  if (!nested) return fail(std::move(nested.error()));
  for (const Col& column : nested->columns) {
    // An indirect output position overrides the edge's own kind, and a direct one lets an indirect
    // edge through, as combine decides.
    for (const auto& [input, kind] : column.inputs) lineage.inputs.insert({input, combine(output, kind)});
  }
  // The kind the nested query gave its row input is dropped: seen from this expression, such a
  // column only helps decide the nested rows, so it is entered as `rows` whatever it was inside.
  for (const auto& [input, kind] : nested->row_inputs) lineage.inputs.insert({input, EdgeKind{rows}});
  lineage.relations_read.merge(nested->relations_read);
  for (std::string& diagnostic : nested->diagnostics) lineage.diagnostics.push_back(std::move(diagnostic));
  return done();
}

// EXISTS, IN (query) and scalar subqueries: rows decide a filter when P is direct.
[[gnu::noinline]] Done walk_filter_query(AnalyzeContext& context, const Node& query, EdgeKind position, const Scope& scope,
                       ExprLineage& lineage) {
  // After this line the kind is indirect in both cases, which the get below depends on. The
  // query's columns and its row inputs therefore get the same kind: Filter when P is direct, P
  // itself otherwise.
  const EdgeKind at = indirect_or_same(position, IndirectKind::Filter);
  return walk_nested_query(context, query, at, std::get<IndirectKind>(at), scope, lineage);
}

Done walk_order_keys(AnalyzeContext& context, const Node& order_by, EdgeKind position, const Scope& scope,
                     ExprLineage& lineage) {
  for (const Node* item : order_by.children()) {
    if (item == nullptr) continue;
    // Slot 0 of an item is the key expression, and only that slot is read.
    if (auto walked = walk_optional(context, item->at(0), position, scope, lineage); !walked) return walked;
  }
  return done();
}

[[gnu::noinline]] Done walk_window_spec(AnalyzeContext& context, const Node& spec, EdgeKind position, const Scope& scope, ExprLineage& lineage,
                      std::size_t depth) {
  // Slot 0 of a window specification names a base window, slot 1 holds the partition keys and slot
  // 2 the order keys.
  const EdgeKind keys = indirect_or_same(position, IndirectKind::Window);
  if (const Node* partition = spec.at(1)) {
    if (auto walked = walk_each(context, partition->children(), keys, scope, lineage); !walked) return walked;
  }
  if (const Node* order = spec.at(2)) {
    if (auto walked = walk_order_keys(context, *order, keys, scope, lineage); !walked) return walked;
  }
  // A window built on a named one reads that one's keys too; a name that is not defined adds
  // nothing. The depth bound stops windows defined in a circle.
  if (const Node* base = spec.at(0); base != nullptr && depth <= scope.windows.size()) {
    auto found = scope.windows.find(fold_ident(*base, context.dialect));
    // Suppose two windows, a and b, are each built on the other, and the walk starts at a with
    // depth 0. It goes to b at 1, a at 2 and b at 3, where 3 <= 2 fails and the recursion ends. A
    // chain without a circle is shorter than the bound, so it is read to its end.
    if (found != scope.windows.end()) return walk_window_spec(context, *found->second, position, scope, lineage, depth + 1);
  }
  return done();
}

[[gnu::noinline]] Done walk_function_args(AnalyzeContext& context, const Node& args, EdgeKind position, const Scope& scope,
                        ExprLineage& lineage, std::optional<std::size_t> date_part) {
  std::size_t index = 0;
  for (const Node* argument : args.children()) {
    if (argument == nullptr) continue;
    // An empty date_part equals no index, so nothing is skipped then. The index has to advance on
    // walked arguments too: with date_part 2, the arguments at 0 and 1 are walked and the one at 2
    // is left out.
    if (date_part == index++) continue;
    switch (argument->kind) {
      case Kind::Wildcard:
      case Kind::ArgClause: break;
      case Kind::NamedArg:
        // Slot 1 is the argument's value. Slot 0 is its name, which would be mistaken for a column
        // if it were walked.
        if (auto walked = walk_optional(context, argument->at(1), position, scope, lineage); !walked) return walked;
        break;
      case Kind::ArgOrderBy:
        // Aggregation is still a direct position, so in `string_agg(x, ',' ORDER BY y)` x is
        // entered at Aggregation and y at Sort.
        if (auto walked = walk_order_keys(context, *argument, indirect_or_same(position, IndirectKind::Sort), scope, lineage);
            !walked) {
          return walked;
        }
        break;
      case Kind::ArgLimit:
        if (auto walked = walk_optional(context, argument->at(0), position, scope, lineage); !walked) return walked;
        break;
      default:
        if (auto walked = walk_expr(context, *argument, position, scope, lineage); !walked) return walked;
    }
  }
  return done();
}

[[gnu::noinline]] Done walk_function(AnalyzeContext& context, const Node& call, EdgeKind position, const Scope& scope, ExprLineage& lineage) {
  const Node* over = call.at(sql::k_function_over);
  const FunctionTraits* traits = function_traits(call, context.dialect);
  // With an OVER clause the function gives a value per row and does not collapse them, so its
  // arguments take the P′ position: x is an aggregation edge in `sum(x)` but not in `sum(x) OVER
  // (...)`.
  const bool aggregate = over == nullptr && traits != nullptr && traits->aggregate;
  const EdgeKind arguments = is_direct(position) && aggregate ? EdgeKind{DirectKind::Aggregation} : inner_position(position);
  for (const std::size_t slot : {std::size_t{sql::k_function_args}, std::size_t{sql::k_function_parameters}}) {
    if (const Node* args = call.at(slot)) {
      std::optional<std::size_t> date_part;
      // The slot counts within the argument list, so it must not be applied to the separate
      // parameter list.
      if (slot == sql::k_function_args) date_part = date_part_slot(context, call, traits, scope);
      if (auto walked = walk_function_args(context, *args, arguments, scope, lineage, date_part); !walked) {
        return walked;
      }
    }
  }
  // FILTER and WITHIN GROUP start from the call's own position, not from `arguments`: they decide
  // which rows are used, or their order, and are not values handed to the function.
  if (auto walked = walk_optional(context, call.at(sql::k_function_filter), indirect_or_same(position, IndirectKind::Filter),
                                  scope, lineage);
      !walked) {
    return walked;
  }
  if (const Node* within = call.at(sql::k_function_within)) {
    if (auto walked = walk_order_keys(context, *within, indirect_or_same(position, IndirectKind::Sort), scope, lineage);
        !walked) {
      return walked;
    }
    // An ordered-set aggregate's value comes from its keys: `percentile_cont(0.5) WITHIN GROUP
    // (ORDER BY x)` is an aggregate of x.
    if (traits != nullptr && traits->ordered_set) {
      // This is a second pass over the same keys. A key column of such a function ends up with two
      // edges under a direct position: Sort from the pass above and the argument kind from this
      // one.
      if (auto walked = walk_order_keys(context, *within, arguments, scope, lineage); !walked) return walked;
    }
  }
  if (over == nullptr) return done();
  if (over->kind == Kind::Identifier) {
    auto found = scope.windows.find(fold_ident(*over, context.dialect));
    // A bare `OVER w` with no definition of w fails the expression, unlike an undefined base name
    // inside a specification, which walk_window_spec passes over.
    if (found == scope.windows.end()) return fail("unknown window `" + sql::print_sql(*over) + "`");
    return walk_window_spec(context, *found->second, position, scope, lineage, 0);
  }
  return walk_window_spec(context, *over, position, scope, lineage, 0);
}

[[gnu::noinline]] Done walk_case(AnalyzeContext& context, const Node& node, EdgeKind position, const Scope& scope, ExprLineage& lineage) {
  const EdgeKind condition = indirect_or_same(position, IndirectKind::Conditional);
  const EdgeKind result = inner_position(position);
  if (auto walked = walk_optional(context, node.at(0), condition, scope, lineage); !walked) return walked;
  // Slot 0 is the operand of a simple CASE, slot 1 the ELSE result, and from slot 2 on each
  // condition is followed by its result. In `CASE WHEN a > 0 THEN b ELSE c END`, a comes from slot
  // 2 at the condition kind, while b from slot 3 and c from slot 1 are read at P′.
  for (std::size_t slot = 2; slot < node.count(); slot += 2) {
    if (auto walked = walk_optional(context, node.at(slot), condition, scope, lineage); !walked) return walked;
    if (auto walked = walk_optional(context, node.at(slot + 1), result, scope, lineage); !walked) return walked;
  }
  return walk_optional(context, node.at(1), result, scope, lineage);
}

[[gnu::noinline]] Done walk_lambda(AnalyzeContext& context, const Node& node, EdgeKind position, const Scope& scope, ExprLineage& lineage) {
  // The shadowed names work as a stack: parameters are pushed before the body is walked and
  // dropped after it. Cutting back to the saved size keeps the names of an enclosing lambda in
  // place.
  const std::size_t before = lineage.shadowed.size();
  if (const Node* parameters = node.at(0)) {
    for (const Node* parameter : parameters->children()) {
      if (parameter != nullptr) lineage.shadowed.push_back(fold_ident(*parameter, context.dialect));
    }
  }
  auto walked = walk_optional(context, node.at(1), inner_position(position), scope, lineage);
  // The result is held in a variable so that this line runs on failure too; otherwise the
  // parameters would stay shadowed for the expressions walked next.
  lineage.shadowed.resize(before);
  return walked;
}

// Forms without a rule of their own: every column name inside is read at P′, in visiting order,
// unless a construct that the search would misread is inside.
[[gnu::noinline]] Done walk_generic(AnalyzeContext& context, const Node& expression, EdgeKind position, const Scope& scope,
                  ExprLineage& lineage) {
  // The search first runs to its end and only then decides. Names are resolved only when no note
  // was set, so a refused expression adds no edges. When several constructs are found, the last
  // one visited names the error.
  std::string_view note;
  std::vector<const Node*> names;
  struct Frame {
    const Node* node;
    bool noted_query;  // a query whose note its parent already gave
  };
  std::vector<Frame> stack{{&expression, false}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    const Node& node = *frame.node;
    bool query_children_noted = false;
    switch (node.kind) {
      case Kind::Identifier:
      case Kind::CompoundIdentifier: names.push_back(&node); continue;
      case Kind::InSubquery: note = "IN (subquery)"; query_children_noted = true; break;
      case Kind::Exists: note = "EXISTS"; query_children_noted = true; break;
      case Kind::Subquery: note = "a subquery"; query_children_noted = true; break;
      case Kind::Query:
        // For `EXISTS (SELECT ...)` the parent has already set the note to EXISTS. Its query child
        // arrives with noted_query set, so the more exact wording is not replaced by "a subquery".
        if (!frame.noted_query) note = "a subquery";
        break;
      case Kind::Case: note = "CASE"; break;
      case Kind::Lambda: note = "a lambda"; break;
      case Kind::Function:
        if (node.at(sql::k_function_over) != nullptr) note = "a window function";
        break;
      default: break;
    }
    // The slots are pushed from last to first because the stack gives back the last one pushed:
    // the first child is then visited first, and names are resolved in the order they stand in the
    // tree.
    for (std::size_t slot = node.count(); slot > 0; --slot) {
      const Node* child = node.at(slot - 1);
      // The null test must stay first, since is_expression_slot reads through the child pointer
      // for some kinds. The second test keeps aliases, type names and function names from being
      // taken for columns.
      if (child == nullptr || !is_expression_slot(node, slot - 1)) continue;
      stack.push_back({child, query_children_noted && child->kind == Kind::Query});
    }
  }
  if (!note.empty()) return fail(std::string(note) + " inside " + describe_kind(expression) + " is not supported");
  const EdgeKind at = inner_position(position);
  for (const Node* name : names) {
    if (auto walked = resolve_name_node(context, *name, at, scope, lineage); !walked) return walked;
  }
  return done();
}

}  // namespace

Done walk_expr(AnalyzeContext& context, const Node& expression, EdgeKind position, const Scope& scope,
               ExprLineage& lineage) {
  // Only forms that change the value use this. A bare name or a parenthesised one keeps P, so
  // `(a)` is still an identity of a, while `a + 1` is a transformation of it.
  const EdgeKind inner = inner_position(position);
  switch (expression.kind) {
    case Kind::Identifier:
    case Kind::CompoundIdentifier: return resolve_name_node(context, expression, position, scope, lineage);
    case Kind::Nested: return walk_optional(context, expression.at(0), position, scope, lineage);
    case Kind::Subscript:
    case Kind::FieldAccess:
    case Kind::JsonAccess: return walk_optional(context, expression.at(0), inner, scope, lineage);
    case Kind::Value: return resolve_position(context, expression, position, scope, lineage);
    case Kind::LiteralChain:
    case Kind::TypedString: return done();
    case Kind::Is:
    case Kind::UnaryOp:
    case Kind::BinaryOp:
    case Kind::Between:
    case Kind::InList:
    case Kind::AtTimeZone:
    case Kind::Tuple: return walk_each(context, expression.children(), inner, scope, lineage);
    // The tested value and the pattern, slots 0 and 1, are the operands walked here.
    case Kind::Like: {
      if (auto walked = walk_optional(context, expression.at(0), inner, scope, lineage); !walked) return walked;
      return walk_optional(context, expression.at(1), inner, scope, lineage);
    }
    case Kind::Cast:
    case Kind::Extract:
    // The operand is in slot 0. The target type, the extracted field and the collation name are
    // not columns, so `EXTRACT(day FROM d)` reads d alone.
    case Kind::Collate: return walk_optional(context, expression.at(0), inner, scope, lineage);
    case Kind::Function:
      // This check must come before walk_function, which would treat the call as an ordinary
      // function and walk its arguments.
      if (is_columns_call(context, expression)) return walk_columns_call(context, expression, position, scope, lineage);
      return walk_function(context, expression, position, scope, lineage);
    case Kind::Case: return walk_case(context, expression, position, scope, lineage);
    case Kind::Exists: {
      // Whether rows exist does not depend on what a `*` lists, so it expands to nothing there.
      const Node& query = *expression.at(0);
      const Node* saved = context.existence_body;
      context.existence_body = sql::query_body(query);
      auto walked = walk_filter_query(context, query, position, scope, lineage);
      // The saved value goes back on success and on failure alike, so an EXISTS inside another
      // leaves the outer body in force for the rest of the outer query.
      context.existence_body = saved;
      return walked;
    }
    case Kind::InSubquery: {
      // In a direct position, `a IN (SELECT b FROM t)` reads a at P′ and b as a filter: b never
      // becomes part of the value, it only decides the test.
      if (auto walked = walk_optional(context, expression.at(0), inner, scope, lineage); !walked) return walked;
      return walk_filter_query(context, *expression.at(1), position, scope, lineage);
    }
    case Kind::Subquery:
      // A scalar subquery does supply the value, so its selected column is read at P′ and only its
      // row inputs fall under Filter. That is why it does not go through walk_filter_query, which
      // would make both indirect.
      return walk_nested_query(context, *expression.at(0), inner, kind_of_indirect(position, IndirectKind::Filter), scope,
                               lineage);
    case Kind::Lambda: return walk_lambda(context, expression, position, scope, lineage);
    default: return walk_generic(context, expression, position, scope, lineage);
  }
}

std::optional<std::size_t> date_part_argument(const AnalyzeContext& context, const sql::Node& call, const Scope& scope) {
  // This gives callers elsewhere the same decision walk_function makes, so that both agree on
  // which argument is a keyword and which is a column.
  return date_part_slot(context, call, function_traits(call, context.dialect), scope);
}

bool is_expression_slot(const Node& parent, std::size_t slot) {
  // The caller must pass a slot that holds a node, because several cases look at the child's kind.
  // A kind without a case counts as holding expressions in every slot, so a new kind that stores
  // names needs a case here.
  switch (parent.kind) {
    case Kind::ObjectName:
    case Kind::CompoundIdentifier:
    case Kind::Alias:
    case Kind::WildcardExcept:
    case Kind::WildcardExclude:
    case Kind::Using:
    case Kind::DataType: return false;
    case Kind::SelectItem: return slot == 0;
    case Kind::Cte: return slot == 2;
    // In `WINDOW a AS b` slot 1 is a plain identifier that names another window, not a column.
    case Kind::NamedWindow: return slot == 1 && parent.at(1)->kind != Kind::Identifier;
    case Kind::LateralView: return slot == 0;
    case Kind::NamedArg: return slot == 1;
    case Kind::Named: return slot == 0;
    case Kind::FieldAccess: return slot == 0;
    // An identifier after the base is a field name of the JSON value; another kind of key there is
    // an expression that may read columns.
    case Kind::JsonAccess: return slot == 0 || parent.at(slot)->kind != Kind::Identifier;
    case Kind::WindowSpec: return slot != 0;
    // Two names are kept out: the function's own and the window name of `OVER w`. An inline window
    // specification in the same slot is searched.
    case Kind::Function: return slot != sql::k_function_name && !(slot == sql::k_function_over &&
                                                                    parent.at(slot)->kind == Kind::Identifier);
    case Kind::Lambda: return slot == 1;
    case Kind::Collate: return slot == 0;
    // Slot 2 holds the arguments of a table function; the table name and the alias in the slots
    // before it are not columns.
    case Kind::TableRef: return slot == 2;
    default: return true;
  }
}

EdgeKind combine(EdgeKind position, EdgeKind edge) {
  if (!is_direct(position)) return position;
  if (!is_direct(edge)) return edge;
  // With both kinds direct, the one declared later in DirectKind wins, so the order of its
  // enumerators carries meaning: moving one would change the lineage of columns read through
  // nested queries.
  return std::max(std::get<DirectKind>(position), std::get<DirectKind>(edge));
}

}  // namespace nuv_provider_sqlparser::analyze
