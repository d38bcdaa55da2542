/*
 * Checks how the workspace for warehouse links is settled from the configuration and an optional
 * host variable, and how that result becomes links on graph nodes. The table test builds
 * configurations with small helpers, passes them to `workspaces`, and compares a one-line
 * rendering, so a found workspace and a refusal go through the same comparison. The linker tests
 * carry a `workspaces` result on into `linker`, and `attach_links` then leaves either a URL or a
 * reason on the nodes. A refusal from the first step therefore has to survive as the reason shown
 * at the end.
 */
#include <nuv_cli/commands/shared/relation_links.hpp>

#include <nuv_config/config.hpp>
#include <nuv_lineage/exports/graph_document.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace relation_links = nuv_cli::commands::relation_links;
using nuv_config::Config;
using nuv_config::ProviderConfig;
using nuv_config::TomlTable;
using nuv_config::TomlValue;
using relation_links::Workspace;
using relation_links::Workspaces;
using nuv_sdk::contracts::relation_link::to_string;

// The placeholder takes the provider names at run time, which is why the uses below wrap this
// string in `fmt::runtime`: it is not a compile-time format string.
const std::string k_conflict = "differs between the databricks providers {}, so which workspace to link to isn't known";

// Takes the list by value so that the loop can move each provider out of it; binding by `auto&` is
// what lets the move reach the list's own elements.
Config with_providers(std::vector<std::pair<std::string, ProviderConfig>> providers) {
  Config config;
  for (auto& [name, provider] : providers) config.providers.emplace(name, std::move(provider));
  return config;
}

// Fixes the kind to lower-case "databricks". The row about other kinds builds its `ProviderConfig`
// directly, because "Databricks" with a capital must not match.
ProviderConfig databricks(TomlTable settings) { return ProviderConfig{"databricks", std::move(settings)}; }

std::string text(const Workspaces& found) {
  if (!found) return to_string(found.error());
  return found->host + " id=" + found->workspace_id.value_or("-") + " provider=" + found->provider;
}

struct WorkspaceCase {
  std::string name;
  Config config;
  // An empty optional means the variable isn't set at all; a blank string is a separate input that
  // must lead to the same result.
  std::optional<std::string> variable;  // DATABRICKS_HOST
  std::string want;
};

