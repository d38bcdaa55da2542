// The capability checks (what the providers can do, no warehouse query) and the live
// connectivity checks, which query the warehouse through dbt and run only with --connect.

#include "commands/doctor/detail.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::doctor_checks::detail {

namespace {

namespace relations = nuv_sdk::contracts::relations;
using nuv_provider_dbt::artifacts::ManifestNode;
using nuv_provider_dbt::artifacts::ResourceType;
using nuv_sdk::contracts::executor::RequestedNode;

std::string provider_text(const nuv_sdk::provider::ProviderInfo& info) {
  return fmt::format("{} ({})", info.name, info.version);
}

// Names are joined with ", "; an empty set reads "none", so the evidence never shows a blank
// value.
std::string capability_text(const nuv_sdk::provider::ProviderInfo& info) {
  std::string text;
  for (const auto& capability : info.capabilities) text += (text.empty() ? "" : ", ") + std::string(capability.name());
  return text.empty() ? "none" : text;
}

Evidence adapter_item(const std::string& adapter) {
  return item("adapter", adapter, "manifest");
}

Evidence missing_capability() {
  return item("missing_capability", "relation_versions");
}

// Shared by the two table-version checks. The result is unknown rather than an error, because
// without the adapter's name neither check can tell whether table versions exist.
CheckResult no_adapter_named() {
  CheckResult result =
      outcome(Status::Unknown, "NUV-U0507", "the manifest doesn't name its adapter (`metadata.adapter_type`)");
  result.hint = "write it again with dbt 1.7 or later: `dbt parse`";
  return result;
}

// The pointers refer to elements of `nodes`, so the manifest must outlive the list and must not
// change while it is in use.
std::vector<const ManifestNode*> sources_of(const std::vector<ManifestNode>& nodes) {
  std::vector<const ManifestNode*> sources;
  for (const ManifestNode& node : nodes) {
    if (node.resource_type == ResourceType::Source) sources.push_back(&node);
  }
  return sources;
}

// Either setting is enough for `dbt source freshness` to measure the source.
bool has_loaded_at(const ManifestNode& source) {
  return source.config.loaded_at_field.has_value() || source.config.loaded_at_query.has_value();
}

}  // namespace

CheckResult capabilities_relation_existence(CheckContext& context) {
  // A gate that yields a result ends the check with it. The gates must come before
  // `*context.settings` is dereferenced below.
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  // Asks only what the executor says it can do; no relation is looked up here.
  const auto info = dbt_executor(*context.settings).info();
  CheckResult result =
      info.capabilities.contains(nuv_core::capability::KnownCapability::RelationExistence)
          ? outcome(Status::Ok, std::nullopt, "a build is reused only after checking its relation still exists")
          : outcome(Status::Warning, "NUV-W0602",
                    "relations can't be checked before reuse: a dropped table is rebuilt only when something else "
                    "changes");
  result.evidence = {item("provider", provider_text(info)), item("capabilities", capability_text(info))};
  return result;
}

