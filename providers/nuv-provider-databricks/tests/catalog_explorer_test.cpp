#include <nuv_provider_databricks/catalog_explorer.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using nuv_provider_databricks::catalog_explorer::base;
using nuv_provider_databricks::catalog_explorer::CatalogExplorer;
using nuv_provider_databricks::catalog_explorer::parse_workspace_id;
using nuv_provider_databricks::catalog_explorer::workspace_in_host;
using nuv_sdk::contracts::relation_link::to_string;

// The link's URL, or the reason's display text.
std::string outcome(const CatalogExplorer& explorer, std::string_view relation) {
  auto linked = explorer.link(relation);
  if (!linked) return to_string(linked.error());
  EXPECT_EQ(linked->label, "Open in Catalog Explorer");
  return linked->url;
}

std::string outcome(const std::expected<std::string, nuv_sdk::contracts::relation_link::NoRelationLink>& result) {
  return result ? *result : to_string(result.error());
}

struct BaseCase {
  std::optional<std::string> host;
  std::string want;  // the base URL, or the reason's text
};

TEST(CatalogExplorerBase, ChecksTheWorkspaceUrl) {
  const std::string not_host = "no warehouse link: `host` isn't a host name";
  const BaseCase cases[] = {
      {std::nullopt, "no warehouse link: `host` isn't configured"},
      {" \t\u3000", "no warehouse link: `host` isn't configured"},
      {"  https://ADB-42.7.AzureDatabricks.NET//  ", "https://adb-42.7.azuredatabricks.net"},
      {"HTTPS://Example.com:8443/", "https://example.com:8443"},
      {"dbc-a1b2.cloud.databricks.com", "https://dbc-a1b2.cloud.databricks.com"},
      {"dbc-a1b2.cloud.databricks.com:443", "https://dbc-a1b2.cloud.databricks.com:443"},
      {"host:+443", "https://host:+443"},
      {"http://example.com", "no warehouse link: `host` must be an https:// workspace URL"},
      {"httpss://example.com", "no warehouse link: `host` must be an https:// workspace URL"},
      {"://example.com", "no warehouse link: `host` must be an https:// workspace URL"},
      {"example.com/path", "no warehouse link: `host` must be the workspace's URL alone, with no path or query string"},
      {"https://example.com/?o=1", "no warehouse link: `host` must be the workspace's URL alone, with no path or query string"},
      {"example.com#top", "no warehouse link: `host` must be the workspace's URL alone, with no path or query string"},
      {"https://user:secret@example.com", "no warehouse link: `host` must not carry a user name or password"},
      {"example.com:70000", not_host},
      {"example.com:", not_host},
      {"example.com:+", not_host},
      {"example.com:-1", not_host},
      {"-example.com", not_host},
      {"example.com.", not_host},
      {"exa_mple.com", not_host},
      {"https://", not_host},
      {"[::1]:443", not_host},
      {"caf\u00e9.example", not_host},
  };
  for (const BaseCase& c : cases) {
    EXPECT_EQ(outcome(base(c.host)), c.want) << (c.host ? *c.host : "(none)");
  }
}

TEST(CatalogExplorerBase, IsItsOwnFixedPoint) {
  for (std::string_view host : {"HTTPS://Example.COM:0443//", "adb-1.2.azuredatabricks.net", "h:+1"}) {
    const auto once = base(host);
    ASSERT_TRUE(once) << host;
    EXPECT_EQ(base(*once), once) << host;
  }
}

TEST(CatalogExplorerIds, ComeFromAzureAndGcpHostsOnly) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://adb-42.7.azuredatabricks.net", "42"},
      {"https://adb-42.7.azuredatabricks.net:443", "42"},
      {"https://42.7.gcp.databricks.com", "42"},
      {"https://42.7.azuredatabricks.net", std::nullopt},       // Azure needs adb-
      {"https://adb-042.7.azuredatabricks.net", std::nullopt},  // a leading zero
      {"https://adb-42.x.azuredatabricks.net", std::nullopt},
      {"https://adb-42.7.azuredatabricks.net.evil.com", std::nullopt},
      {"https://adb-99999999999999999999.7.azuredatabricks.net", std::nullopt},
      {"https://dbc-a1b2.cloud.databricks.com", std::nullopt},
      {"https://azuredatabricks.net", std::nullopt},
      {"http://adb-42.7.azuredatabricks.net", std::nullopt},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(workspace_in_host(host), want) << host;
}

