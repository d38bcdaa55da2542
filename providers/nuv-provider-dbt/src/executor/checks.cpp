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

// The location follows the one rule of `target::strip_credentials`, applied here since only dbt
// sees the uncut text: everything from the first credential parameter on is dropped; a URL keeps
// its scheme, host, port and path, its user part ending at the last '@' before its first '/' (or
// at the last '@' of all when one stands after that '/'); a file path (`path`, when no host,
// account or server is set) is kept whole and marked `location_is_path`; anything else keeps what
// follows its last '@', cut at the first '?', '#' or ';'. The digest names the user and the
// location when the user part starts with a plain user name (before its first ':'; none of '/',
// '?', '#', ';' in it), else the location alone, so a new password keeps the identity and another
// host or file gives another one; no part of a password is ever printed, stored or digested.
const std::string_view k_target_check_snippet =
    "{%- set raw = (target.get(\"host\") or target.get(\"account\") or target.get(\"server\") or "
    "target.get(\"path\") or target.get(\"project\") or \"\") | string -%}"
    "{%- set file = not (target.get(\"host\") or target.get(\"account\") or target.get(\"server\")) and "
    "(target.get(\"path\") or \"\") | string != \"\" -%}"
    "{%- set cut = modules.re.search(\"(?i)[?&;#](user|username|uid|user_id|pass|sig|signature|auth|authorization|"
    "[a-z0-9_.-]*(password|passwd|pwd|secret|token|key|passphrase|credential|credentials))=\", raw) -%}"
    "{%- set kept = raw[:cut.start()] if cut else raw -%}"
    "{%- set url = modules.re.match(\"[A-Za-z][A-Za-z0-9+.-]*://\", kept) -%}"
    "{%- set ns = namespace(user=\"\", shown=kept, at=-1) -%}"
    "{%- if url -%}"
    "{%- set rest = kept[url.end():] -%}"
    "{%- set slash = rest.find(\"/\") -%}"
    "{%- set head = rest if slash < 0 else rest[:slash] ~ modules.re.split(\"[?#]\", rest[slash:])[0] -%}"
    "{%- set ns.at = head.rfind(\"@\") -%}"
    "{%- if ns.at < 0 and \"@\" in rest -%}"
    "{%- set auth = modules.re.split(\"[/?#]\", rest)[0] -%}"
    "{%- set auth = auth[auth.find(\"]\") + 1:] if auth.startswith(\"[\") else auth -%}"
    "{%- if not modules.re.match(\"^([A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f][0-9A-Fa-f])*(:[0-9]*)?$\", auth) -%}"
    "{%- set ns.at = rest.rfind(\"@\") -%}"
    "{%- endif -%}"
    "{%- endif -%}"
    "{%- set ns.user = rest[:ns.at] if ns.at >= 0 else \"\" -%}"
    "{%- set tail = modules.re.split(\"[?#]\", rest[ns.at + 1:])[0] -%}"
    "{%- set ns.shown = kept[:url.end()] ~ tail if tail else \"\" -%}"
    "{%- elif not file -%}"
    "{%- set at = kept.rfind(\"@\") -%}"
    "{%- set ns.user = kept[:at] if at >= 0 else \"\" -%}"
    "{%- set ns.shown = modules.re.split(\"[?#;]\", kept[at + 1:])[0] -%}"
    "{%- endif -%}"
    "{%- set user = ns.user.split(\":\")[0] -%}"
    "{%- set key = user ~ \"@\" ~ ns.shown if user and ns.shown and not modules.re.search(\"[/?#;]\", user) else "
    "ns.shown -%}"
    "{{ tojson({\"nuv_target\": 1, \"name\": target.get(\"name\"), \"profile\": target.get(\"profile_name\"), "
    "\"type\": target.get(\"type\"), \"location\": ns.shown, \"location_is_path\": file, \"location_digest\": "
    "(local_md5(key) if key else none), \"database\": target.get(\"database\") or target.get(\"catalog\") or "
    "target.get(\"dbname\")}) }}";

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
  // dbt runs in this process's directory, where a relative database file's path starts.
  std::error_code unknown;
  const std::filesystem::path working_dir = std::filesystem::current_path(unknown);
  auto identity = target::parse(run->stdout_text, working_dir);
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
