/*
 * Turns what dbt printed for the relation probe into a typed state per source, then into the
 * answer to a request. parse extracts the JSON, checks its marker and count and calls found for
 * each source; answer later compares one Found with the request it belongs to. Keys and text
 * values are percent-encoded in the JSON and decoded on the way in, so the results hold plain
 * text. The first malformed piece fails the whole parse, and no partial result is returned.
 */
#include "executor/probe_answer.hpp"

#include <nuv_provider_dbt/executor/show_output.hpp>

#include "util/json.hpp"

#include <fmt/format.h>

namespace nuv_provider_dbt::probe {

namespace {

using nuv_core::json::Value;
namespace contract = nuv_sdk::contracts::probe;

// Undoes the percent-encoding, so `a%20b` becomes `a b`, and names the probe in the error.
std::expected<std::string, std::string> decoded(std::string_view text) {
  auto bytes = executor::percent_decode(text);
  if (!bytes) return std::unexpected(fmt::format("an undecodable value in the probe: {}", bytes.error()));
  return std::move(*bytes);
}

std::expected<Found, std::string> rows_of(const Value* rows) {
  // found passes its lookup on unchecked, so a null pointer here means that the answer had none of
  // the known keys.
  if (rows == nullptr || rows->as_array() == nullptr)
    return std::unexpected(std::string("an answer is neither rows, a kind, a format nor missing"));
  Found::Rows found;
  found.rows.reserve(rows->as_array()->size());
  for (const Value& row : *rows->as_array()) {
    const nuv_core::json::Object* object = row.as_object();
    if (object == nullptr) return std::unexpected(std::string("a row isn't an object"));
    std::map<std::string, std::string> columns;
    for (const auto& member : *object) {
      // Numbers, booleans and nulls are refused rather than converted.
      if (member.value.as_string() == nullptr) return std::unexpected(std::string("a value isn't text"));
      auto name = decoded(member.key);
      if (!name) return std::unexpected(std::move(name.error()));
      auto value = decoded(*member.value.as_string());
      if (!value) return std::unexpected(std::move(value.error()));
      // Two different keys can decode to the same name, such as `a` and `%61`; the later one wins.
      columns.insert_or_assign(std::move(*name), std::move(*value));
    }
    found.rows.push_back(std::move(columns));
  }
  return Found{std::move(found)};
}

}  // namespace

std::expected<Found, std::string> found(const Value& answer) {
  // The order of these checks decides when several keys are present: `missing` beside `rows` gives
  // Missing. For `missing` and `format` the key's presence is enough, and its value isn't read.
  if (answer.find("missing") != nullptr) return Found{Found::Missing{}};
  if (const Value* kind = answer.find("kind")) {
    if (kind->as_string() == nullptr) return std::unexpected(std::string("a relation kind isn't text"));
    auto type = decoded(*kind->as_string());
    if (!type) return std::unexpected(std::move(type.error()));
    return Found{Found::Kind{std::move(*type)}};
  }
  if (answer.find("format") != nullptr) return Found{Found::Format{}};
  return rows_of(answer.find("rows"));
}

std::expected<Parsed, std::string> parse(std::string_view output) {
  auto column = executor::show_column(output, "nuv_probe", "the query result has no `nuv_probe` column");
  if (!column) return std::unexpected(std::move(column.error()));
  auto probe = parse_json(*column);
  if (!probe) return std::unexpected(fmt::format("unreadable probe: {}", to_string(probe.error())));
  const Value* marker = probe->find("nuv_relation_probe");
  // The marker has to be the integer 1; the text `1` or the number 2 is refused, so that another
  // query's result isn't read as a probe.
  if (marker == nullptr || !marker->is_integer() || marker->as_uint() != std::optional<std::uint64_t>(1))
    return std::unexpected(std::string("the query result isn't NUV's relation probe"));
  const Value* probed = probe->find("probed");
  if (probed == nullptr || !probed->is_integer() || !probed->as_uint())
    return std::unexpected(std::string("the probe has no count"));
  const Value* sources = probe->find("sources");
  if (sources == nullptr || sources->as_object() == nullptr)
    return std::unexpected(std::string("the probe has no answers"));
  // The count is stored as the probe gave it and isn't compared with the number of answers.
  Parsed parsed{*probed->as_uint(), {}};
  for (const auto& member : *sources->as_object()) {
    auto id = decoded(member.key);
    if (!id) return std::unexpected(std::move(id.error()));
    auto answer = found(member.value);
    if (!answer) return std::unexpected(std::move(answer.error()));
    parsed.sources.insert_or_assign(std::move(*id), std::move(*answer));
  }
  return parsed;
}

// A missing relation or a wrong number of rows becomes Unanswered, while a relation of another
// kind or format becomes NotApplicable.
contract::ProbeAnswer answer(const Found& found, const contract::ProbeRequest& request) {
  using Answer = contract::ProbeAnswer;
  const contract::ProbeTarget& target = request.target();
  if (std::holds_alternative<Found::Missing>(found.value)) {
    return Answer{Answer::Unanswered{"dbt's adapter has no such relation"}};
  }
  if (const auto* kind = std::get_if<Found::Kind>(&found.value)) {
    // With the type `view` and the kinds `table` and `incremental`, the text is `a view, not a
    // table or incremental`. An empty type is replaced so that the sentence still reads.
    const std::string_view type = kind->type.empty() ? std::string_view("relation of unknown kind") : kind->type;
    return Answer{Answer::NotApplicable{fmt::format("a {}, not a {}", type, fmt::join(target.kinds, " or "))}};
  }
  if (std::holds_alternative<Found::Format>(found.value)) {
    return Answer{Answer::NotApplicable{fmt::format("dbt's adapter doesn't confirm it is stored as {}",
                                                    target.format.value_or("the requested format"))}};
  }
  // The other three alternatives have returned by now, so this access can't throw.
  const auto& rows = std::get<Found::Rows>(found.value).rows;
  const auto& statements = request.statements();
  // Rows are matched to statements by position, so with differing counts a row could be credited
  // to the wrong statement.
  if (rows.size() != statements.size()) {
    return Answer{
        Answer::Unanswered{fmt::format("the probe returned {} rows for {} statements", rows.size(), statements.size())}};
  }
  Answer::Rows kept;
  kept.rows.reserve(rows.size());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    std::map<std::string, std::string> columns;
    for (const std::string& column : statements[index].columns) {
      // Keeps the requested columns alone: for `a` and `b`, a row holding `a` and `c` yields just
      // `a`. A requested column that is absent is left out, not filled with an empty text.
      if (auto value = rows[index].find(column); value != rows[index].end()) columns.emplace(column, value->second);
    }
    kept.rows.push_back(std::move(columns));
  }
  return Answer{std::move(kept)};
}

}  // namespace nuv_provider_dbt::probe
