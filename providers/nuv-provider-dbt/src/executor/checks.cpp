// The auxiliary dbt runs of the executor that answer one question each: which dbt is installed
// (`dbt --version`), which target dbt builds in (`dbt compile --inline`), and which of the
// project's relations exist (`dbt show --inline`).

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/executor/show_output.hpp>
#include <nuv_provider_dbt/executor/step_helpers.hpp>
#include <nuv_provider_dbt/project/target.hpp>

#include "executor/side_show.hpp"
#include "util/json.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <set>

namespace nuv_provider_dbt::executor {

namespace relations = nuv_sdk::contracts::relations;

// Unique ids go into a SQL string literal, so they travel percent-encoded: a model named o'brien
// can't end the literal early.
const std::string_view k_relation_check_query =
    "{%- set missing = [] -%}{%- set ns = namespace(checked=0) -%}{%- if execute -%}{%- for n in graph.nodes.values() "
    "if n.resource_type in ('model', 'seed', 'snapshot') and n.config.materialized != 'ephemeral' -%}{%- set "
    "ns.checked = ns.checked + 1 -%}{%- if adapter.get_relation(n.database, n.schema, n.alias) is none -%}{%- do "
    "missing.append(n.unique_id|urlencode) -%}{%- endif -%}{%- endfor -%}{%- endif -%}select '{{ "
    "tojson({\"nuv_relation_check\": 1, \"checked\": ns.checked, \"missing\": missing}) }}' as nuv_relations";

// The location is what follows the last '@' of the whole text (whatever a password holds, it
// ends before that '@'), cut at the first '?', '#' or ';': no user name, password, query
// parameters or options. The digest names the user and the location when the user part starts
// with a plain user name (before its first ':', after a URL's scheme), else the location alone,
// so a new password keeps the identity and another host gives another one; no part of a password
// is ever shown or digested.
const std::string_view k_target_check_snippet =
    "{%- set raw = (target.get(\"host\") or target.get(\"account\") or target.get(\"server\") or target.get(\"path\") "
    "or target.get(\"project\") or \"\") | string -%}{%- set at = raw.split(\"@\") -%}{%- set shown = "
    "at[-1].split(\"?\")[0].split(\"#\")[0].split(\";\")[0] -%}{%- set key = shown -%}{%- if at | length > 1 and "
    "shown -%}{%- set parts = (at[:-1] | join(\"@\")).split(\":\") -%}{%- set user = parts[0] -%}{%- if parts | "
    "length > 1 and parts[1].startswith(\"//\") and parts[0].replace(\"+\", \"\").replace(\".\", "
    "\"\").replace(\"-\", \"\").isalnum() -%}{%- set user = parts[1][2:] -%}{%- endif -%}{%- if user and \"/\" "
    "not in user and \"?\" not in user and \"#\" not in user and \";\" not in user -%}{%- set key = user ~ \"@\" ~ "
    "shown -%}{%- endif -%}{%- endif -%}{{ tojson({\"nuv_target\": 1, \"name\": target.get(\"name\"), "
    "\"profile\": target.get(\"profile_name\"), \"type\": target.get(\"type\"), \"location\": shown, "
    "\"location_digest\": (local_md5(key) if key else none), \"database\": target.get(\"database\") or "
    "target.get(\"catalog\") or target.get(\"dbname\")}) }}";

namespace {

constexpr std::string_view k_relation_check_side = "nuv-relation-check";

}  // namespace

std::expected<RelationCheckAnswer, std::string> parse_relation_check(std::string_view output) {
  auto column = show_column(output, "nuv_relations", "the query result has no `nuv_relations` column");
  if (!column) return std::unexpected(std::move(column.error()));
  auto check = parse_json(*column);
  if (!check) return std::unexpected(fmt::format("unreadable relation check: {}", to_string(check.error())));
  const nuv_core::json::Value* marker = check->find("nuv_relation_check");
  if (marker == nullptr || !marker->is_integer() || marker->as_uint() != std::optional<std::uint64_t>(1))
    return std::unexpected(std::string("the query result isn't NUV's relation check"));
  const nuv_core::json::Value* checked = check->find("checked");
  if (checked == nullptr || !checked->is_integer() || !checked->as_uint())
    return std::unexpected(std::string("the relation check has no count"));
  const nuv_core::json::Value* missing = check->find("missing");
  if (missing == nullptr || missing->as_array() == nullptr)
    return std::unexpected(std::string("the relation check has no list of missing relations"));
  RelationCheckAnswer answer{*checked->as_uint(), {}};
  for (const nuv_core::json::Value& item : *missing->as_array()) {
    if (item.as_string() == nullptr) return std::unexpected(std::string("the list of missing relations isn't a list of ids"));
    auto id = percent_decode(*item.as_string());
    if (!id) return std::unexpected(fmt::format("an undecodable value in the relation check: {}", id.error()));
    answer.missing.insert(std::move(*id));
  }
  return answer;
}

std::expected<std::optional<version::DbtVersion>, ProviderError> DbtExecutor::dbt_version() const {
  DbtExecutor captured = *this;
  captured.output = DbtOutput::Capture;
  auto run = captured.invoke_with({"--version"}, true);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded) return std::unexpected(failure("`dbt --version` failed", run->tail));
  return version::DbtVersion::parse(run->stdout_text);
}

