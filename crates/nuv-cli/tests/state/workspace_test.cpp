/*
 * Builds a plan workspace from dbt artifacts on disk and checks what comes out, then checks that
 * fingerprints taken for a whole project match those taken node by node. The fixture writes a
 * manifest into a scratch directory, and `load` turns command words into matches and settings and
 * hands both to the workspace loader. Artifacts therefore have to be on disk before `load` is
 * called. The last test needs no directory: it parses a manifest from memory and calls the
 * planner's node step directly.
 */
#include <nuv_cli/commands/state/planner_input.hpp>

#include "commands/state/plan/command.hpp"
#include "commands/state/workspace.hpp"
#include "state_support.hpp"

#include <nuv_config/load.hpp>

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nuv_cli::commands::state_plan::Workspace;
using state_support::ScratchDir;
using state_support::write_file;

// Loads a workspace the way `state plan {words}` would, with no configuration.
std::expected<Workspace, nuv_cli::exit::CliError> load(std::vector<std::string> words, bool skip_sources = false) {
  // Parsing with the real plan command keeps the option names and defaults the same as the
  // program's, so a renamed option shows up here as a failed parse.
  const nuv_cli::cli::Command command = nuv_cli::commands::state_plan::plan_command();
  words.insert(words.begin(), "plan");
  auto matches = nuv_cli::cli::parse(command, words, {});
  EXPECT_TRUE(matches) << (matches ? "" : matches.error().text);
  const nuv_config::load::Loaded config;
  auto settings = nuv_cli::commands::resolve_dbt_settings(*matches, config, "nuv state plan");
  EXPECT_TRUE(settings);
  return Workspace::load(*matches, *settings, skip_sources);
}

// Members only, without outer braces, because `manifest_text` places them inside its own `sources`
// object. Both share the source name `raw`, which becomes the first half of a name such as
// `raw.orders`.
const std::string k_sources_member =
    R"("source.shop.raw.orders":{"unique_id":"source.shop.raw.orders","resource_type":"source","name":"orders",)"
    R"("source_name":"raw","config":{},"depends_on":{"nodes":[],"macros":[]}},)"
    R"("source.shop.raw.payments":{"unique_id":"source.shop.raw.payments","resource_type":"source",)"
    R"("name":"payments","source_name":"raw","config":{},"depends_on":{"nodes":[],"macros":[]}})";

// `results` is pasted in as raw JSON objects, comma-separated, so the caller must keep it well
// formed. Doubled braces are how fmt writes a literal brace.
std::string sources_json(std::string_view generated_at, std::string_view results) {
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json",)"
      R"("generated_at":"{}","invocation_id":"f1"}},"results":[{}],"elapsed_time":1.0}})",
      generated_at, results);
}

// A project: an ephemeral model between a source and a table, a seed, an incremental model.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The nodes are written out of id order so that sorting can be seen in the result.
  // `model.shop.gone` is named as a parent but defined nowhere, and the seed gives `full_refresh`
  // as the string "no" where the incremental model gives a JSON false.
  void SetUp() override {
    const std::string nodes =
        state_support::model("model.shop.base", R"("source.shop.raw.orders")",
                             R"({"materialized":"ephemeral"})") +
        "," + state_support::model("model.shop.orders", R"("model.shop.base","seed.shop.countries","model.shop.gone")") +
        "," + state_support::model("model.shop.incr", "", R"({"materialized":"incremental","full_refresh":false})") +
        "," +
        R"("seed.shop.countries":{"unique_id":"seed.shop.countries","resource_type":"seed","name":"countries",)"
        R"("config":{"full_refresh":"no"},"depends_on":{"nodes":[],"macros":[]}})";
    write_file(target() / "manifest.json", state_support::manifest_text(nodes, k_sources_member));
  }
  fs::path target() const { return dir_ / "target"; }
  // Puts the scratch target directory and state database ahead of the test's own words, so no test
  // depends on the directory it is started from.
  std::vector<std::string> at_target(std::vector<std::string> words = {}) const {
    words.insert(words.begin(), {"--target-dir", target().string(), "--state-db", (dir_ / "state.db").string()});
    return words;
  }
  ScratchDir dir_;
};

