// The auxiliary dbt runs of the executor that answer one question each: which dbt is installed
// (`dbt --version`), which target dbt builds in (`dbt compile --inline`), and which of the
// project's relations exist (`dbt show --inline`).

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/target.hpp>

#include <nuv_core/json/reader.hpp>

#include <fmt/format.h>

#include <set>

namespace nuv_provider_dbt::executor {

namespace relations = nuv_sdk::contracts::relations;

const std::string_view k_relation_check_query =
    "{%- set missing = [] -%}{%- set ns = namespace(checked=0) -%}{%- if execute -%}{%- for n in graph.nodes.values() "
    "if n.resource_type in ('model', 'seed', 'snapshot') and n.config.materialized != 'ephemeral' -%}{%- set "
    "ns.checked = ns.checked + 1 -%}{%- if adapter.get_relation(n.database, n.schema, n.alias) is none -%}{%- do "
    "missing.append(n.unique_id) -%}{%- endif -%}{%- endfor -%}{%- endif -%}select '{{ tojson({\"nuv_relation_check\": "
    "1, \"checked\": ns.checked, \"missing\": missing}) }}' as nuv_relations";

const std::string_view k_target_check_snippet =
    "{%- set raw = (target.get(\"host\") or target.get(\"account\") or target.get(\"server\") or target.get(\"path\") "
    "or target.get(\"project\") or \"\") | string -%}{%- set shown = "
    "raw.split(\"?\")[0].split(\"#\")[0].split(\";\")[0] -%}{%- if \"@\" in shown -%}{%- set shown = "
    "shown.split(\"@\")[-1] -%}{%- endif -%}{{ tojson({\"nuv_target\": 1, \"name\": target.get(\"name\"), "
    "\"profile\": target.get(\"profile_name\"), \"type\": target.get(\"type\"), \"location\": shown, "
    "\"location_digest\": (local_md5(raw) if raw else none), \"database\": target.get(\"database\") or "
    "target.get(\"catalog\") or target.get(\"dbname\")}) }}";

namespace {

using nuv_core::json::Value;

// A JSON pointer of plain member names and array indexes.
const Value* at(const Value& root, std::initializer_list<std::string_view> path) {
  const Value* current = &root;
  for (std::string_view step : path) {
    if (const auto* array = current->as_array()) {
      std::size_t index = 0;
      for (char c : step) index = index * 10 + static_cast<std::size_t>(c - '0');
      if (index >= array->size()) return nullptr;
      current = &(*array)[index];
    } else {
      current = current->find(step);
      if (current == nullptr) return nullptr;
    }
  }
  return current;
}

bool checkable(const artifacts::ManifestNode& node) {
  using artifacts::ResourceType;
  const bool builds = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Seed ||
                      node.resource_type == ResourceType::Snapshot;
  return builds && node.materialized != std::optional<std::string>("ephemeral");
}

}  // namespace

std::expected<RelationCheckAnswer, std::string> parse_relation_check(std::string_view output) {
  std::optional<Value> event;
  std::size_t start = 0;
  while (start <= output.size() && !event) {
    std::size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto parsed = nuv_core::json::parse(line)) {
      const Value* name = at(*parsed, {"info", "name"});
      if (name != nullptr && name->as_string() != nullptr && *name->as_string() == "ShowNode")
        event = std::move(*parsed);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!event) return std::unexpected("dbt printed no query result");
  const Value* preview = at(*event, {"data", "preview"});
  if (preview == nullptr || preview->as_string() == nullptr) return std::unexpected("dbt printed no query result");
  auto rows = nuv_core::json::parse(*preview->as_string());
  if (!rows) return std::unexpected(fmt::format("unreadable query result: {}", to_string(rows.error())));
  const Value* column = at(*rows, {"0", "nuv_relations"});
  if (column == nullptr || column->as_string() == nullptr)
    return std::unexpected("the query result has no `nuv_relations` column");
  auto check = nuv_core::json::parse(*column->as_string());
  if (!check) return std::unexpected(fmt::format("unreadable relation check: {}", to_string(check.error())));
  const Value* marker = check->find("nuv_relation_check");
  if (marker == nullptr || !marker->is_integer() || marker->as_uint() != std::optional<std::uint64_t>(1))
    return std::unexpected("the query result isn't NUV's relation check");
  const Value* checked = check->find("checked");
  if (checked == nullptr || !checked->is_integer() || !checked->as_uint())
    return std::unexpected("the relation check has no count");
  const Value* missing = check->find("missing");
  if (missing == nullptr || missing->as_array() == nullptr)
    return std::unexpected("the relation check has no list of missing relations");
  RelationCheckAnswer answer{*checked->as_uint(), {}};
  for (const Value& item : *missing->as_array()) {
    if (item.as_string() == nullptr) return std::unexpected("the list of missing relations isn't a list of ids");
    answer.missing.insert(*item.as_string());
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
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  auto directory = side_directory("nuv-relation-check", "relation check");
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::vector<std::string> args = {"show",     "--quiet", "--inline", std::string(k_relation_check_query),
                                   "--output", "json",    "--limit",  "1",
                                   "--log-format", "json"};
  for (std::string& arg : common_args_in("show", *directory)) args.push_back(std::move(arg));
  auto run = invoke_with(args, true);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded) return std::unexpected(failure("the relation check (`dbt show`) failed", run->tail));
  auto answer = parse_relation_check(run->stdout_text);
  if (!answer) {
    return std::unexpected(
        ProviderError::failed(fmt::format("the relation check (`dbt show`) failed: {}", answer.error())));
  }
  auto manifest = artifacts::Manifest::read(*directory / "manifest.json");
  if (!manifest) {
    return std::unexpected(ProviderError::failed(
        fmt::format("the relation check (`dbt show`) wrote no readable manifest: {}", to_string(manifest.error()))));
  }
  std::set<std::string_view> looked_at;
  for (const artifacts::ManifestNode& node : manifest->nodes) {
    if (checkable(node)) looked_at.insert(node.unique_id);
  }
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

}  // namespace nuv_provider_dbt::executor
