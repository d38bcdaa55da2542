/*
 * Plans a `select` over several tables as left joins along the diagram's relationships. The
 * request is checked and the diagram loaded first; then each requested table in turn is connected
 * to the tables already in the query by the cheapest path, which may pull in tables nobody asked
 * for. Only when that set is final are aliases made, columns resolved and the SQL built, side by
 * side with the join details and warnings. Tables are tracked by entity id; names serve for
 * lookup, aliases and output.
 */
#include "commands/mcp/data/plan.hpp"

#include "commands/mcp/data/discovery.hpp"
#include "commands/mcp/tools/arguments.hpp"

#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <queue>
#include <stdexcept>

namespace nuv_cli::commands::mcp_data {

namespace {

using nuv_core::json::Array;
using nuv_core::json::Object;

// Counted over the non-blank names, so a table named twice counts twice, while tables pulled in to
// connect others do not count. The error text in `plan_query` spells out the 6 too and has to
// change with it.
constexpr std::size_t k_most_entities = 6;
constexpr std::string_view k_plan_next =
    "Add filters, grouping and the question's measures to this SQL, using only the columns `nuv_describe_entity` "
    "lists. Keep the join conditions as given.";

// The trimmed, non-blank strings of an array; nothing for any other value.
std::vector<std::string> plan_entity_names(const nuv_core::json::Value* value) {
  std::vector<std::string> names;
  const Array* items = value == nullptr ? nullptr : value->as_array();
  if (items == nullptr) return names;
  for (const nuv_core::json::Value& item : *items) {
    if (!item.is_string()) continue;
    const std::string_view trimmed = nuv_core::text::trim_white_space(item.as_string()->view());
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  return names;
}

}  // namespace

std::optional<NodePath> join_path_search(const Joins& joins, std::size_t start, std::size_t goal,
                                         std::span<const nuv_erd::Relationship> relationships) {
  const std::size_t count = joins.ids.size();
  if (start >= count || goal >= count) return std::nullopt;
  constexpr std::uint32_t k_unreached = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> best(count, k_unreached);
  // `count` is no valid node, so it marks a node without a predecessor; the walk back from the
  // goal ends on it after `start`.
  std::vector<std::size_t> previous(count, count);
  // (cost, order queued, node), the smallest first.
  using Entry = std::tuple<std::uint32_t, std::uint64_t, std::size_t>;
  // `std::greater` puts the smallest tuple on top. The order number differs in each entry, so the
  // node index never decides a tie.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  std::uint64_t queued = 0;
  best[start] = 0;
  queue.emplace(0, queued++, start);
  while (!queue.empty()) {
    const auto [cost, order, node] = queue.top();
    queue.pop();
    // Entries cannot be re-priced inside the queue, so a node that gets cheaper is queued again
    // and its older, dearer entry is dropped here.
    if (cost > best[node]) continue;  // a cheaper way here was taken already
    // The goal is settled when it leaves the queue, not when first reached. With a direct join at
    // cost 4 and a detour over two joins at 1 + 1 = 2, the goal is queued at both costs and the
    // detour comes out first.
    if (node == goal) {
      NodePath path{cost, {}};
      for (std::size_t at = goal; at != count; at = previous[at]) path.nodes.push_back(at);
      std::ranges::reverse(path.nodes);
      return path;
    }
    for (const std::size_t edge_index : joins.touching[node]) {
      const JoinEdge& edge = joins.edges[edge_index];
      if (edge.relationship >= relationships.size()) continue;
      const std::size_t next = edge.from == node ? edge.to : edge.from;
      const std::uint32_t through = cost + join_cost(relationships[edge.relationship]);
      // An equal cost does not replace the way found first. A relationship from a table to itself
      // drops out here too, since each crossing costs at least 1.
      if (through >= best[next]) continue;
      best[next] = through;
      previous[next] = node;
      queue.emplace(through, queued++, next);
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::size_t>> join_path(const Joins& joins, std::span<const nuv_erd::Relationship> relationships,
                                                  std::string_view start, std::string_view goal) {
  const auto from = joins.node_of.find(start);
  const auto to = joins.node_of.find(goal);
  if (from == joins.node_of.end() || to == joins.node_of.end()) return std::nullopt;
  const std::optional<NodePath> path = join_path_search(joins, from->second, to->second, relationships);
  if (!path) return std::nullopt;
  // The search returns only nodes; `hop_edge` picks the relationship for each hop by the same
  // costs, so their sum equals the cost of the search. When start and goal are the same, the list
  // is empty.
  return hop_edge(path->nodes, joins, relationships);
}

std::optional<ChosenPath> cheapest_join_path(const Joins& joins, std::span<const nuv_erd::Relationship> relationships,
                                             std::span<const std::string> included, std::string_view goal) {
  std::optional<ChosenPath> chosen;
  for (const std::string& start : included) {
    std::optional<std::vector<std::size_t>> path = join_path(joins, relationships, start, goal);
    if (!path) continue;
    std::uint32_t cost = 0;
    for (const std::size_t position : *path) cost += join_cost(relationships[position]);
    if (!chosen || cost < chosen->cost) chosen = ChosenPath{cost, std::move(*path)};
  }
  return chosen;
}

std::string ascii_letters(std::string_view name) {
  std::string letters;
  std::size_t start = 0;
  // With `end` clamped to the size, the last piece is handled like the others, and `start` then
  // becomes size + 1 and ends the loop. `dim_2024_customer` gives `dc`: the middle piece starts
  // with a digit and adds nothing.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('_', start), name.size());
    if (end > start) {
      const char first = name[start];
      if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) {
        letters.push_back(first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first);
      }
    }
    start = end + 1;
  }
  return letters;
}

std::vector<std::string> aliases(std::span<const std::string> names) {
  std::vector<std::string> made;
  std::map<std::string, std::size_t, std::less<>> uses;
  for (const std::string& name : names) {
    const std::size_t dot = name.rfind('.');
    std::string alias = ascii_letters(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1));
    if (alias.empty()) alias = "t";
    // The unnumbered alias holds only letters, so a numbered one cannot clash with it. `orders`,
    // `offers` and `raw.order_items` become `o`, `o2` and `oi`.
    const std::size_t use = ++uses[alias];
    made.push_back(use == 1 ? std::move(alias) : fmt::format("{}{}", alias, use));
  }
  return made;
}

std::vector<std::string> entity_lines(const nuv_erd::Entity& entity, std::string_view alias) {
  std::vector<std::string> lines;
  if (entity.primary_key) {
    for (const std::string& column : entity.primary_key->columns) lines.push_back(fmt::format("{}.{}", alias, column));
    return lines;
  }
  for (std::size_t at = 0; at < entity.columns.size() && at < 3; ++at) {
    lines.push_back(fmt::format("{}.{}", alias, entity.columns[at].name));
  }
  return lines;
}

std::vector<std::string> join_conditions(const nuv_erd::Relationship& relationship, std::string_view from_alias,
                                         std::string_view to_alias) {
  std::vector<std::string> conditions;
  // Columns pair up by position; surplus columns of the longer list are left out, so neither index
  // runs past its end.
  const std::size_t pairs = std::min(relationship.from_columns.size(), relationship.to_columns.size());
  for (std::size_t at = 0; at < pairs; ++at) {
    conditions.push_back(fmt::format("{}.{} = {}.{}", from_alias, relationship.from_columns[at], to_alias,
                                     relationship.to_columns[at]));
  }
  return conditions;
}

std::string entity_relation(const nuv_erd::Entity& entity) {
  return entity.relation.value_or(entity.name);
}

nuv_core::json::Value table_view(const nuv_erd::Entity& entity, std::string_view alias) {
  Object object;
  object.insert_or_assign("entity", entity.name);
  object.insert_or_assign("alias", alias);
  object.insert_or_assign("relation", entity_relation(entity));
  return object;
}

const nuv_erd::Entity& expect_entity(const nuv_erd::Erd& erd, std::string_view id) {
  const nuv_erd::Entity* entity = erd.entity(id);
  // Guards an internal assumption, not user input: `plan_over` answers unknown names with an error
  // result before their ids get here. A relationship end that has no entity would also throw.
  if (entity == nullptr) throw std::logic_error("planned entities exist");
  return *entity;
}

nuv_mcp::ToolOutput plan_query(const mcp_tools::Project& project, const nuv_core::json::Value& arguments) {
  const std::vector<std::string> names = plan_entity_names(arguments.find("entities"));
  if (names.empty() || names.size() > k_most_entities) {
    return nuv_mcp::ToolOutput::error("`entities` is required: 1 to 6 tables, the one whose rows you want first");
  }
  const bool infer = mcp_tools::flag_argument(arguments, "infer");
  std::expected<nuv_erd::Erd, nuv_mcp::ToolOutput> built = load_erd(project, infer);
  if (!built) return std::move(built.error());
  // `infer` has already shaped the diagram; it goes along only so that the error for unconnected
  // tables can leave out the advice to set it.
  return plan_over(*built, names, arguments.find("columns"), infer);
}

nuv_mcp::ToolOutput plan_over(const nuv_erd::Erd& erd, std::span<const std::string> names,
                              const nuv_core::json::Value* columns, bool infer) {
  std::vector<std::string> requested;
  // All names are resolved before any join is planned, so an unknown table is reported ahead of an
  // unconnected one. From here on ids are compared, so two names that lead to the same entity
  // count as one table.
  for (const std::string& name : names) {
    const nuv_erd::Entity* entity = erd.entity(name);
    if (entity == nullptr) {
      return nuv_mcp::ToolOutput::error(fmt::format("no table called `{}`; use `nuv_find_data` to search by meaning", name));
    }
    requested.push_back(entity->id);
  }

  const Joins joins = Joins::of(erd.relationships);
  std::vector<std::string> included = {requested.front()};
  struct Step {
    std::size_t relationship;
    std::string added;
  };
  std::vector<Step> steps;
  for (std::size_t at = 1; at < requested.size(); ++at) {
    const std::string& goal = requested[at];
    // True for a table named twice and for one that an earlier path already passed through.
    if (std::ranges::find(included, goal) != included.end()) continue;
    const std::optional<ChosenPath> path = cheapest_join_path(joins, erd.relationships, included, goal);
    if (!path) {
      return nuv_mcp::ToolOutput::error(fmt::format(
          "no known relationship connects `{}` to the other tables{}", expect_entity(erd, goal).name,
          infer ? "" : "; retry with `infer: true` to also use naming conventions (labelled as guesses)"));
    }
    // The goal is not included yet, so the path has at least one relationship. Only its starting
    // table is included: each crossing costs at least 1, so a path through another included table
    // would lose to the shorter one from that table. The included end of the first relationship is
    // therefore where the walk begins.
    const nuv_erd::Relationship& first = erd.relationships[path->relationships.front()];
    std::string current = std::ranges::find(included, first.from) != included.end() ? first.from : first.to;
    for (const std::size_t position : path->relationships) {
      const nuv_erd::Relationship& relationship = erd.relationships[position];
      // Relationships keep their own direction, not the path's, so the next table is whichever end
      // is not the current one. For `orders` and `regions` linked through `customers`, the walk
      // adds `customers` and then `regions`, giving two steps.
      std::string next = relationship.from == current ? relationship.to : relationship.from;
      if (std::ranges::find(included, next) == included.end()) {
        included.push_back(next);
        steps.push_back({position, next});
      }
      current = std::move(next);
    }
  }

  std::vector<std::string> included_names;
  for (const std::string& id : included) included_names.push_back(expect_entity(erd, id).name);
  const std::vector<std::string> made = aliases(included_names);
  // Holds views into `included` and `made`, so neither may change from here on.
  std::map<std::string_view, std::string_view> alias_of;
  for (std::size_t at = 0; at < included.size(); ++at) alias_of.emplace(included[at], made[at]);
  const auto alias = [&](std::string_view id) -> std::string_view {
    const auto found = alias_of.find(id);
    if (found == alias_of.end()) throw std::logic_error("planned entities exist");
    return found->second;
  };

  std::vector<std::string> select;
  if (columns != nullptr && columns->as_array() != nullptr) {
    for (const nuv_core::json::Value& item : *columns->as_array()) {
      if (!item.is_string()) continue;
      const std::string_view element = item.as_string()->view();
      // Splits at the last dot, so the table part may hold dots itself: `raw.orders.id` is table
      // `raw.orders` and column `id`.
      const std::size_t dot = element.rfind('.');
      if (dot == std::string_view::npos) return nuv_mcp::ToolOutput::error(fmt::format("`{}` is not table.column", element));
      const std::string_view table = element.substr(0, dot);
      const std::string_view column = element.substr(dot + 1);
      const nuv_erd::Entity* entity = erd.entity(table);
      // Tables pulled in by a path count as included, so their columns can be asked for without
      // listing them in `entities`.
      if (entity == nullptr || std::ranges::find(included, entity->id) == included.end()) {
        return nuv_mcp::ToolOutput::error(fmt::format("`{}` is not in the query; add it to `entities`", table));
      }
      const auto match = std::ranges::find_if(entity->columns, [&](const nuv_erd::Column& known) {
        return same_ignoring_ascii_case(known.name, column);
      });
      if (match == entity->columns.end()) {
        std::vector<std::string_view> known;
        for (const nuv_erd::Column& each : entity->columns) known.push_back(each.name);
        return nuv_mcp::ToolOutput::error(
            fmt::format("`{}` has no column `{}`; its columns are: {}", entity->name, column, fmt::join(known, ", ")));
      }
      // Takes the diagram's spelling of the column, not the caller's, because the match ignored
      // ASCII case.
      select.push_back(fmt::format("{}.{}", alias(entity->id), match->name));
    }
  }
  // Reached when `columns` is missing, is no array or holds no strings. The default also covers
  // tables pulled in to connect others.
  if (select.empty()) {
    for (const std::string& id : included) {
      for (std::string& line : entity_lines(expect_entity(erd, id), alias(id))) select.push_back(std::move(line));
    }
  }

  const nuv_erd::Entity& base = expect_entity(erd, included.front());
  // The base stands in `from` and the other tables follow by left join, so base rows without a
  // match stay in the result.
  std::string sql = fmt::format("select\n    {}\nfrom {} as {}", fmt::join(select, ",\n    "), entity_relation(base),
                                alias(base.id));
  Array tables;
  for (const std::string& id : included) tables.push_back(table_view(expect_entity(erd, id), alias(id)));
  Array join_objects;
  std::vector<std::string> warnings;
  // Steps run in the order the tables were added, so each `on` refers only to the table being
  // joined and one already in the statement.
  for (const Step& step : steps) {
    const nuv_erd::Relationship& relationship = erd.relationships[step.relationship];
    const nuv_erd::Entity& added = expect_entity(erd, step.added);
    const nuv_erd::Entity& other = expect_entity(erd, relationship.from == step.added ? relationship.to : relationship.from);
    const std::vector<std::string> on = join_conditions(relationship, alias(relationship.from), alias(relationship.to));
    bool repeats = false;
    // The `from` side is the many side. If `orders` references `customers`, adding `orders` to
    // `customers` repeats customer rows, while adding `customers` to `orders` does not repeat
    // orders. Unknown cardinality counts as repeating. The flag describes this hop alone, whatever
    // earlier hops did.
    switch (relationship.cardinality) {
      case nuv_erd::Cardinality::Unknown: repeats = true; break;
      case nuv_erd::Cardinality::OneToOne: repeats = false; break;
      case nuv_erd::Cardinality::ManyToOne: repeats = relationship.from == step.added; break;
    }
    if (repeats && relationship.cardinality == nuv_erd::Cardinality::Unknown) {
      warnings.push_back(fmt::format(
          "`{0}` joins `{1}` on columns that aren't a known key on either side: rows may be duplicated; check the "
          "grain or aggregate first",
          added.name, other.name));
    } else if (repeats) {
      warnings.push_back(fmt::format(
          "`{0}` has many rows per `{1}` row: the result repeats `{1}` rows. Aggregate `{0}` in a subquery first if "
          "you need one row per `{1}`",
          added.name, other.name));
    }
    if (relationship.basis == nuv_erd::Basis::Inferred) {
      warnings.push_back(fmt::format("the join between `{0}` and `{1}` is guessed from naming; verify it", added.name,
                                     other.name));
    }
    sql += fmt::format("\nleft join {} as {}\n    on {}", entity_relation(added), alias(added.id), fmt::join(on, "\n   and "));

    Object join;
    join.insert_or_assign("entity", added.name);
    join.insert_or_assign("alias", alias(added.id));
    join.insert_or_assign("relation", entity_relation(added));
    join.insert_or_assign("with", other.name);
    join.insert_or_assign("with_alias", alias(other.id));
    join.insert_or_assign("on", text_array(on));
    join.insert_or_assign("cardinality", cardinality_wording(relationship.cardinality));
    join.insert_or_assign("basis", basis_wording(relationship.basis));
    join.insert_or_assign("evidence", text_array(relationship.evidence));
    join.insert_or_assign("repeats_rows", repeats);
    join_objects.emplace_back(std::move(join));
  }
  // Only the base is checked, because the plan's `grain` is taken from it.
  if (!base.primary_key) {
    warnings.push_back(fmt::format("`{}` has no known key: don't assume one row per anything", base.name));
  }

  Object result;
  result.insert_or_assign("base", base.name);
  result.insert_or_assign("grain", grain(base));
  result.insert_or_assign("tables", std::move(tables));
  result.insert_or_assign("joins", std::move(join_objects));
  result.insert_or_assign("warnings", text_array(warnings));
  result.insert_or_assign("sql", std::move(sql));
  result.insert_or_assign("next", k_plan_next);
  return nuv_mcp::ToolOutput::json(std::move(result));
}

}  // namespace nuv_cli::commands::mcp_data