// A usable variable supplies the host, and the providers' hosts are then ignored, even bad ones.
// Their `workspace_id` settings still count: they can fill in the id, conflict with each other, or
// contradict the id in an Azure host.
TEST(RelationLinksWorkspaces, FromTheVariableAndTheProviders) {
  // A table where a plain string is expected. As a provider's host it is refused, but with the
  // variable set the same value does no harm because it isn't read.
  const TomlTable secret_ref{{"secret", "env:HOST"}};
  const WorkspaceCase cases[] = {
      {"the variable alone, trimmed and lower-cased, its id from the Azure host", Config{},
       "  https://ADB-42.7.AZUREDATABRICKS.NET/ \n", "https://adb-42.7.azuredatabricks.net id=42 provider=databricks"},
      {"nothing configured", Config{}, std::nullopt,
       "no warehouse link: `providers.databricks.settings.host` (kind \"databricks\") or `DATABRICKS_HOST` isn't "
       "configured"},
      {"a blank variable counts as unset", with_providers({{"prod", databricks({})}}), " \t",
       "no warehouse link: `providers.prod.settings.host` (kind \"databricks\") or `DATABRICKS_HOST` isn't configured"},
      {"a variable that isn't text counts as unset", Config{}, "https://h\xff.com",
       "no warehouse link: `providers.databricks.settings.host` (kind \"databricks\") or `DATABRICKS_HOST` isn't "
       "configured"},
      {"one provider's host", with_providers({{"prod", databricks({{"host", "dbc-1.cloud.databricks.com"}})}}),
       std::nullopt, "https://dbc-1.cloud.databricks.com id=- provider=prod"},
      {"other kinds are not read",
       with_providers({{"a", ProviderConfig{"Databricks", {{"host", "x.com"}}}},
                       {"b", ProviderConfig{"dbt", {{"host", "y.com"}}}}}),
       std::nullopt,
       "no warehouse link: `providers.databricks.settings.host` (kind \"databricks\") or `DATABRICKS_HOST` isn't "
       "configured"},
      {"a GCP host's id against an explicit one",
       with_providers({{"g", databricks({{"host", "https://42.7.gcp.databricks.com"}, {"workspace_id", "43"}})}}),
       std::nullopt, "no warehouse link: `workspace_id` differs from the workspace id in `host`"},
      {"an integer id", with_providers({{"p", databricks({{"host", "h.example.com"}, {"workspace_id", 42}})}}),
       std::nullopt, "https://h.example.com id=42 provider=p"},
      {"a negative integer id is refused",
       with_providers({{"p", databricks({{"host", "h.example.com"}, {"workspace_id", -42}})}}), std::nullopt,
       "no warehouse link: `workspace_id` must be the workspace's numeric id"},
      {"a float id", with_providers({{"p", databricks({{"host", "h.example.com"}, {"workspace_id", 4.2}})}}),
       std::nullopt, "no warehouse link: `providers.p.settings.workspace_id` must be the workspace's numeric id"},
      {"a boolean id stops even the variable's path",
       with_providers({{"p", databricks({{"workspace_id", true}})}}), "h.example.com",
       "no warehouse link: `providers.p.settings.workspace_id` must be the workspace's numeric id"},
      {"a leading zero", with_providers({{"p", databricks({{"host", "h.example.com"}, {"workspace_id", "007"}})}}),
       std::nullopt, "no warehouse link: `workspace_id` must be the workspace's numeric id"},
      {"a host that is a secret reference", with_providers({{"p", databricks({{"host", secret_ref}})}}), std::nullopt,
       "no warehouse link: `providers.p.settings.host` must be a plain string: a workspace URL isn't a secret"},
      {"a bad host", with_providers({{"p", databricks({{"host", "http://h.example.com"}})}}), std::nullopt,
       "no warehouse link: `host` must be an https:// workspace URL"},
      {"two hosts", with_providers({{"b", databricks({{"host", "two.example.com"}})}, {"a", databricks({{"host", "one.example.com"}})}}),
       std::nullopt, "no warehouse link: `host` " + fmt::format(fmt::runtime(k_conflict), "a, b")},
      {"one host with two ids",
       with_providers({{"a", databricks({{"host", "h.example.com"}, {"workspace_id", "2"}})},
                       {"b", databricks({{"host", "h.example.com"}, {"workspace_id", "1"}})}}),
       std::nullopt, "no warehouse link: `workspace_id` " + fmt::format(fmt::runtime(k_conflict), "b, a")},
      {"the same workspace twice is one, from the smaller name",
       with_providers({{"zeta", databricks({{"host", "https://H.example.com/"}, {"workspace_id", "5"}})},
                       {"alpha", databricks({{"host", "h.example.com"}, {"workspace_id", 5}})},
                       {"mid", databricks({{"workspace_id", "6"}})}}),
       std::nullopt, "https://h.example.com id=5 provider=alpha"},
      {"with the variable the providers' hosts aren't read",
       with_providers({{"b", databricks({{"host", "http://bad"}})}, {"a", databricks({{"host", secret_ref}})}}),
       "h.example.com", "https://h.example.com id=- provider=a"},
      {"with the variable one id from the providers",
       with_providers({{"a", databricks({{"workspace_id", " 7 "}})}, {"b", databricks({{"workspace_id", "7"}})}}),
       "h.example.com", "https://h.example.com id=7 provider=a"},
      {"with the variable two ids",
       with_providers({{"a", databricks({{"workspace_id", "2"}})}, {"b", databricks({{"workspace_id", 1}})}}),
       "h.example.com", "no warehouse link: `workspace_id` " + fmt::format(fmt::runtime(k_conflict), "b, a")},
      {"with the variable a provider's id that disagrees with the Azure host",
       with_providers({{"a", databricks({{"workspace_id", "8"}})}}), "adb-42.7.azuredatabricks.net",
       "no warehouse link: `workspace_id` differs from the workspace id in `host`"},
  };
  for (const WorkspaceCase& c : cases) {
    // A failed row doesn't stop the loop, so the row's name is streamed to show which one it was.
    EXPECT_EQ(text(relation_links::workspaces(c.config, c.variable)), c.want) << c.name;
  }
}

// The order is host, then id, then provider name. The table above relies on it for the provider
// names in its conflict messages.
TEST(RelationLinksWorkspaces, AreOrderedFieldByField) {
  // An empty optional sorts before any value, so the missing id decides here although provider "z"
  // is greater than "a".
  EXPECT_LT((Workspace{"https://a", std::nullopt, "z"}), (Workspace{"https://a", "1", "a"}));
  EXPECT_LT((Workspace{"https://a", "9", "z"}), (Workspace{"https://b", std::nullopt, "a"}));
  EXPECT_LT((Workspace{"https://a", "1", "a"}), (Workspace{"https://a", "1", "b"}));
}

