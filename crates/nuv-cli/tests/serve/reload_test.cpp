// The reload loader of `nuv serve`: what a reload keeps of the last load when only the state
// database changed, and that every answer is then the one a fresh start gives.

#include "commands/serve/reload.hpp"

#include <nuv_cli/commands/serve/command.hpp>
#include <nuv_cli/commands/serve/dashboard.hpp>

#include <nuv_config/load.hpp>

#include <nuv_web/server/router.hpp>

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/state/snapshot.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace nuv_cli::commands::serve {
namespace {

namespace fs = std::filesystem;
namespace web = nuv_web::server;

cli::Matches serve_matches(std::vector<std::string> words) {
  words.insert(words.begin(), "serve");
  auto parsed = cli::parse(Serve().command(), words, {});
  EXPECT_TRUE(parsed.has_value());
  return parsed ? std::move(*parsed) : cli::Matches();
}

nuv_core::state::StateSnapshot run_snapshot(std::optional<std::uint64_t> parent, std::size_t index) {
  nuv_core::state::StateSnapshot made;
  if (parent) made.parent = nuv_core::state::SnapshotId{*parent};
  made.created_at = *nuv_core::state::Timestamp::from_seconds(1717243200 + static_cast<std::int64_t>(index));
  made.run_id = "run-" + std::to_string(index) + "-of-the-reload-test";
  nuv_core::state::NodeState node;
  node.fingerprint = nuv_core::state::Fingerprint::from_digests({{"code", std::to_string(index)}, {"scheme", "dbt/2"}});
  node.built_at = made.created_at;
  node.run_id = made.run_id;
  made.nodes.emplace("model.jaffle_shop.orders", std::move(node));
  return made;
}

// The answers of the routes that read the lineage and the state, each as its body; the times the
// plan is made at (the request's 30-second window) are left out.
std::vector<std::string> answers(web::Snapshot snapshot) {
  const web::ServeOptions options(web::SocketAddress{*web::parse_ip("127.0.0.1"), 8765});
  const auto router = web::router_with_state(web::new_state(std::move(snapshot), options), options);
  const std::regex times(R"re("(created_at|planned_at)":"[^"]*")re");
  std::vector<std::string> bodies;
  for (const std::string target :
       {"/", "/api/home", "/api/state/runs", "/state/runs", "/api/state/plan", "/state/plan", "/api/catalog", "/catalog",
        "/api/catalog/model.jaffle_shop.orders", "/api/graph", "/lineage", "/api/lineage/overlay",
        "/api/node?id=orders"}) {
    const web::Response answer = router->answer(web::Request{"GET", target, std::string("localhost:8765")});
    const std::string body = answer.shared ? *answer.shared : answer.body;
    bodies.push_back(target + " " + std::to_string(answer.status) + " " + std::regex_replace(body, times, "\"$1\""));
  }
  return bodies;
}

void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& fresh, const std::string& label) {
  ASSERT_EQ(got.size(), fresh.size());
  for (std::size_t index = 0; index < got.size(); ++index) {
    EXPECT_TRUE(got[index] == fresh[index]) << label << ": " << got[index].substr(0, 300) << "\nfresh: "
                                            << fresh[index].substr(0, 300);
  }
}

// The reload inputs of `serve` with these options, as the command makes them; false when the
// dashboard's source can't be made.
bool prepare(ReloadInputs& inputs, const cli::Matches& matches, const nuv_config::load::Loaded& config,
             const fs::path& target_dir) {
  auto source = serve_dashboard::DashboardSource::from_args(matches, config);
  if (!source) return false;
  inputs.target_dir = target_dir;
  inputs.source = lineage::SourceArgs::from_arg_matches(matches);
  inputs.cache = std::make_shared<const nuv_lineage::cache::MemoryCache>();
  inputs.dashboard_source = *source;
  inputs.project_files = project_paths(inputs.target_dir, inputs.source, **source);
  return true;
}

// The answers of a load from nothing: a source of its own, so nothing of an earlier read is taken.
std::vector<std::string> fresh_answers(const cli::Matches& matches, const nuv_config::load::Loaded& config,
                                       const fs::path& target_dir) {
  auto source = serve_dashboard::DashboardSource::from_args(matches, config);
  EXPECT_TRUE(source.has_value());
  auto served = (*source)->load(target_dir, lineage::SourceArgs::from_arg_matches(matches),
                                nuv_lineage::cache::MemoryCache(), "target");
  EXPECT_TRUE(served.has_value()) << (served ? "" : served.error().message);
  return answers(std::move(served->snapshot));
}

TEST(ServeReload, AStateOnlyChangeKeepsTheLineageAndAManifestChangeLoadsItAgain) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  const fs::path shop = fs::path(fixtures == nullptr ? "" : fixtures) / "jaffle-shop-multiversion/v12-dbt1.12.0";
  if (fixtures == nullptr || !fs::is_directory(shop)) GTEST_SKIP() << "NUV_FIXTURES is not set";
  const fs::path dir = fs::temp_directory_path() / ("nuv-serve-reload-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "target");
  for (const char* name : {"manifest.json", "catalog.json"}) fs::copy_file(shop / name, dir / "target" / name);
  const fs::path db = dir / "state.db";
  const auto scope = *nuv_sdk::contracts::state_store::StateScope::create("jaffle_shop", "dev");
  std::optional<std::uint64_t> parent;
  const auto commit = [&](std::size_t index) {
    auto store = nuv_store_sqlite::SqliteStateStore::open(db);
    ASSERT_TRUE(store.has_value());
    auto id = store->commit(scope, run_snapshot(parent, index));
    ASSERT_TRUE(id.has_value());
    parent = id->value;
    std::move(*store).close();
  };
  commit(0);

  const nuv_config::load::Loaded config;
  const cli::Matches matches = serve_matches(
      {"--target-dir", (dir / "target").string(), "--state-db", db.string(), "--environment", "dev"});
  const auto fresh = [&] { return fresh_answers(matches, config, dir / "target"); };

  ReloadInputs inputs;
  ASSERT_TRUE(prepare(inputs, matches, config, dir / "target"));
  EXPECT_EQ(inputs.project_files,
            (std::vector<fs::path>{dir / "target/manifest.json", dir / "target/catalog.json",
                                   dir / "target/info_schema/v1/dbt.models.parquet",
                                   dir / "target/info_schema/v1/dbt.node_columns.parquet", dir / "target/sources.json"}));

  auto first = reload_snapshot(inputs);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(inputs.kept != nullptr);
  ASSERT_FALSE(first->document.nodes.empty());
  expect_same(answers(*first), fresh(), "first");

  // A new run recorded: the lineage is the one held already, the state is read again.
  commit(1);
  auto after_run = reload_snapshot(inputs);
  ASSERT_TRUE(after_run.has_value()) << after_run.error();
  EXPECT_EQ(&after_run->document, &first->document);
  EXPECT_EQ(&after_run->index, &first->index);
  const std::vector<std::string> recorded = answers(*after_run);
  EXPECT_NE(recorded[2].find("run-1-of-the-reload-test"), std::string::npos) << recorded[2].substr(0, 300);
  expect_same(recorded, fresh(), "after a run");

  // The retry record appears: still only the state part is made again.
  std::ofstream(db.string() + ".last-run.json") << "not a retry record";
  auto after_record = reload_snapshot(inputs);
  ASSERT_TRUE(after_record.has_value()) << after_record.error();
  EXPECT_EQ(&after_record->document, &first->document);
  expect_same(answers(*after_record), fresh(), "after the retry record");

  // The manifest written again as it was (another modification time): everything is loaded
  // again, and the lineage, found the same, is the one held.
  struct stat before {};
  ASSERT_EQ(::stat((dir / "target/manifest.json").c_str(), &before), 0);
  const struct timespec times[2] = {before.st_atim, {before.st_mtim.tv_sec - 60, before.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "target/manifest.json").c_str(), times, 0), 0);
  auto after_touch = reload_snapshot(inputs);
  ASSERT_TRUE(after_touch.has_value()) << after_touch.error();
  EXPECT_EQ(&after_touch->document, &first->document);
  EXPECT_EQ(&after_touch->index, &first->index);
  expect_same(answers(*after_touch), fresh(), "after the manifest written again");

  // The manifest written with one model's SQL changed: the lineage is made again.
  std::string manifest;
  {
    std::ifstream in(dir / "target/manifest.json", std::ios::binary);
    manifest.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string code = "\"compiled_code\": \"";
  const std::size_t at = manifest.find(code);
  ASSERT_NE(at, std::string::npos);
  manifest.insert(at + code.size(), "-- changed\\n");
  std::ofstream(dir / "target/manifest.json", std::ios::binary | std::ios::trunc) << manifest;
  auto after_manifest = reload_snapshot(inputs);
  ASSERT_TRUE(after_manifest.has_value()) << after_manifest.error();
  EXPECT_NE(&after_manifest->document, &first->document);
  expect_same(answers(*after_manifest), fresh(), "after the manifest");

  // And a state change after that keeps the new lineage.
  commit(2);
  auto after_second_run = reload_snapshot(inputs);
  ASSERT_TRUE(after_second_run.has_value()) << after_second_run.error();
  EXPECT_EQ(&after_second_run->document, &after_manifest->document);
  expect_same(answers(*after_second_run), fresh(), "after a second run");
  fs::remove_all(dir);
}

// No state database at first, so the dashboard keeps no workspace: when the database appears, the
// lineage is still the one held and the workspace is loaded again for the state part.
TEST(ServeReload, AStoreThatAppearsIsReadBesideTheLineageHeld) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  const fs::path shop = fs::path(fixtures == nullptr ? "" : fixtures) / "jaffle-shop-multiversion/v12-dbt1.12.0";
  if (fixtures == nullptr || !fs::is_directory(shop)) GTEST_SKIP() << "NUV_FIXTURES is not set";
  const fs::path dir = fs::temp_directory_path() / ("nuv-serve-reload-store-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "target");
  fs::copy_file(shop / "manifest.json", dir / "target/manifest.json");
  const fs::path db = dir / "state.db";
  const nuv_config::load::Loaded config;
  const cli::Matches matches = serve_matches(
      {"--target-dir", (dir / "target").string(), "--state-db", db.string(), "--environment", "dev"});
  ReloadInputs inputs;
  ASSERT_TRUE(prepare(inputs, matches, config, dir / "target"));
  const auto fresh = [&] { return fresh_answers(matches, config, dir / "target"); };

  auto first = reload_snapshot(inputs);
  ASSERT_TRUE(first.has_value()) << first.error();
  const std::vector<std::string> empty = answers(*first);
  EXPECT_NE(empty[1].find(R"("state":"no_store")"), std::string::npos) << empty[1].substr(0, 300);
  expect_same(empty, fresh(), "no store");

  {
    auto store = nuv_store_sqlite::SqliteStateStore::open(db);
    ASSERT_TRUE(store.has_value());
    const auto scope = *nuv_sdk::contracts::state_store::StateScope::create("jaffle_shop", "dev");
    ASSERT_TRUE(store->commit(scope, run_snapshot(std::nullopt, 0)).has_value());
    std::move(*store).close();
  }
  auto recorded = reload_snapshot(inputs);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(&recorded->document, &first->document);
  const std::vector<std::string> read = answers(*recorded);
  EXPECT_NE(read[1].find(R"("state":"recorded")"), std::string::npos) << read[1].substr(0, 300);
  expect_same(read, fresh(), "a store that appeared");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuv_cli::commands::serve