TEST_F(WorkspaceTest, NodesSourcesAndScope) {
  auto workspace = load(at_target());
  ASSERT_TRUE(workspace) << workspace.error().message;
  std::vector<std::string> ids;
  for (const auto& node : workspace->project.nodes) ids.push_back(node.id);
  // The ephemeral `model.shop.base` is missing from the planned nodes, and the rest come sorted by
  // id, not in manifest order. The indexes used below rely on that: 0 is incr, 1 is orders, 2 is
  // countries.
  EXPECT_EQ(ids, (std::vector<std::string>{"model.shop.incr", "model.shop.orders", "seed.shop.countries"}));
  const auto& orders = workspace->project.nodes[1];
  // The ephemeral parent is replaced by its own parent: orders names base, base names raw.orders,
  // so orders ends up depending on the source. The undefined `model.shop.gone` is kept, and the
  // list is sorted.
  EXPECT_EQ(orders.depends_on,
            (std::vector<std::string>{"model.shop.gone", "seed.shop.countries", "source.shop.raw.orders"}));
  EXPECT_FALSE(workspace->project.nodes[0].full_refresh);
  EXPECT_FALSE(orders.full_refresh);
  // The string "no" in the seed's config doesn't turn this off, while the incremental model with a
  // JSON false and the table with no setting both read as false.
  EXPECT_TRUE(workspace->project.nodes[2].full_refresh);
  EXPECT_TRUE(workspace->project.nodes[2].seed);
  ASSERT_EQ(workspace->project.sources.size(), 2u);
  EXPECT_EQ(workspace->project.sources[0].name, "raw.orders");
  // The project name comes from the manifest's metadata, and `default` stands in because no
  // environment was given.
  EXPECT_EQ(workspace->scope.text(), "shop/default");
  // A missing sources.json is no error when nobody asked for one: everything taken from it just
  // stays empty, and no source is reported as unmeasured.
  EXPECT_FALSE(workspace->sources_file);
  EXPECT_TRUE(workspace->readings.empty());
  EXPECT_TRUE(workspace->unmeasured_sources.empty());
  EXPECT_FALSE(workspace->sources_measured_at);
}

TEST_F(WorkspaceTest, FreshnessResultsGiveVersionsAndTheUnmeasured) {
  write_file(target() / "sources.json",
             sources_json("2024-06-01T10:00:00.123456Z",
                          R"({"unique_id":"source.shop.raw.orders","status":"pass","max_loaded_at":"2024-06-01 09:00:00"},)"
                          R"({"unique_id":"source.shop.raw.payments","status":"runtime error","max_loaded_at":"yesterday"})"));
  auto workspace = load(at_target());
  ASSERT_TRUE(workspace) << workspace.error().message;
  // No `--sources` was given, so the file was found in the target directory, beside the manifest.
  EXPECT_EQ(workspace->sources_file, target() / "sources.json");
  // Fractions of a second are dropped: 10:00:00.123456Z compares equal to 10:00:00Z.
  EXPECT_EQ(workspace->sources_measured_at, nuv_core::state::Timestamp::parse("2024-06-01T10:00:00Z").value());
  EXPECT_EQ(workspace->unmeasured_sources, (std::vector<std::string>{"source.shop.raw.payments"}));
  ASSERT_TRUE(workspace->project.sources[0].version);
  // A load time without a zone is read as UTC and rewritten in one form, so "2024-06-01 09:00:00"
  // becomes "2024-06-01T09:00:00Z".
  EXPECT_EQ(workspace->project.sources[0].version->value, "2024-06-01T09:00:00Z");
  EXPECT_FALSE(workspace->project.sources[1].version);

  // The same sources.json is still on disk, so the empty result comes from the skip argument
  // alone.
  auto skipped = load(at_target(), true);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(skipped->sources_file);
}

