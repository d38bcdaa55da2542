#pragma once
// Finding and explaining tables for someone who uses the data but doesn't know the project: the
// diagram of every entity, the words of a text and how well they meet a question, what one row
// of a table is, and the views of columns and relationships the tools answer with.

#include "commands/mcp/tools/project.hpp"

#include <nuv_mcp/tool.hpp>

#include <nuv_erd/erd.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::mcp_data {

using nuv_core::json::Value;
using nuv_mcp::ToolOutput;

// Every entity of the project, related or not, with keys and relationships guessed from naming
// when `infer` is set; or the error result of the command error.
[[nodiscard]] std::expected<nuv_erd::Erd, ToolOutput> load_erd(const mcp_tools::Project& project, bool infer);

// Equal when ASCII letters are compared without regard to case; other bytes exactly.
[[nodiscard]] bool same_ignoring_ascii_case(std::string_view left, std::string_view right);
// The texts as a JSON array of strings.
[[nodiscard]] nuv_core::json::Array text_array(const std::vector<std::string>& texts);

// "inferred from naming", "joined in the project's SQL", "tested", "declared".
[[nodiscard]] std::string_view basis_wording(nuv_erd::Basis basis);
// "many-to-one", "one-to-one", "unknown (neither side is a known key)".
[[nodiscard]] std::string_view cardinality_wording(nuv_erd::Cardinality cardinality);

// The text lower-cased (full Unicode), split at every code point that is no letter or digit, the
// pieces of at most one byte dropped; sorted, without duplicates.
[[nodiscard]] std::set<std::string> terms(std::string_view text);
// For each query word, 3 when a word of the name starts with it and 1 when a word of the
// description does; the sum times `weight`.
[[nodiscard]] std::uint64_t text_score(const std::set<std::string>& query, std::string_view name,
                                       const std::optional<std::string>& description, std::uint64_t weight);

// {columns, basis, statement} for an entity with a primary key; {columns: [], statement} else.
[[nodiscard]] Value grain(const nuv_erd::Entity& entity);

// A table's score (its own at weight 2 plus its matching columns') with its result object; none
// at 0.
[[nodiscard]] std::optional<std::pair<std::uint64_t, Value>> entity_match(const std::set<std::string>& query,
                                                                          const nuv_erd::Entity& entity);
// A column's score at weight 1 with {name, type, description}; none at 0.
[[nodiscard]] std::optional<std::pair<std::uint64_t, Value>> column_match(const std::set<std::string>& query,
                                                                          const nuv_erd::Column& column);

// {name, type, description, primary_key, references_another_table, never_null}.
[[nodiscard]] Value column_view(const nuv_erd::Column& column);

// Which end of a relationship the described table is.
enum class Side : std::uint8_t { References, ReferencedBy };

// One text per column pair: "{from} = {other}.{to}" from the referencing side, "{other}.{from} =
// {to}" from the referenced one; the described table's own columns unqualified.
[[nodiscard]] std::vector<std::string> join_on(const nuv_erd::Relationship& relationship, Side side,
                                               std::string_view other);
// {entity, join_on, cardinality, basis, evidence}, seen from the described table.
[[nodiscard]] Value relationship_view(const nuv_erd::Erd& erd, const nuv_erd::Relationship& relationship, Side side);

[[nodiscard]] ToolOutput find_data(const mcp_tools::Project& project, const Value& arguments);
[[nodiscard]] ToolOutput describe_entity(const mcp_tools::Project& project, const Value& arguments);

}  // namespace nuv_cli::commands::mcp_data
