/*
 * Settles which Databricks workspace links lead to and fills the link fields of graph nodes. First
 * `workspaces` yields one workspace or the reason there is none, then `linker` combines that with
 * the adapter type into a linker or a reason, and link_fields and attach_links write either
 * outcome into the nodes. Reasons travel as NoRelationLink values through all these stages, so a
 * configuration problem found early ends up in the fields of each node. A usable DATABRICKS_HOST
 * takes the place of the configured hosts.
 */
#include <nuv_cli/commands/shared/relation_links.hpp>

#include <nuv_config/load.hpp>
#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_provider_databricks/catalog_explorer.hpp>

#include <nuv_core/strategy/choose.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

namespace nuv_cli::commands::relation_links {

namespace {

namespace relation_link = nuv_sdk::contracts::relation_link;
using nuv_provider_databricks::catalog_explorer::CatalogExplorer;

constexpr std::string_view k_kind = "databricks";
constexpr std::string_view k_host_variable = "DATABRICKS_HOST";

NoRelationLink bad_setting(std::string setting, std::string problem) {
  return NoRelationLink{relation_link::BadSetting{std::move(setting), std::move(problem)}};
}

// Callers pass one provider for each distinct value, with duplicates already dropped, so the
// message doesn't list providers that agree with one already named.
NoRelationLink providers_differ(std::string_view setting, const std::vector<std::string_view>& providers) {
  return bad_setting(std::string(setting),
                     fmt::format("differs between the {} providers {}, so which workspace to link to isn't known",
                                 k_kind, fmt::join(providers, ", ")));
}

// Borrows the name and the settings from the Config, which must outlive the section.
struct Section {
  std::string_view name;
  const nuv_config::TomlTable* settings;
};

// The provider sections of kind "databricks", in name order.
std::vector<Section> databricks_sections(const nuv_config::Config& config) {
  std::vector<Section> sections;
  for (const auto& [name, provider] : config.providers) {
    if (provider.kind == k_kind) sections.push_back(Section{name, &provider.settings});
  }
  return sections;
}

const nuv_config::TomlValue* setting(const Section& section, std::string_view key) {
  const auto found = section.settings->find(key);
  return found != section.settings->end() ? &found->second : nullptr;
}

// With no section the kind itself stands in, so the setting to add is shown as
// `providers.databricks.settings.host`.
std::string_view first_name(const std::vector<Section>& sections) {
  return sections.empty() ? k_kind : sections.front().name;
}

// With the variable set it gives the host; the sections give at most one workspace id.
Workspaces from_variable(const std::vector<Section>& sections, std::string_view host) {
  std::vector<std::pair<std::string, std::string_view>> ids;  // id, provider
  for (const Section& section : sections) {
    auto id = workspace_id_setting(section.name, setting(section, "workspace_id"));
    if (!id) return std::unexpected(std::move(id.error()));
    // Trimmed so that the integer `123` and the string `" 123 "` count as the same id.
    if (*id) ids.emplace_back(std::string(nuv_core::text::trim_white_space(**id)), section.name);
  }
  // Removing duplicates only drops neighbours, so equal ids must be sorted together first. Pairs
  // sort by id and then provider: (7, b), (9, c), (7, a) becomes (7, a), (9, c), and the error
  // names a and c.
  std::ranges::sort(ids);
  const auto [first_equal, end] =
      std::ranges::unique(ids, [](const auto& left, const auto& right) { return left.first == right.first; });
  ids.erase(first_equal, end);
  if (ids.size() > 1) {
    std::vector<std::string_view> names;
    for (const auto& pair : ids) names.push_back(pair.second);
    return std::unexpected(providers_differ("workspace_id", names));
  }
  // A view into `ids`, which has to stay alive and unchanged until the workspace is made.
  const std::optional<std::string_view> id =
      ids.empty() ? std::nullopt : std::optional<std::string_view>(ids.front().first);
  // The host belongs to no section here, so the first section's name is used for the provider,
  // even when the id was set in another one.
  return workspace(first_name(sections), host, id);
}

// Without the variable every section with a `host` gives a workspace; they must agree.
Workspaces from_sections(const std::vector<Section>& sections) {
  std::vector<Workspace> found;
  for (const Section& section : sections) {
    // Read before the host, so a `workspace_id` of the wrong type is an error even in a section
    // that has no `host`.
    auto id = workspace_id_setting(section.name, setting(section, "workspace_id"));
    if (!id) return std::unexpected(std::move(id.error()));
    const nuv_config::TomlValue* host = setting(section, "host");
    // A section without a host adds no workspace, and its id plays no part in the comparison
    // below.
    if (host == nullptr) continue;
    const std::string* text = host->as_string();
    if (text == nullptr) {
      return std::unexpected(bad_setting(fmt::format("providers.{}.settings.host", section.name),
                                         "must be a plain string: a workspace URL isn't a secret"));
    }
    Workspaces one = workspace(section.name, *text, *id ? std::optional<std::string_view>(**id) : std::nullopt);
    if (!one) return one;
    found.push_back(std::move(*one));
  }
  // Workspace's ordering must put equal host and id pairs side by side for the duplicates to be
  // dropped. The provider is left out of the equality, so two sections describing one workspace
  // agree.
  std::ranges::sort(found);
  const auto [first_equal, end] = std::ranges::unique(found, [](const Workspace& left, const Workspace& right) {
    return left.host == right.host && left.workspace_id == right.workspace_id;
  });
  found.erase(first_equal, end);

  if (found.size() == 1) return std::move(found.front());
  if (found.empty()) {
    return std::unexpected(NoRelationLink{relation_link::NotConfigured{fmt::format(
        "providers.{}.settings.host` (kind \"{}\") or `{}", first_name(sections), k_kind, k_host_variable)}});
  }
  // Duplicates are gone, so when all hosts are equal it is the ids that differ. One host with ids
  // 1 and 2 reports `workspace_id`; two hosts report `host`, whether or not the ids differ too.
  const bool hosts_differ =
      std::ranges::any_of(found, [&](const Workspace& one) { return one.host != found.front().host; });
  std::vector<std::string_view> names;
  for (const Workspace& one : found) names.push_back(one.provider);
  return std::unexpected(providers_differ(hosts_differ ? "host" : "workspace_id", names));
}

}  // namespace

Workspaces workspaces(const nuv_config::load::Loaded& config) {
  // getenv needs a terminated string, which `data()` gives here because the constant views a whole
  // literal.
  const char* value = std::getenv(k_host_variable.data());
  return workspaces(config.config, value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

// A variable that is blank or not valid UTF-8 is passed over without an error. When it does count,
// the sections' `host` values aren't read, so they can't conflict with it or each other.
Workspaces workspaces(const nuv_config::Config& config, std::optional<std::string_view> databricks_host) {
  const std::vector<Section> sections = databricks_sections(config);
  // The variable counts only when it holds text that isn't all white space.
  if (databricks_host && nuv_core::text::is_valid_utf8(*databricks_host) &&
      !nuv_core::text::trim_white_space(*databricks_host).empty()) {
    return from_variable(sections, *databricks_host);
  }
  return from_sections(sections);
}

// An error means the value has the wrong type, and an empty optional means it isn't set, so
// callers test the outer result before the inner one. The integer 42 gives the text `42`.
std::expected<std::optional<std::string>, NoRelationLink> workspace_id_setting(std::string_view provider,
                                                                               const nuv_config::TomlValue* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::string* text = value->as_string()) return *text;
  if (const std::int64_t* number = value->as_integer()) return fmt::format("{}", *number);
  return std::unexpected(
      bad_setting(fmt::format("providers.{}.settings.workspace_id", provider), "must be the workspace's numeric id"));
}

// The explorer is built here to check the host and id and to supply the forms of them that are
// stored. If both are bad, the host's error is the one returned.
Workspaces workspace(std::string_view provider, std::string_view host, std::optional<std::string_view> workspace_id) {
  CatalogExplorer explorer = CatalogExplorer(host, std::string(provider)).with_workspace_id(workspace_id);
  if (!explorer.base_url()) return std::unexpected(explorer.base_url().error());
  if (!explorer.workspace_id()) return std::unexpected(explorer.workspace_id().error());
  return Workspace{*explorer.base_url(), *explorer.workspace_id(), std::string(provider)};
}

LinkerChoice linker(std::optional<std::string_view> adapter_type, const Workspaces& workspaces) {
  using relation_link::UnsupportedTarget;
  // The adapter type is judged before the workspace, so a project on another adapter is told its
  // target is unsupported rather than given a Databricks configuration error.
  if (!adapter_type) return std::unexpected(NoRelationLink{UnsupportedTarget{std::nullopt}});
  if (*adapter_type != k_kind) return std::unexpected(NoRelationLink{UnsupportedTarget{std::string(*adapter_type)}});
  if (!workspaces) return std::unexpected(workspaces.error());

  auto explorer = std::make_shared<const CatalogExplorer>(
      CatalogExplorer(workspaces->host, workspaces->provider).with_workspace_id(workspaces->workspace_id));
  const nuv_sdk::provider::ProviderInfo info = explorer->info();

  using Offer = nuv_core::strategy::Strategy<std::shared_ptr<const RelationLinker>>;
  std::vector<Offer> offered;
  offered.push_back(Offer{"relation_link", {nuv_core::capability::KnownCapability::RelationLink}, explorer});
  // Asks for no capability and carries a null linker. That null must not leave this function,
  // because link_fields calls through the pointer; only the offer named `relation_link` is
  // returned, and any other outcome becomes NoLinks.
  offered.push_back(Offer{"no_link", {}, nullptr});
  auto choice = nuv_core::strategy::choose(info.capabilities, std::move(offered));
  if (choice && choice->chosen.name == "relation_link") return std::move(choice->chosen.value);
  return std::unexpected(NoRelationLink{relation_link::NoLinks{info.kind}});
}

// A null `relation` means none is known for the node. The missing linker is reported first, so its
// reason wins when both are absent.
RelationLinkFields link_fields(const LinkerChoice& choice, const std::string* relation) {
  if (!choice) return RelationLinkFields::from(std::unexpected(choice.error()));
  if (relation == nullptr) return RelationLinkFields::from(std::unexpected(NoRelationLink{relation_link::NoRelation{}}));
  return RelationLinkFields::from((*choice)->link(*relation));
}

// Each node's links are overwritten, including those of nodes whose id isn't in `relations`: they
// get the reason instead of keeping old fields.
void attach_links(const LinkerChoice& choice, std::span<nuv_lineage::exports::GraphNode> nodes,
                  const std::map<std::string, std::string, std::less<>>& relations) {
  for (nuv_lineage::exports::GraphNode& node : nodes) {
    const auto relation = relations.find(node.id);
    node.links = link_fields(choice, relation != relations.end() ? &relation->second : nullptr);
  }
}

}  // namespace nuv_cli::commands::relation_links
