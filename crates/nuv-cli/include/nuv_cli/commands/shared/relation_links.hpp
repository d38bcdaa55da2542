#pragma once
// Warehouse links for the relations that lineage reports name: the one Databricks workspace to
// link to, found once per command from `DATABRICKS_HOST` and the configured providers of kind
// "databricks"; the linker chosen once per loaded project from its adapter type; and the link
// fields of relations and graph nodes under that choice. Nothing here fails a command: every
// problem becomes the reason shown in place of the link.

#include <nuv_sdk/contracts/relation_link.hpp>

#include <compare>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_config {
struct Config;
class TomlValue;
}  // namespace nuv_config
namespace nuv_config::load {
struct Loaded;
}
namespace nuv_lineage::exports {
struct GraphNode;
}

namespace nuv_cli::commands::relation_links {

using nuv_sdk::contracts::relation_link::NoRelationLink;
using nuv_sdk::contracts::relation_link::RelationLinker;
using nuv_sdk::contracts::relation_link::RelationLinkFields;

// The one Databricks workspace relations are linked to. Ordered field by field, an absent id
// before a present one.
struct Workspace {
  std::string host;                         // "https://{}"
  std::optional<std::string> workspace_id;  // decimal digits
  std::string provider;  // the configured provider section it came from; "databricks" for the variable alone
  friend bool operator==(const Workspace&, const Workspace&) = default;
  friend std::strong_ordering operator<=>(const Workspace&, const Workspace&) = default;
};

using Workspaces = std::expected<Workspace, NoRelationLink>;

// A linker ready to link relation names, or the reason every relation goes without a link.
using LinkerChoice = std::expected<std::shared_ptr<const RelationLinker>, NoRelationLink>;

// The workspace to link to, or why there is none, from the effective configuration and the
// environment's `DATABRICKS_HOST`.
[[nodiscard]] Workspaces workspaces(const nuv_config::load::Loaded& config);

// The same from a decoded configuration and the value of `DATABRICKS_HOST` (none when it isn't
// set); a value that is not UTF-8 or is only white space counts as unset.
[[nodiscard]] Workspaces workspaces(const nuv_config::Config& config, std::optional<std::string_view> databricks_host);

// A provider's `workspace_id` setting as text (an integer in decimal), untrimmed and unchecked;
// none without one; a reason for a value of another type.
[[nodiscard]] std::expected<std::optional<std::string>, NoRelationLink> workspace_id_setting(
    std::string_view provider, const nuv_config::TomlValue* value);

// The workspace at `host` with an optional explicit id, both checked, or the first problem.
[[nodiscard]] Workspaces workspace(std::string_view provider, std::string_view host,
                                   std::optional<std::string_view> workspace_id);

// A Catalog Explorer linker only for the adapter type "databricks" with a known workspace;
// otherwise the reason: the workspaces' for Databricks, "no warehouse link for `{}` targets" for
// another adapter, and the project-names-no-warehouse reason without an adapter type.
[[nodiscard]] LinkerChoice linker(std::optional<std::string_view> adapter_type, const Workspaces& workspaces);

// The link fields of a relation under the run's choice; `relation` is null for a node that
// builds no relation.
[[nodiscard]] RelationLinkFields link_fields(const LinkerChoice& choice, const std::string* relation);

// Replaces the link fields of every node, looking its relation up by node id in `relations`.
void attach_links(const LinkerChoice& choice, std::span<nuv_lineage::exports::GraphNode> nodes,
                  const std::map<std::string, std::string, std::less<>>& relations);

}  // namespace nuv_cli::commands::relation_links
