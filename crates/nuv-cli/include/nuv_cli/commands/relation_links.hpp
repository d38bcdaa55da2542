#pragma once
// Warehouse links for the relations that lineage reports name: which linker a run uses, chosen
// once from the project's adapter type and the configured workspace, and the link fields of one
// relation under that choice.

#include <nuv_sdk/contracts/relation_link.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::commands::relation_links {

using nuv_sdk::contracts::relation_link::NoRelationLink;
using nuv_sdk::contracts::relation_link::RelationLinker;
using nuv_sdk::contracts::relation_link::RelationLinkFields;

// The one Databricks workspace relations are linked to.
struct Workspace {
  std::string host;                         // "https://{}"
  std::optional<std::string> workspace_id;  // decimal digits
  std::string provider;                     // the configured provider section it came from
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

using Workspaces = std::expected<Workspace, NoRelationLink>;

// A linker ready to link relation names, or the reason every relation goes without a link.
using LinkerChoice = std::expected<std::shared_ptr<const RelationLinker>, NoRelationLink>;

// The workspace to link to, or why there is none. Never fails a command.
[[nodiscard]] Workspaces workspaces(const nuv_config::load::Loaded& config);

// A linker only for the adapter type "databricks" with a known workspace; otherwise the reason:
// the workspaces' for Databricks, "no warehouse link for `{}` targets" for another adapter, and
// the project-names-no-warehouse reason without an adapter type.
[[nodiscard]] LinkerChoice linker(std::optional<std::string_view> adapter_type, const Workspaces& workspaces);

// The link fields of a relation under the run's choice; `relation` is null for a node that
// builds no relation.
[[nodiscard]] RelationLinkFields link_fields(const LinkerChoice& choice, const std::string* relation);

}  // namespace nuv_cli::commands::relation_links
