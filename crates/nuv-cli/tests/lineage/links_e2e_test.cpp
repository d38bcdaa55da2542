// Catalog Explorer links end to end: the built program over a real Databricks project's artifacts
// (read in place from the shared fixtures), with the workspace given by `DATABRICKS_HOST` or by a
// project file's provider sections, and a non-Databricks project that must name its warehouse
// whatever the Databricks settings say.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;

// An unset variable gives an empty path, which `SetUp` turns into a skip. The null check comes
// first because `fs::path` can't be built from a null pointer.
fs::path databricks_fixture() {
  const char* dir = std::getenv("NUV_FIXTURES");
  return dir != nullptr ? fs::path(dir) / "fusion-preview" : fs::path();
}

// An absent key and a value that isn't a string both read as `(none)`. A test can then assert that
// a field is missing with the same equality check it uses for a present one.
std::string text_of(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? std::string(found->as_string()->str()) : "(none)";
}

class LineageLinksE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // `GTEST_SKIP` only returns from the function it stands in, so after a skip in the base
    // `SetUp` control comes back here. Without this check the fixture lookup would go on for a
    // test that is already skipped.
    if (IsSkipped()) return;
    fixture_ = databricks_fixture();
    if (fixture_.empty() || !fs::exists(fixture_ / "manifest.json")) GTEST_SKIP() << "no Databricks fixture";
  }

  // Every node of the graph document written for the fixture: its id with its link or reason.
  std::map<std::string, std::pair<std::string, std::string>> graph_links(const std::string& env) {
    // The path is put in single quotes so that the shell keeps it as one word even with spaces in
    // it. The document goes to a file, which is read back below from the `work` directory.
    const Outcome outcome =
        run("$NUV lineage graph --target-dir '" + fixture_.string() + "' --format json --output-file g.json", env,
            false);
    // This is an `EXPECT` because the `ASSERT` macros return without a value and can't be used in
    // a function that returns one. For the same reason an unreadable document is reported with
    // `ADD_FAILURE` and an empty map.
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::map<std::string, std::pair<std::string, std::string>> links;
    auto document = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/g.json"));
    if (!document) {
      ADD_FAILURE() << "no graph document";
      return links;
    }
    for (const Value& node : *document->find("nodes")->as_array()) {
      const std::string url = text_of(node, "relation_url");
      // With a link the pair is the URL and its label; without one it is the reason and `(none)`.
      // Callers can therefore compare `first` with either a URL or a reason.
      links[text_of(node, "id")] =
          url != "(none)" ? std::pair(url, text_of(node, "relation_url_label"))
                          : std::pair(text_of(node, "relation_url_unavailable"), std::string("(none)"));
    }
    return links;
  }

  fs::path fixture_;
};

TEST_F(LineageLinksE2e, TheVariableGivesEveryRelationItsCatalogExplorerLink) {
  // The host is given with outer spaces, capitals and a final slash, and the expected base has
  // none of them. The `o=42` in the links is the number in the host name: `adb-42.7` gives 42.
  const auto links = graph_links("DATABRICKS_HOST=\"  HTTPS://ADB-42.7.AzureDatabricks.net/ \"");
  ASSERT_EQ(links.size(), 6u);
  const std::string base = "https://adb-42.7.azuredatabricks.net/explore/data/samples/ted_intelligence/";
  EXPECT_EQ(links.at("model.ted_intelligence.stg_notices"),
            std::pair(base + "stg_notices?o=42", std::string("Open in Catalog Explorer")));
  EXPECT_EQ(links.at("source.ted_intelligence.ted_raw.lots").first, base + "lots?o=42");
  EXPECT_EQ(links.at("seed.ted_intelligence.cpv_codes").first, base + "cpv_codes?o=42");

  // `view` writes the same document into its page.
  const Outcome view = run("$NUV lineage view --target-dir '" + fixture_.string() + "' --output-file page.html",
                           "DATABRICKS_HOST=adb-42.7.azuredatabricks.net", false);
  ASSERT_EQ(view.status, 0) << view.err;
  EXPECT_NE(nuv_testing::read_file(dir_ / "work/page.html").find(base + "stg_notices?o=42"), std::string::npos);
}

