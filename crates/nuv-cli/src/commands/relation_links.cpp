#include <nuv_cli/commands/relation_links.hpp>

namespace nuv_cli::commands::relation_links {

Workspaces workspaces(const nuv_config::load::Loaded&) {
  // TODO: Catalog Explorer links (the Databricks workspace settings and their linker) have not
  // been built; until they are, a Databricks project is told that the provider offers none.
  return std::unexpected(NoRelationLink{nuv_sdk::contracts::relation_link::NoLinks{"databricks"}});
}

LinkerChoice linker(std::optional<std::string_view> adapter_type, const Workspaces& workspaces) {
  using nuv_sdk::contracts::relation_link::UnsupportedTarget;
  if (!adapter_type) return std::unexpected(NoRelationLink{UnsupportedTarget{std::nullopt}});
  if (*adapter_type != "databricks") return std::unexpected(NoRelationLink{UnsupportedTarget{std::string(*adapter_type)}});
  if (!workspaces) return std::unexpected(workspaces.error());
  return std::unexpected(NoRelationLink{nuv_sdk::contracts::relation_link::NoLinks{"databricks"}});
}

RelationLinkFields link_fields(const LinkerChoice& choice, const std::string* relation) {
  if (!choice) return RelationLinkFields::from(std::unexpected(choice.error()));
  if (relation == nullptr) {
    return RelationLinkFields::from(std::unexpected(NoRelationLink{nuv_sdk::contracts::relation_link::NoRelation{}}));
  }
  return RelationLinkFields::from((*choice)->link(*relation));
}

}  // namespace nuv_cli::commands::relation_links