// Goes from the best case down: table versions can be read, no sources need them, every source
// reports freshness, and last some sources have neither. Only the last is a warning. The order
// matters, since a project without sources would otherwise pass as one whose sources all report
// freshness.
CheckResult capabilities_relation_versions(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  const auto& manifest = context.manifest()->manifest;
  // Must stay ahead of the dereference on the next line.
  if (!manifest.adapter_type) return no_adapter_named();
  const std::string& adapter = *manifest.adapter_type;
  const auto sources = sources_of(manifest.nodes);
  const auto executor = dbt_executor(*context.settings);
  if (auto probe = delta_versions_for(manifest.adapter_type, executor)) {
    const auto info = probe->info();
    CheckResult result = outcome(Status::Ok, std::nullopt, "sources' data versions are read from the warehouse's table versions");
    result.evidence = {adapter_item(adapter), item("provider", provider_text(info)),
                       item("capabilities", capability_text(info)), item("sources", std::to_string(sources.size()))};
    return result;
  }
  if (sources.empty()) {
    CheckResult result = outcome(Status::Ok, std::nullopt, "no table versions, and none needed: the project has no sources");
    result.evidence = {adapter_item(adapter), missing_capability()};
    return result;
  }
  std::vector<std::string> unmeasured;
  for (const ManifestNode* source : sources) {
    // Collects the sources whose changes can't be seen by either means.
    if (!has_loaded_at(*source)) unmeasured.push_back(display_name(source->unique_id));
  }
  if (unmeasured.empty()) {
    CheckResult result =
        outcome(Status::Ok, std::nullopt, "no table versions: sources report new data through `dbt source freshness`");
    result.evidence = {adapter_item(adapter), missing_capability(), item("sources", std::to_string(sources.size()))};
    return result;
  }
  // Sorted so that the evidence reads the same whatever the order of the manifest's nodes.
  std::sort(unmeasured.begin(), unmeasured.end());
  std::string names;
  for (const std::string& name : unmeasured) names += (names.empty() ? "" : ", ") + name;
  // With 5 sources, 2 of them without either setting, the message says "2 of 5 sources".
  CheckResult result = outcome(
      Status::Warning, "NUV-W0601",
      fmt::format("no table versions for the `{}` adapter, and {} of {} sources have no `loaded_at_field`: they count as "
                  "changed on every run, so the models reading them always build",
                  adapter, unmeasured.size(), sources.size()));
  result.evidence = {adapter_item(adapter), missing_capability(), item("sources_without_loaded_at_field", names)};
  result.hint =
      "give those sources a `loaded_at_field` (or `loaded_at_query`) so `dbt source freshness` measures them; "
      "docs/cli.md#where-source-versions-come-from";
  return result;
}

// Asks the executor about every relation the project builds and sorts the answers into present,
// missing and unknown. The live gate comes first, so without live checks none of the later gates
// runs.
CheckResult connectivity_relations(CheckContext& context) {
  if (auto gated = gate_live(context)) return std::move(*gated);
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  if (auto gated = gate_dbt(context)) return std::move(*gated);
  std::vector<RequestedNode> requests;
  for (const ManifestNode& node : context.manifest()->manifest.nodes) {
    // Only these three kinds are asked about here; sources are read by the project, not built by
    // it.
    const bool builds = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Seed ||
                        node.resource_type == ResourceType::Snapshot;
    // An ephemeral model is inlined into its readers and has no relation to find. A node with no
    // materialization recorded compares unequal and is still asked about.
    if (builds && node.materialized != std::optional<std::string>("ephemeral"))
      requests.push_back({node.unique_id, display_name(node.unique_id)});
  }
  // Returns before the executor is called, so an empty request never reaches the warehouse.
  if (requests.empty()) return outcome(Status::Ok, std::nullopt, "the project builds no relations to check");
  auto answers = dbt_executor(*context.settings).inspect(requests);
  // The call as a whole failed, so there are no counts to report; trouble with a single node shows
  // up as an unknown answer instead.
  if (!answers) {
    CheckResult result = outcome(Status::Error, "NUV-E0603", nuv_sdk::error::to_string(answers.error()));
    result.hint = "check that the warehouse is reachable with the profile's credentials: `dbt debug`";
    return result;
  }
  std::size_t present = 0;
  std::size_t missing = 0;
  std::size_t unknown = 0;
  for (const auto& answer : *answers) {
    if (std::holds_alternative<relations::Exists>(answer.state.value)) {
      ++present;
    } else if (std::holds_alternative<relations::Missing>(answer.state.value)) {
      ++missing;
    } else {
      ++unknown;
    }
  }
  // Requested nodes that got no answer count as unknown: 10 requested and 8 answered, with 7
  // present and 1 missing, gives 2 unknown. The comparison keeps the unsigned subtraction from
  // wrapping if there are more answers than requests.
  if (answers->size() <= requests.size()) unknown += requests.size() - answers->size();
  const std::string message = fmt::format(
      "the relation check ran: {} present, {} missing (they build on the next run), {} unknown", present, missing, unknown);
  // Missing relations don't lower the status, because the next run builds them; a single unknown
  // one does.
  CheckResult result = unknown == 0 ? outcome(Status::Ok, std::nullopt, message)
                                    : outcome(Status::Unknown, "NUV-U0605", message);
  if (unknown != 0) {
    result.hint = "the nodes it couldn't tell about are built rather than reused; `dbt debug` and the adapter's "
                  "permissions say why";
  }
  result.evidence = {item("requested", std::to_string(requests.size())), item("present", std::to_string(present)),
                     item("missing", std::to_string(missing)), item("unknown", std::to_string(unknown))};
  return result;
}