std::expected<nuv_core::state::TargetIdentity, ProviderError> DbtExecutor::target_identity() const {
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  const std::filesystem::path directory = target_path() / "nuv-target-check";
  std::error_code failed;
  std::filesystem::create_directories(directory, failed);
  if (!failed) {
    std::filesystem::copy_file(artifact("partial_parse.msgpack"), directory / "partial_parse.msgpack",
                               std::filesystem::copy_options::overwrite_existing, failed);
  }
  std::vector<std::string> args = {"compile",       "--quiet", "--inline",           std::string(k_target_check_snippet),
                                   "--output",      "json",    "--log-format",       "json",
                                   "--no-populate-cache", "--no-introspect"};
  for (std::string& arg : common_args_in("compile", directory)) args.push_back(std::move(arg));
  step(DbtStep{DbtStep::TargetCheck{}});
  auto run = invoke_with(args, true);
  if (!run) return std::unexpected(std::move(run.error()));
  constexpr std::string_view message = "dbt couldn't say which target it builds in (`dbt compile --inline`)";
  if (!run->succeeded) return std::unexpected(failure(message, run->tail));
  auto identity = target::parse(run->stdout_text);
  if (!identity) return std::unexpected(ProviderError::failed(fmt::format("{}: {}", message, identity.error())));
  return std::move(*identity);
}

std::expected<std::vector<relations::InspectedRelation>, ProviderError> DbtExecutor::inspect(
    const std::vector<nuv_sdk::contracts::executor::RequestedNode>& nodes) const {
  constexpr std::string_view label = "relation check";
  auto show = side_show(*this, k_relation_check_side, label, std::string(k_relation_check_query),
                        DbtStep{DbtStep::RelationCheck{nodes.size()}});
  if (!show) return std::unexpected(std::move(show.error()));
  auto answer = parse_relation_check(show->run.stdout_text);
  if (!answer) return std::unexpected(unreadable_answer(label, answer.error()));
  auto manifest = side_manifest(*show, label);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const std::set<std::string_view> looked_at = checked_relation_ids(manifest->nodes);
  if (answer->checked != looked_at.size()) {
    return std::unexpected(ProviderError::failed(
        fmt::format("the relation check saw {} relations, its manifest has {}", answer->checked, looked_at.size())));
  }
  std::vector<relations::InspectedRelation> result;
  result.reserve(nodes.size());
  for (const auto& node : nodes) {
    relations::RelationState state;
    if (!looked_at.contains(node.unique_id)) {
      state.value = relations::Unknown{"dbt didn't check it"};
    } else if (answer->missing.contains(node.unique_id)) {
      state.value = relations::Missing{};
    } else {
      state.value = relations::Exists{};
    }
    result.push_back({node.unique_id, std::move(state)});
  }
  return result;
}

std::expected<std::map<std::string, exporting::RelationFields, std::less<>>, ProviderError>
DbtExecutor::checked_relations() const {
  const std::filesystem::path path = target_path() / k_relation_check_side / "manifest.json";
  auto manifest = artifacts::Manifest::read(path);
  if (!manifest) {
    return std::unexpected(ProviderError::failed(fmt::format("the relation check's manifest `{}` can't be read: {}",
                                                             nuv_core::text::lossy_utf8(path.native()),
                                                             to_string(manifest.error()))));
  }
  return relation_fields_by_id(manifest->nodes);
}

}  // namespace nuv_provider_dbt::executor