// Only the id is filled in; the links start out at their defaults, so whatever the test reads from
// them later was put there by `attach_links`.
std::vector<nuv_lineage::exports::GraphNode> nodes(std::initializer_list<std::string> ids) {
  std::vector<nuv_lineage::exports::GraphNode> made;
  for (const std::string& id : ids) {
    made.emplace_back();
    made.back().id = id;
  }
  return made;
}

TEST(RelationLinksLinker, LinksOnlyADatabricksProjectWithAWorkspace) {
  // The id comes from the host itself: "adb-42." gives 42, which ends up as "?o=42" in the link.
  const Workspaces azure = relation_links::workspaces(Config{}, "https://ADB-42.7.azuredatabricks.net/");
  const Workspaces none = relation_links::workspaces(Config{}, std::nullopt);
  // Maps node ids to relation names. "model.p.ephemeral" is left out on purpose, to stand for a
  // node that builds no relation, and "orders" lacks the catalog and schema parts.
  const std::map<std::string, std::string, std::less<>> relations{
      {"model.p.orders", "main.sales.orders"}, {"model.p.short", "orders"}};

  struct Case {
    std::optional<std::string_view> adapter;
    // Points at one of the two results above, which outlive the table; the address also tells the
    // rows apart further down.
    const Workspaces* found;
    std::string orders;  // what the node of main.sales.orders gets
  };
  // Only the first row can produce a link. The adapter is matched exactly, so "Databricks" is
  // refused and quoted as written, and a missing adapter has its own reason.
  const Case cases[] = {
      {"databricks", &azure, "https://adb-42.7.azuredatabricks.net/explore/data/main/sales/orders?o=42"},
      {"databricks", &none, to_string(none.error())},
      {"snowflake", &azure, "no warehouse link for `snowflake` targets"},
      {"Databricks", &azure, "no warehouse link for `Databricks` targets"},
      {std::nullopt, &azure, "no warehouse link: the project doesn't name its warehouses"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since `attach_links` writes into the nodes and links from an
    // earlier row would hide a missing write.
    std::vector<nuv_lineage::exports::GraphNode> graph = nodes({"model.p.orders", "model.p.short", "model.p.ephemeral"});
    relation_links::attach_links(relation_links::linker(c.adapter, *c.found), graph, relations);
    // Prefers the URL, then the reason. "(empty)" matches no expected text, so a node that got
    // neither fails the comparison.
    const auto shown = [](const nuv_sdk::contracts::relation_link::RelationLinkFields& fields) {
      return fields.relation_url ? *fields.relation_url : fields.relation_url_unavailable.value_or("(empty)");
    };
    EXPECT_EQ(shown(graph[0].links), c.orders) << c.adapter.value_or("(none)");
    // With a working linker the outcome depends on the node: a one-part name and a node without a
    // relation each get their own reason.
    if (c.found == &azure && c.adapter == "databricks") {
      EXPECT_EQ(graph[0].links.relation_url_label, "Open in Catalog Explorer");
      EXPECT_EQ(shown(graph[1].links), "no warehouse link: orders has 1 part, and a link needs 3");
      EXPECT_EQ(shown(graph[2].links), "no warehouse link: it builds no relation");
    } else {
      // Without a linker the reason concerns the whole project, so all three nodes carry the same
      // fields, even the one that has no relation.
      EXPECT_EQ(graph[1].links, graph[0].links);
      EXPECT_EQ(graph[2].links, graph[0].links);
    }
  }
}

TEST(RelationLinksLinker, TheChosenLinkerIsTheWorkspacesExplorer) {
  const Workspaces found =
      relation_links::workspaces(with_providers({{"prod", databricks({{"host", "h.example.com"}, {"workspace_id", 9}})}}),
                                 std::nullopt);
  const relation_links::LinkerChoice choice = relation_links::linker("databricks", found);
  // Must be fatal, because the next lines dereference the choice.
  ASSERT_TRUE(choice);
  EXPECT_EQ((*choice)->info().name, "prod");
  // The backticks are quoting and don't reach the URL: `c`.`s`.`t` becomes c/s/t, and the integer
  // id 9 becomes "o=9".
  EXPECT_EQ((*choice)->link("`c`.`s`.`t`")->url, "https://h.example.com/explore/data/c/s/t?o=9");
}

}  // namespace