TEST_F(WorkspaceTest, FailuresInTheirOrder) {
  // The metadata passed here replaces the default one and leaves out `project_name`, which the "no
  // project name" case needs.
  write_file(dir_ / "bare/manifest.json",
             state_support::manifest_text(state_support::model("model.shop.a"), "", "", R"("adapter_type":"sqlite")"));
  // The exit status is listed apart from the code because NUV-E0403 goes with both: 1 when the
  // files can't be used, 2 when the given environment name is wrong. The long name fails on
  // length: `shop/` plus 300 letters is 305 bytes, over the limit of 256.
  const struct {
    std::string_view name;
    std::vector<std::string> words;
    std::string_view code;
    int status;
    std::string message;
  } cases[] = {
      {"no artifacts",
       {"--target-dir", (dir_ / "nowhere").string()},
       "NUV-E0201",
       1,
       "cannot read `" + (dir_ / "nowhere/manifest.json").string() +
           "`: no manifest.json and no dbt Information Schema"},
      {"missing results file", at_target({"--sources", (dir_ / "none.json").string()}), "NUV-E0403", 1,
       "cannot read `" + (dir_ / "none.json").string() + "`: No such file or directory"},
      {"no project name",
       {"--target-dir", (dir_ / "bare").string()},
       "NUV-E0403",
       1,
       "the dbt artifacts don't name the project, so its state can't be told apart from other projects'"},
      {"environment with a slash", at_target({"--environment", "a/b"}), "NUV-E0403", 2,
       "the environment name `a/b` must not contain `/` or control characters"},
      {"environment too long", at_target({"--environment", std::string(300, 'e')}), "NUV-E0403", 2,
       "a state scope is at most 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto workspace = load(c.words);
    ASSERT_FALSE(workspace);
    EXPECT_EQ(workspace.error().code, c.code);
    EXPECT_EQ(nuv_cli::exit::to_int(workspace.error().exit), c.status);
    EXPECT_EQ(workspace.error().message, c.message);
  }
}

// Enough nodes for the fingerprints to be taken on several threads: each node gets its own.
TEST(PlannerNodesInParallel, SameFingerprintsAsOneByOne) {
  std::string nodes;
  for (int index = 0; index < 3000; ++index) {
    if (index > 0) nodes += ",";
    // Each model depends on the one before it and has its own alias, so a result stored under the
    // wrong node has a chance to show. The first has no parent.
    const std::string parent = index > 0 ? fmt::format(R"("model.shop.m{}")", index - 1) : "";
    nodes += state_support::model(fmt::format("model.shop.m{}", index), parent,
                                  fmt::format(R"({{"materialized":"table","alias":"a{}"}})", index));
    // Every seventh model gets a test, from m0 to m2996, which makes 429 tested models and leaves
    // the others to cover the case without checks.
    if (index % 7 == 0) nodes += "," + state_support::not_null_test(fmt::format("test.shop.nn{}", index),
                                                                    fmt::format("model.shop.m{}", index));
  }
  // The test macros are needed because each not_null test names `macro.dbt.test_not_null` as a
  // dependency.
  const auto manifest = state_support::manifest_of(nodes, "", state_support::k_test_macros);
  const nuv_provider_dbt::fingerprint::FingerprintIndex index(manifest);
  const auto planned = nuv_cli::commands::state_plan::planner_nodes(
      manifest, nuv_provider_dbt::state_config::resolve(manifest.nodes), index);
  // Tests are not planned as nodes of their own: the manifest holds 3429 entries, and only the
  // 3000 models come back.
  ASSERT_EQ(planned.size(), 3000u);
  const auto by_id = manifest.nodes_by_id();
  for (const auto& node : planned) {
    const auto& manifest_node = *by_id.at(node.id);
    // The standalone function works from the manifest without the shared index, so it serves as
    // the reference. Looking nodes up by id keeps the check independent of their order.
    ASSERT_EQ(node.fingerprint, nuv_provider_dbt::fingerprint::fingerprint(manifest, manifest_node)) << node.id;
    const auto checks = index.checks_digest(node.id);
    // A model without tests must have no checks value at all, not an empty digest.
    ASSERT_EQ(node.checks, checks ? std::optional<std::string>(checks->digest) : std::nullopt) << node.id;
  }
}

}  // namespace