TEST_F(LineageLinksE2e, AProjectFilesProviderGivesTheWorkspaceAndItsId) {
  // The name `dbc-a1b2` carries no workspace number, so the `?o=1234567` expected below can only
  // come from `workspace_id`. The environment is left empty, which makes the file the only source
  // of the host.
  nuv_testing::write_file(dir_ / "work/nuv.toml",
                          "[providers.prod]\nkind = \"databricks\"\n"
                          "[providers.prod.settings]\nhost = \"https://dbc-a1b2.cloud.databricks.com\"\n"
                          "workspace_id = 1234567\n");
  const Outcome outcome = run("$NUV --json lineage columns --target-dir '" + fixture_.string() + "'", "", false);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto report = nuv_core::json::parse(outcome.out);
  ASSERT_TRUE(report.has_value()) << outcome.out;
  const Value& model = (*report->find("result")->find("models")->as_array())[0];
  EXPECT_EQ(text_of(model, "relation_url"),
            "https://dbc-a1b2.cloud.databricks.com/explore/data/samples/ted_intelligence/stg_notices?o=1234567");
  EXPECT_EQ(text_of(model, "relation_url_label"), "Open in Catalog Explorer");
  EXPECT_EQ(text_of(model, "relation_url_unavailable"), "(none)");
}

TEST_F(LineageLinksE2e, ABadOrMissingSettingIsEveryNodesReasonAndNotAFailure) {
  // At this point there is neither a project file nor a variable, so the reason names both places
  // where the host could be set.
  const std::string missing =
      "no warehouse link: `providers.databricks.settings.host` (kind \"databricks\") or `DATABRICKS_HOST` isn't "
      "configured";
  for (const auto& [id, link] : graph_links("")) {
    EXPECT_EQ(link.first, missing) << id;
  }

  // Two providers of one kind with different hosts leave no single answer. The reason names both
  // providers, and no link is made from either of them.
  nuv_testing::write_file(dir_ / "work/nuv.toml",
                          "[providers.a]\nkind = \"databricks\"\nsettings = { host = \"one.example.com\" }\n"
                          "[providers.b]\nkind = \"databricks\"\nsettings = { host = \"two.example.com\" }\n");
  for (const auto& [id, link] : graph_links("")) {
    EXPECT_EQ(link.first,
              "no warehouse link: `host` differs between the databricks providers a, b, so which workspace to link "
              "to isn't known")
        << id;
  }

  nuv_testing::write_file(dir_ / "work/nuv.toml",
                          "[providers.a]\nkind = \"databricks\"\nsettings = { host = \"http://one.example.com\" }\n");
  const Outcome text = run("$NUV lineage columns --target-dir '" + fixture_.string() + "'", "", false);
  EXPECT_EQ(text.status, 0) << text.err;
  for (const auto& [id, link] : graph_links("")) {
    EXPECT_EQ(link.first, "no warehouse link: `host` must be an https:// workspace URL") << id;
  }
}

TEST_F(LineageLinksE2e, AnotherWarehouseIsNamedWhateverTheDatabricksSettings) {
  use_shop();
  ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet").status, 0);
  nuv_testing::write_file(dir_ / "work/nuv.toml",
                          "[providers.a]\nkind = \"databricks\"\nsettings = { host = \"http://bad\" }\n");
  // The dialect has to be given because this project's adapter, sqlite, has no SQL dialect of its
  // own and the load would be refused. Both Databricks settings are present, and the one in the
  // file is invalid, so a complaint about `host` would show that they were consulted for a project
  // of another warehouse.
  const Outcome outcome =
      run("$NUV --json lineage columns --dialect generic --model stg_orders", "DATABRICKS_HOST=https://x.example.com");
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  auto report = nuv_core::json::parse(outcome.out);
  ASSERT_TRUE(report.has_value()) << outcome.out;
  const Value& model = (*report->find("result")->find("models")->as_array())[0];
  EXPECT_EQ(text_of(model, "relation_url_unavailable"), "no warehouse link for `sqlite` targets");
}

}  // namespace