TEST(CatalogExplorerIds, AreDecimalWithoutALeadingZero) {
  EXPECT_EQ(outcome(parse_workspace_id("42")), "42");
  EXPECT_EQ(outcome(parse_workspace_id("18446744073709551615")), "18446744073709551615");
  for (std::string_view bad : {"", "0", "007", "abc", "+42", "-1", " 42", "18446744073709551616", "4 2"}) {
    EXPECT_EQ(outcome(parse_workspace_id(bad)), "no warehouse link: `workspace_id` must be the workspace's numeric id")
        << bad;
  }
}

TEST(CatalogExplorerIds, AnExplicitIdMustAgreeWithTheHost) {
  const std::string azure = "https://ADB-42.7.azuredatabricks.net/";
  EXPECT_EQ(CatalogExplorer(azure, "db").workspace_id().value(), std::optional<std::string>("42"));
  EXPECT_EQ(CatalogExplorer(azure, "db").with_workspace_id(" 42 ").workspace_id().value(), std::optional<std::string>("42"));
  EXPECT_EQ(CatalogExplorer(azure, "db").with_workspace_id(std::nullopt).workspace_id().value(),
            std::optional<std::string>("42"));
  EXPECT_EQ(outcome(CatalogExplorer("https://42.7.gcp.databricks.com", "db").with_workspace_id("43"), "a.b.c"),
            "no warehouse link: `workspace_id` differs from the workspace id in `host`");
  EXPECT_EQ(outcome(CatalogExplorer(azure, "db").with_workspace_id("007"), "a.b.c"),
            "no warehouse link: `workspace_id` must be the workspace's numeric id");
  EXPECT_EQ(outcome(CatalogExplorer("example.com", "db").with_workspace_id("9"), "a.b.c"),
            "https://example.com/explore/data/a/b/c?o=9");
}

TEST(CatalogExplorerLinks, NameExactlyThreeParts) {
  const CatalogExplorer azure = CatalogExplorer("https://adb-123.4.azuredatabricks.net", "db");
  const CatalogExplorer plain = CatalogExplorer("example.com", "db");
  const std::string prefix = "https://adb-123.4.azuredatabricks.net/explore/data/";
  const std::pair<std::string_view, std::string> cases[] = {
      {"main.sales.orders", prefix + "main/sales/orders?o=123"},
      {"  main.sales.orders\n", prefix + "main/sales/orders?o=123"},
      {"`main`.`sales`.`orders`", prefix + "main/sales/orders?o=123"},
      {"main.`my schema`.orders", prefix + "main/my%20schema/orders?o=123"},
      {"main.`we``ird`.orders", prefix + "main/we%60ird/orders?o=123"},
      {"main.`sal/es`.`100%`", prefix + "main/sal%2Fes/100%25?o=123"},
      {"orders", "no warehouse link: orders has 1 part, and a link needs 3"},
      {"sales.orders", "no warehouse link: sales.orders has 2 parts, and a link needs 3"},
      {"a.b.c.d", "no warehouse link: a.b.c.d has 4 parts, and a link needs 3"},
      {"main.`.`.orders", "no warehouse link: main.`.`.orders has a name, `.`, that can't be one segment of a link"},
      {"main..orders", "no warehouse link: main..orders has an empty name"},
      {"main.`sales.orders", "no warehouse link: main.`sales.orders has a quote that isn't closed"},
  };
  for (const auto& [relation, want] : cases) EXPECT_EQ(outcome(azure, relation), want) << relation;
  EXPECT_EQ(outcome(plain, "main.sales.orders"), "https://example.com/explore/data/main/sales/orders");
}

TEST(CatalogExplorerLinks, ABadWorkspaceIsEveryLinksReason) {
  EXPECT_EQ(outcome(CatalogExplorer("http://example.com", "db"), "main.sales.orders"),
            "no warehouse link: `host` must be an https:// workspace URL");
  EXPECT_EQ(outcome(CatalogExplorer("", "db"), "orders"), "no warehouse link: `host` isn't configured");
}

TEST(CatalogExplorerInfo, OffersRelationLinks) {
  const nuv_sdk::provider::ProviderInfo info = CatalogExplorer("example.com", "prod_db").info();
  EXPECT_EQ(info.kind, "databricks");
  EXPECT_EQ(info.name, "prod_db");
  EXPECT_EQ(info.version, "0.0.1");
  EXPECT_EQ(info.capabilities,
            nuv_core::capability::CapabilitySet{nuv_core::capability::KnownCapability::RelationLink});
}

}  // namespace
