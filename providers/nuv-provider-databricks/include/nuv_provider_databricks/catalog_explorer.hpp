#pragma once
// Links from relation names to their pages in Databricks Catalog Explorer. The workspace URL and
// id are checked once, when the explorer is built; a bad one is kept as the reason every link
// then gives, so nothing here fails a command.

#include <nuv_sdk/contracts/relation_link.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_databricks::catalog_explorer {

using nuv_sdk::contracts::relation_link::NoRelationLink;
using nuv_sdk::contracts::relation_link::RelationLink;

// The label of every link made here.
inline constexpr std::string_view k_link_label = "Open in Catalog Explorer";

// The workspace domains whose host names carry the workspace id: adb-{id}.{n} on Azure, {id}.{n}
// on GCP.
inline constexpr std::string_view k_azure_domain = "azuredatabricks.net";
inline constexpr std::string_view k_gcp_domain = "gcp.databricks.com";

// The workspace URL as "https://{host}[:{port}]", lower-cased, without trailing slashes; a bare
// host name is taken as https. The reason names the setting `host`.
[[nodiscard]] std::expected<std::string, NoRelationLink> base(std::optional<std::string_view> host);

// The workspace id an Azure or GCP workspace URL (as `base` gives it) carries; none for others.
[[nodiscard]] std::optional<std::string> workspace_in_host(std::string_view base_url);

// A workspace id: decimal digits, no leading zero, at most 2^64 - 1. The reason names the setting
// `workspace_id`.
[[nodiscard]] std::expected<std::string, NoRelationLink> parse_workspace_id(std::string_view text);

class CatalogExplorer final : public nuv_sdk::contracts::relation_link::RelationLinker {
 public:
  // The explorer of the workspace at `host`, named after the configured provider it came from.
  // Takes the workspace id the host carries, if any.
  CatalogExplorer(std::string_view host, std::string provider);

  // With an explicit workspace id (trimmed, then checked); one that differs from the host's id
  // becomes the reason links fail with.
  [[nodiscard]] CatalogExplorer with_workspace_id(std::optional<std::string_view> id) &&;

  [[nodiscard]] const std::expected<std::string, NoRelationLink>& base_url() const { return base_; }
  [[nodiscard]] const std::expected<std::optional<std::string>, NoRelationLink>& workspace_id() const {
    return workspace_id_;
  }

  // Kind "databricks", the provider as its name, version "0.0.1", the capability "relation_link".
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;

  // "{base}/explore/data/{catalog}/{schema}/{table}" with "?o={id}" when the id is known, for a
  // relation of exactly three parts (backtick-quoted or bare).
  [[nodiscard]] std::expected<RelationLink, NoRelationLink> link(std::string_view relation) const override;

 private:
  std::expected<std::string, NoRelationLink> base_;
  std::expected<std::optional<std::string>, NoRelationLink> workspace_id_;
  std::string provider_;
};

}  // namespace nuv_provider_databricks::catalog_explorer
