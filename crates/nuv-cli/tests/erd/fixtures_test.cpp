// `nuv erd generate` on the real projects of the shared fixtures, read in place: each draws with
// every entity, Graphviz and the mermaid parser accept its diagrams, its counts agree with its
// document, and a reader that stops early ends it quietly. Manifests older than the schemas the
// artifacts reader accepts are refused with the reader's message.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_testing::Outcome;

struct FixtureCase {
  const char* dir;             // under the fixtures directory
  const char* schema_refused;  // the manifest schema the reader refuses, or null
};

const FixtureCase k_fixtures[] = {
    {"sap-fivetran/v12-dbt1.10.10", nullptr},
    {"hubspot-fivetran/v11-dbt1.7.18", nullptr},
    {"hubspot-fivetran/v12-dbt1.11.11", nullptr},
    {"jaffle-shop-multiversion/v11-dbt1.7.0", nullptr},
    {"jaffle-shop-multiversion/v12-dbt1.9.0", nullptr},
    {"jaffle-shop-multiversion/v12-dbt1.10.13", nullptr},
    {"jaffle-shop-multiversion/v12-dbt1.11.7", nullptr},
    {"jaffle-shop-multiversion/v12-dbt1.12.0", nullptr},
    {"jaffle-shop-multiversion/v10-dbt1.6.0", "v10"},
    {"tuva-demo/v7-dbt1.3.1", "v7"},
};

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class ErdFixtures : public nuv_testing::StandinShop, public ::testing::WithParamInterface<FixtureCase> {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    const char* fixtures = std::getenv("NUV_FIXTURES");
    if (fixtures == nullptr || !fs::is_directory(fs::path(fixtures) / GetParam().dir)) {
      GTEST_SKIP() << "the fixtures are not there (configure with -DNUV_FIXTURES_DIR)";
    }
    target_ = fs::path(fixtures) / GetParam().dir;
  }
  fs::path target_;
};

TEST_P(ErdFixtures, DrawsEveryEntity) {
  const std::string generate = "$NUV erd generate --all --target-dir " + target_.string();
  if (GetParam().schema_refused != nullptr) {
    const Outcome refused = run(generate);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error[NUV-E0201]: `" + (target_ / "manifest.json").string() + "` is dbt manifest schema " +
                               GetParam().schema_refused +
                               "; supported versions: v11, v12\n"
                               "  hint: NUV reads manifest v11 and v12 (dbt 1.7 and later): upgrade dbt, then run "
                               "`dbt parse`\n");
    return;
  }
  const Outcome json = run("$NUV --json erd generate --all --format json --target-dir " + target_.string());
  ASSERT_EQ(json.status, 0) << json.err;
  auto envelope = nuv_core::json::parse(json.out);
  ASSERT_TRUE(envelope.has_value());
  const nuv_core::json::Value& result = *envelope->find("result");
  const std::uint64_t entities = *result.find("entities")->as_uint();
  const std::uint64_t relationships = *result.find("relationships")->as_uint();
  EXPECT_GT(entities, 0u);
  EXPECT_EQ(result.find("erd")->find("entities")->as_array()->size(), entities);
  EXPECT_EQ(*result.find("declared")->as_uint() + *result.find("tested")->as_uint() +
                *result.find("joined")->as_uint() + *result.find("inferred")->as_uint(),
            relationships);

  const Outcome dot = run(generate + " --format dot >erd.dot && dot -Tsvg erd.dot");
  ASSERT_EQ(dot.status, 0) << dot.err;
  EXPECT_EQ(dot.err, "");
  EXPECT_EQ(count(dot.out, "class=\"node\""), entities);
  EXPECT_EQ(count(dot.out, "class=\"edge\""), relationships);

  // A reader that stops after one line closes the pipe: the run still ends with status 0.
  const Outcome head = run("set -o pipefail; " + generate + " | head -1");
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_EQ(head.out, "erDiagram\n");
  EXPECT_EQ(head.err, "");

  const fs::path checker = source_ / "testing/mermaid-check";
  if (!fs::exists(checker / "node_modules/mermaid/package.json")) {
    GTEST_SKIP() << "the mermaid checker is not installed (node, and `npm ci` in testing/mermaid-check)";
  }
  const Outcome mermaid =
      run(generate + " >erd.mmd && /usr/bin/node " + (checker / "check.mjs").string() + " --expect er erd.mmd");
  EXPECT_EQ(mermaid.status, 0) << mermaid.out << mermaid.err;
}

std::string case_name(const ::testing::TestParamInfo<FixtureCase>& info) {
  std::string name;
  for (const char* at = info.param.dir; *at != '\0'; ++at) name.push_back(std::isalnum(*at) ? *at : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Real, ErdFixtures, ::testing::ValuesIn(k_fixtures), case_name);

}  // namespace
