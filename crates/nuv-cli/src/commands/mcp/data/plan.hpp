#pragma once
// Planning a query over several tables: the cheapest way through the diagram's relationships
// from the tables already in the query to each further one, the aliases, the select list, the
// join conditions and the warnings where a join repeats rows or rests on a guess.

#include "commands/mcp/data/joins.hpp"
#include "commands/mcp/tools/project.hpp"

#include <nuv_mcp/tool.hpp>

#include <nuv_erd/erd.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::mcp_data {

struct NodePath {
  std::uint32_t cost = 0;
  std::vector<std::size_t> nodes;  // start first, goal last
  friend bool operator==(const NodePath&, const NodePath&) = default;
};

// A uniform-cost search from `start` to `goal`, crossing relationships in either direction. Of
// equal costs the entry queued first is taken first, and a node's relationships are tried in
// the diagram's order, so the same diagram always gives the same path.
[[nodiscard]] std::optional<NodePath> join_path_search(const Joins& joins, std::size_t start, std::size_t goal,
                                                       std::span<const nuv_erd::Relationship> relationships);
// The relationship positions of a cheapest path between two entity ids, in path order; none when
// either id is in no relationship or nothing connects them.
[[nodiscard]] std::optional<std::vector<std::size_t>> join_path(const Joins& joins,
                                                                std::span<const nuv_erd::Relationship> relationships,
                                                                std::string_view start, std::string_view goal);

struct ChosenPath {
  std::uint32_t cost = 0;
  std::vector<std::size_t> relationships;
  friend bool operator==(const ChosenPath&, const ChosenPath&) = default;
};

// Of the paths from each included id to `goal`, the cheapest; on equal cost the one from the
// table included first.
[[nodiscard]] std::optional<ChosenPath> cheapest_join_path(const Joins& joins,
                                                           std::span<const nuv_erd::Relationship> relationships,
                                                           std::span<const std::string> included,
                                                           std::string_view goal);

// The lower-cased initials of the underscore-separated pieces that start with an ASCII letter.
[[nodiscard]] std::string ascii_letters(std::string_view name);
// One alias per name, in order: the initials of the text after the last dot ("t" without any),
// a repeated alias numbered from 2.
[[nodiscard]] std::vector<std::string> aliases(std::span<const std::string> names);

// "{alias}.{column}" for each primary-key column, else for each of the first three columns.
[[nodiscard]] std::vector<std::string> entity_lines(const nuv_erd::Entity& entity, std::string_view alias);
// "{from alias}.{from column} = {to alias}.{to column}" per column pair.
[[nodiscard]] std::vector<std::string> join_conditions(const nuv_erd::Relationship& relationship,
                                                       std::string_view from_alias, std::string_view to_alias);
// The warehouse relation, or the name when there is none.
[[nodiscard]] std::string entity_relation(const nuv_erd::Entity& entity);
// {entity, alias, relation}.
[[nodiscard]] nuv_core::json::Value table_view(const nuv_erd::Entity& entity, std::string_view alias);
// The entity of an id the planner found before; throws when it is gone.
[[nodiscard]] const nuv_erd::Entity& expect_entity(const nuv_erd::Erd& erd, std::string_view id);

// The plan over a diagram already built, for 1 to 6 names (trimmed, non-blank) and the `columns`
// argument as sent (null when missing).
[[nodiscard]] nuv_mcp::ToolOutput plan_over(const nuv_erd::Erd& erd, std::span<const std::string> names,
                                            const nuv_core::json::Value* columns, bool infer);
[[nodiscard]] nuv_mcp::ToolOutput plan_query(const mcp_tools::Project& project, const nuv_core::json::Value& arguments);

}  // namespace nuv_cli::commands::mcp_data
