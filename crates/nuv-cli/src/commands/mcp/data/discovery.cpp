/*
 * Answers an agent's questions about what data a project has, by searching its entity diagram and
 * describing single tables. Both tools check their arguments, build the diagram anew through
 * load_erd, and return either a JSON object or an error output the agent can read. The search
 * splits the question and the names and descriptions into words, scores each entity together with
 * its columns, and returns the best ones first. The description takes one entity and adds its
 * relationships, each seen from that entity's side. Both state the grain through the same helper,
 * so an unknown key is worded alike in each.
 */
#include "commands/mcp/data/discovery.hpp"

#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/commands/erd/command.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/text/case.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace nuv_cli::commands::mcp_data {

namespace {

using nuv_core::json::Array;
using nuv_core::json::Object;

constexpr std::uint64_t k_find_default_limit = 10;
constexpr std::uint64_t k_find_max_limit = 50;

// A missing text becomes a null value, so the key stays in the object and the agent can see that
// nothing is recorded.
Value discovery_optional(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

// Words with a given prefix sort together, starting at the first word not less than the prefix, so
// one lookup decides. For `cust` in {amount, customer, date} lower_bound lands on `customer`,
// which matches; for `cut` it lands on `date`, which doesn't.
bool starts_some(const std::set<std::string>& words, const std::string& prefix) {
  const auto at = words.lower_bound(prefix);
  return at != words.end() && std::string_view(*at).starts_with(prefix);
}

}  // namespace

// Folds only A to Z and compares other bytes exactly, whatever the locale. Texts of different
// length are unequal.
bool same_ignoring_ascii_case(std::string_view left, std::string_view right) {
  return std::ranges::equal(left, right, [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

Array text_array(const std::vector<std::string>& texts) {
  Array items;
  for (const std::string& text : texts) items.emplace_back(text);
  return items;
}

// Builds the diagram for the whole project, with no selection. A failure is already turned into a
// tool output, so callers return it as it is.
std::expected<nuv_erd::Erd, ToolOutput> load_erd(const mcp_tools::Project& project, bool infer) {
  std::expected<erd::Generated, exit::CliError> built =
      erd::generate(project.target_dir, project.source, {.select = {}, .depth = 0, .infer = infer, .all = true});
  if (!built) return std::unexpected(ToolOutput::error(mcp_tools::error_text(built.error())));
  return std::move(built->erd);
}

std::string_view basis_wording(nuv_erd::Basis basis) {
  switch (basis) {
    case nuv_erd::Basis::Inferred: return "inferred from naming";
    case nuv_erd::Basis::Joined: return "joined in the project's SQL";
    case nuv_erd::Basis::Tested: return "tested";
    case nuv_erd::Basis::Declared: return "declared";
  }
  // Reached only by a value outside the enumerators; it claims no more than a guess from naming.
  return "inferred from naming";
}

std::string_view cardinality_wording(nuv_erd::Cardinality cardinality) {
  switch (cardinality) {
    case nuv_erd::Cardinality::ManyToOne: return "many-to-one";
    case nuv_erd::Cardinality::OneToOne: return "one-to-one";
    case nuv_erd::Cardinality::Unknown: return "unknown (neither side is a known key)";
  }
  return "unknown (neither side is a known key)";
}

// Splits text into a set of distinct lower-case words at whatever isn't alphanumeric.
// `Customer_ID's customer` gives {customer, id}: the underscore, apostrophe and blank separate,
// the lone `s` is dropped, and the repeat collapses.
std::set<std::string> terms(std::string_view text) {
  const std::string lower = nuv_core::text::lower_case(text);
  std::set<std::string> words;
  std::size_t start = 0;
  std::size_t at = 0;
  const auto close = [&](std::size_t end) {
    // The length is in bytes, so a single ASCII letter or digit is dropped while a single letter
    // that takes two or more bytes is kept. Neighbouring separators give a length of zero and add
    // nothing.
    if (end - start > 1) words.emplace(lower.substr(start, end - start));
  };
  while (at < lower.size()) {
    // Moves on by at least one byte, so the loop still ends if the sequence length comes back as
    // zero.
    const std::size_t length =
        std::max<std::size_t>(1, nuv_core::text::valid_sequence_length(std::string_view(lower).substr(at)));
    const char32_t point = nuv_core::text::decode_sequence(std::string_view(lower).substr(at, length));
    if (!nuv_core::text::is_alphanumeric(point)) {
      close(at);
      start = at + length;
    }
    at += length;
  }
  // The last word has no separator after it to close it.
  close(lower.size());
  return words;
}

// Each query word earns 3 if it begins some word of the name and 1 if it begins some word of the
// description, once each however often it occurs. For {order, total}, the name `order_items`, the
// description "Total per order line" and weight 2, `order` earns 4 and `total` 1, so the score is
// 10. The match runs one way: `custom` finds `customer`, but `customers` doesn't.
std::uint64_t text_score(const std::set<std::string>& query, std::string_view name,
                         const std::optional<std::string>& description, std::uint64_t weight) {
  const std::set<std::string> name_words = terms(name);
  const std::set<std::string> description_words = description ? terms(*description) : std::set<std::string>{};
  std::uint64_t score = 0;
  for (const std::string& word : query) {
    if (starts_some(name_words, word)) score += 3;
    if (starts_some(description_words, word)) score += 1;
  }
  return score * weight;
}

// Says what one row stands for, from the primary key: columns `order_id` and `line` give "one row
// per order_id + line". Without a key the columns are an empty array, `basis` is left out, and the
// statement warns against assuming uniqueness.
Value grain(const nuv_erd::Entity& entity) {
  Object object;
  if (entity.primary_key) {
    object.insert_or_assign("columns", text_array(entity.primary_key->columns));
    object.insert_or_assign("basis", basis_wording(entity.primary_key->basis));
    object.insert_or_assign("statement", fmt::format("one row per {}", fmt::join(entity.primary_key->columns, " + ")));
  } else {
    object.insert_or_assign("columns", Array{});
    object.insert_or_assign("statement", "unknown: no tested or declared key; don't assume rows are unique");
  }
  return object;
}

// Returns the score beside the JSON so that entity_match can add it up and sort by it; a column
// that matches no word yields nothing.
std::optional<std::pair<std::uint64_t, Value>> column_match(const std::set<std::string>& query,
                                                            const nuv_erd::Column& column) {
  const std::uint64_t score = text_score(query, column.name, column.description, 1);
  if (score == 0) return std::nullopt;
  Object object;
  object.insert_or_assign("name", column.name);
  object.insert_or_assign("type", discovery_optional(column.data_type));
  object.insert_or_assign("description", discovery_optional(column.description));
  return std::pair{score, Value(std::move(object))};
}

std::optional<std::pair<std::uint64_t, Value>> entity_match(const std::set<std::string>& query,
                                                            const nuv_erd::Entity& entity) {
  // The entity's own texts count double, so a word in its name is worth 6 against 3 in a column's
  // name. Column scores are added on top, which lets a table be found by its columns alone.
  std::uint64_t score = text_score(query, entity.name, entity.description, 2);
  std::vector<std::pair<std::uint64_t, Value>> columns;
  for (const nuv_erd::Column& column : entity.columns) {
    if (auto matched = column_match(query, column)) {
      score += matched->first;
      columns.push_back(std::move(*matched));
    }
  }
  if (score == 0) return std::nullopt;
  // Compares scores only, through the projection, and is stable, so columns with equal scores keep
  // the order they have in the entity.
  std::ranges::stable_sort(columns, std::greater<>{}, &std::pair<std::uint64_t, Value>::first);
  Array matching;
  for (auto& column : columns) matching.push_back(std::move(column.second));
  Object object;
  object.insert_or_assign("entity", entity.name);
  object.insert_or_assign("id", entity.id);
  object.insert_or_assign("kind", nuv_erd::to_string(entity.kind));
  object.insert_or_assign("description", discovery_optional(entity.description));
  object.insert_or_assign("relation", discovery_optional(entity.relation));
  object.insert_or_assign("grain", grain(entity));
  object.insert_or_assign("matching_columns", std::move(matching));
  return std::pair{score, Value(std::move(object))};
}

Value column_view(const nuv_erd::Column& column) {
  Object object;
  object.insert_or_assign("name", column.name);
  object.insert_or_assign("type", discovery_optional(column.data_type));
  object.insert_or_assign("description", discovery_optional(column.description));
  object.insert_or_assign("primary_key", column.primary_key);
  object.insert_or_assign("references_another_table", column.foreign_key);
  object.insert_or_assign("never_null", column.not_null);
  return object;
}

// Writes one condition per column pair, leaving the described table's columns bare and qualifying
// the other's. If orders.customer_id points to customers.id, describing orders gives `customer_id
// = customers.id` and describing customers gives `orders.customer_id = id`. A key over several
// columns gives several texts, and the join needs all of them.
std::vector<std::string> join_on(const nuv_erd::Relationship& relationship, Side side, std::string_view other) {
  std::vector<std::string> texts;
  // Columns pair up by position; the shorter list sets the bound, so neither index runs past its
  // end.
  const std::size_t pairs = std::min(relationship.from_columns.size(), relationship.to_columns.size());
  for (std::size_t at = 0; at < pairs; ++at) {
    const std::string& from = relationship.from_columns[at];
    const std::string& to = relationship.to_columns[at];
    texts.push_back(side == Side::References ? fmt::format("{} = {}.{}", from, other, to)
                                             : fmt::format("{}.{} = {}", other, from, to));
  }
  return texts;
}

Value relationship_view(const nuv_erd::Erd& erd, const nuv_erd::Relationship& relationship, Side side) {
  const std::string& other_id = side == Side::References ? relationship.to : relationship.from;
  const nuv_erd::Entity* other = erd.entity(other_id);
  // If the diagram has no entity for the other end, its id stands in for the name, here and in the
  // join conditions.
  const std::string& other_name = other != nullptr ? other->name : other_id;
  Object object;
  object.insert_or_assign("entity", other_name);
  object.insert_or_assign("join_on", text_array(join_on(relationship, side, other_name)));
  object.insert_or_assign("cardinality", cardinality_wording(relationship.cardinality));
  object.insert_or_assign("basis", basis_wording(relationship.basis));
  object.insert_or_assign("evidence", text_array(relationship.evidence));
  return object;
}

ToolOutput find_data(const mcp_tools::Project& project, const Value& arguments) {
  const std::optional<std::string> query = mcp_tools::text_argument(arguments, "query");
  if (!query) return ToolOutput::error("`query` is required: words describing the data you need");
  // No limit means 10; a request for 0 becomes 1 and one for 200 becomes 50.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(mcp_tools::count_argument(arguments, "limit").value_or(k_find_default_limit), 1,
                                k_find_max_limit);
  std::expected<nuv_erd::Erd, ToolOutput> built = load_erd(project, false);
  if (!built) return std::move(built.error());

  const std::set<std::string> words = terms(*query);
  struct Found {
    std::uint64_t score;
    // A view into the diagram's entity, so `built` has to outlive the list and its sort.
    std::string_view name;
    Value object;
  };
  std::vector<Found> found;
  // A query of nothing but punctuation or single ASCII letters leaves no words; the answer is then
  // an empty result list, not an error.
  if (!words.empty()) {
    for (const nuv_erd::Entity& entity : built->entities) {
      if (auto matched = entity_match(words, entity)) found.push_back({matched->first, entity.name, std::move(matched->second)});
    }
  }
  // Best score first, then by name, so equal scores come out in an order that doesn't depend on
  // the diagram's.
  std::ranges::stable_sort(found, [](const Found& left, const Found& right) {
    if (left.score != right.score) return left.score > right.score;
    return left.name < right.name;
  });
  Array results;
  for (std::size_t at = 0; at < found.size() && at < limit; ++at) results.push_back(std::move(found[at].object));

  Object result;
  // The question as the agent wrote it, blanks and all.
  result.insert_or_assign("query", arguments.find("query")->as_string()->view());
  result.insert_or_assign("results", std::move(results));
  // Counts the matches before the limit is applied: 73 matches under the default limit give 10
  // results and a total of 73, which tells the agent that more exist.
  result.insert_or_assign("total", static_cast<std::uint64_t>(found.size()));
  result.insert_or_assign("next", "Use `nuv_describe_entity` on the best candidates, then `nuv_plan_query`.");
  return ToolOutput::json(std::move(result));
}

ToolOutput describe_entity(const mcp_tools::Project& project, const Value& arguments) {
  const std::optional<std::string> wanted = mcp_tools::text_argument(arguments, "entity");
  if (!wanted) return ToolOutput::error("`entity` is required: a table name or id");
  std::expected<nuv_erd::Erd, ToolOutput> built = load_erd(project, mcp_tools::flag_argument(arguments, "infer"));
  if (!built) return std::move(built.error());
  // Points into `built`, which therefore has to stay alive until the result is complete.
  const nuv_erd::Entity* entity = built->entity(*wanted);
  if (entity == nullptr) {
    return ToolOutput::error(fmt::format("no table called `{}`; use `nuv_find_data` to search by meaning",
                                         arguments.find("entity")->as_string()->view()));
  }

  Array columns;
  for (const nuv_erd::Column& column : entity->columns) columns.push_back(column_view(column));
  Array references;
  Array referenced_by;
  for (const nuv_erd::Relationship& relationship : built->relationships) {
    // Two separate tests, not an either-or: a table that refers to itself appears in both lists,
    // once from each side.
    if (relationship.from == entity->id) references.push_back(relationship_view(*built, relationship, Side::References));
    if (relationship.to == entity->id) referenced_by.push_back(relationship_view(*built, relationship, Side::ReferencedBy));
  }
  Array unique_keys;
  for (const nuv_erd::Key& key : entity->unique_keys) {
    // As the diagram's own JSON writes a key; the writer's text always reads back.
    nuv_core::json::Writer out;
    nuv_erd::write_json(out, key);
    unique_keys.push_back(nuv_core::json::parse(out.text()).value_or(Value()));
  }
  // Falls back to the plain name so that the sample query has something to select from. find_data
  // gives null in the same case.
  const std::string relation = entity->relation.value_or(entity->name);

  Object result;
  result.insert_or_assign("entity", entity->name);
  result.insert_or_assign("id", entity->id);
  result.insert_or_assign("kind", nuv_erd::to_string(entity->kind));
  result.insert_or_assign("description", discovery_optional(entity->description));
  result.insert_or_assign("relation", relation);
  result.insert_or_assign("grain", grain(*entity));
  result.insert_or_assign("columns", std::move(columns));
  result.insert_or_assign("references", std::move(references));
  result.insert_or_assign("referenced_by", std::move(referenced_by));
  result.insert_or_assign("unique_keys", std::move(unique_keys));
  result.insert_or_assign("sample_query", fmt::format("select *\nfrom {}\nlimit 10", relation));
  return ToolOutput::json(std::move(result));
}

}  // namespace nuv_cli::commands::mcp_data