// Reads the sources' table versions through the same probe that capabilities_relation_versions()
// only looks for.
CheckResult connectivity_table_versions(CheckContext& context) {
  if (auto gated = gate_live(context)) return std::move(*gated);
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  const auto& manifest = context.manifest()->manifest;
  if (!manifest.adapter_type) return no_adapter_named();
  const auto executor = dbt_executor(*context.settings);
  auto probe = delta_versions_for(manifest.adapter_type, executor);
  // An adapter without table versions is skipped, not warned about;
  // capabilities_relation_versions() already judges what that means for the project.
  if (!probe) {
    return outcome(Status::Skipped, std::nullopt,
                   fmt::format("the `{}` adapter has no table versions to read", *manifest.adapter_type));
  }
  const auto sources = sources_of(manifest.nodes);
  if (sources.empty()) return outcome(Status::Skipped, std::nullopt, "the project has no sources");
  // Comes after the reasons to skip, so a problem with dbt isn't reported for a project that has
  // nothing to query.
  if (auto gated = gate_dbt(context)) return std::move(*gated);

  const auto requests = delta_sources(manifest.nodes);
  std::vector<std::string> warnings;
  const auto answers = probe->versions(requests, warnings);
  // One warning is enough to make the check an error, and the versions that did come back are then
  // not reported.
  if (!warnings.empty()) {
    std::string joined;
    for (const std::string& warning : warnings) joined += (joined.empty() ? "" : "; ") + warning;
    CheckResult result = outcome(Status::Error, "NUV-E0604", std::move(joined));
    result.hint =
        "check the profile's credentials and that its user may read table history (`DESCRIBE HISTORY`); `dbt debug` "
        "says more";
    return result;
  }
  std::vector<std::string> entries;
  for (const auto& request : requests) {
    const auto found = answers.sources.find(request.unique_id);
    // error() may be read only from an answer that holds no version, so the others are passed over
    // first.
    if (found == answers.sources.end() || found->second) continue;
    entries.push_back(fmt::format("{} ({})", display_name(request.unique_id), found->second.error()));
  }
  // Guards the unsigned subtraction, which would otherwise wrap to a huge number.
  const std::size_t with_version = entries.size() > requests.size() ? 0 : requests.size() - entries.size();
  const std::string message =
      fmt::format("the table-version probe ran: {} of {} sources have a version", with_version, sources.size());
  // With 4 requests, no entries is ok, 1 entry leaves 3 with a version and is a warning, and 4
  // entries leave 0 and make the result unknown.
  CheckResult result = entries.empty()      ? outcome(Status::Ok, std::nullopt, message)
                       : with_version == 0 ? outcome(Status::Unknown, "NUV-U0607", message)
                                           : outcome(Status::Warning, "NUV-W0606", message);
  result.evidence = {item("sources", std::to_string(sources.size())), item("with_version", std::to_string(with_version))};
  // The names and the hint are added only when some source lacks a version.
  if (!entries.empty()) {
    std::string joined;
    for (const std::string& entry : entries) joined += (joined.empty() ? "" : ", ") + entry;
    result.evidence.push_back(item("without_version", joined));
    result.hint =
        "those sources fall back to `max_loaded_at` from `dbt source freshness`, or count as changed; a view or a table "
        "that isn't Delta has no table version";
  }
  return result;
}

}  // namespace nuv_cli::commands::doctor_checks::detail
