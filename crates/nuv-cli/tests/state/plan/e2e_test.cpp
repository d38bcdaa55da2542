// The planner on real artifacts, end to end: the stand-in dbt builds a temporary copy of the
// example project, the planner input is made from what it wrote, and plans, recordings and
// source checks follow the warehouse and the code as they change.

#include <nuv_cli/commands/state/planner_input.hpp>

#include <nuv_state/planner.hpp>
#include <nuv_state/recorder.hpp>
#include <nuv_state/selection.hpp>
#include <nuv_state/sources/source_tests.hpp>
#include <nuv_state/versions.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;
namespace state = nuv_core::state;
using namespace nuv_cli::commands::state_plan;
using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::fingerprint::FingerprintIndex;

// The manifest with the index over it, and the planner's project made from both.
struct Loaded {
  // Declared before the index that is built from it, so it is destroyed after the index.
  Manifest manifest;
  std::unique_ptr<FingerprintIndex> index;
  nuv_state::Project project;
};

// Reads the artifacts in the order they depend on each other: manifest, index, planner nodes and
// sources, then source versions. An unreadable manifest fails the test and gives null. An
// unreadable sources file also fails the test, but the project is still returned, without a
// reading from it.
std::unique_ptr<Loaded> load(const fs::path& manifest_path, const std::optional<fs::path>& sources_path) {
  auto manifest = Manifest::read(manifest_path);
  EXPECT_TRUE(manifest) << (manifest ? "" : nuv_provider_dbt::artifacts::to_string(manifest.error()));
  if (!manifest) return nullptr;
  auto loaded = std::make_unique<Loaded>();
  // The manifest moves to its final place on the heap before the index is built from it. Handing
  // on the `unique_ptr` afterwards doesn't change its address.
  loaded->manifest = std::move(*manifest);
  loaded->index = std::make_unique<FingerprintIndex>(loaded->manifest);
  loaded->project.nodes = planner_nodes(loaded->manifest, nuv_provider_dbt::state_config::resolve(loaded->manifest.nodes),
                                        *loaded->index);
  loaded->project.sources = planner_sources(loaded->manifest, *loaded->index);
  std::vector<nuv_state::versions::VersionReading> readings;
  if (sources_path) {
    auto freshness = nuv_provider_dbt::runs::SourceFreshness::read(*sources_path);
    EXPECT_TRUE(freshness) << (freshness ? "" : nuv_provider_dbt::artifacts::to_string(freshness.error()));
    if (freshness) readings.push_back(freshness_reading(*freshness, sources_measured_at(*freshness)));
  }
  // This also runs with no readings, when no sources file was given or it couldn't be read.
  nuv_state::versions::choose_source_versions(loaded->project.sources, readings);
  return loaded;
}

nuv_state::IdSet all_nodes(const nuv_state::Project& project) {
  nuv_state::IdSet ids;
  for (const nuv_state::Node& node : project.nodes) ids.insert(node.id);
  return ids;
}

// "depth id action code: message" per entry.
std::string plan_lines(const state::ExecutionPlan& plan) {
  // One line per entry with its first reason, so a whole plan can be compared as text, order
  // included. `at(0)` throws for an entry without a reason, which would fail the test.
  std::string text;
  for (const state::PlanEntry& entry : plan.entries) {
    text += std::to_string(entry.depth) + " " + entry.node + " " + std::string(state::to_string(entry.action)) + " " +
            std::string(state::to_string(entry.reasons.at(0).code)) + ": " + entry.reasons.at(0).message + "\n";
  }
  return text;
}

// Missing and unparsable times both come out empty, and the caller decides what stands in for
// them.
std::optional<state::Timestamp> time_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = state::Timestamp::parse(*text);
  return parsed ? std::optional(*parsed) : std::nullopt;
}

// The next snapshot after the run in `results`; with a target change it is recorded on an
// emptied copy of `head`. A source passed when all of its tests in the results passed.
state::StateSnapshot record_run(const Loaded& loaded, const fs::path& results_path, const state::StateSnapshot* head,
                                bool target_changed) {
  // If the results can't be read, the test fails and the caller gets an empty snapshot to go on
  // with.
  auto results = nuv_provider_dbt::runs::RunResults::read(results_path);
  EXPECT_TRUE(results);
  if (!results) return {};
  std::vector<nuv_state::recorder::NodeRun> runs;
  // The keys are views, so the ids in `results` must stay in place while the map is in use.
  std::unordered_map<std::string_view, bool> passed;
  for (const nuv_provider_dbt::runs::NodeResult& result : results->results) {
    using nuv_provider_dbt::runs::StatusClass;
    // Any class besides success and skipped is recorded as a failure.
    const nuv_state::recorder::RunStatus status =
        result.status_class == StatusClass::Success   ? nuv_state::recorder::RunStatus::Succeeded
        : result.status_class == StatusClass::Skipped ? nuv_state::recorder::RunStatus::Skipped
                                                      : nuv_state::recorder::RunStatus::Failed;
    runs.push_back({result.unique_id, status, time_of(result.completed_at), false});
    // This holds models as well as tests. The lookup below goes by the check ids of a source, so
    // the other entries do no harm.
    passed[result.unique_id] = result.status_class == StatusClass::Success;
  }
  std::vector<nuv_state::sources::SourceTestResult> source_tests;
  for (const nuv_state::Source& source : loaded.project.sources) {
    // Stays empty when none of the source's tests are in the results, and the source is then left
    // out instead of counting as passed. Otherwise one failure settles it: true followed by false
    // gives false, and a later pass can't turn it back.
    std::optional<bool> all_passed;
    for (std::string_view check : loaded.index->checks_of(source.id)) {
      if (auto found = passed.find(check); found != passed.end()) all_passed = all_passed.value_or(true) && found->second;
    }
    if (all_passed) source_tests.push_back({source.id, *all_passed});
  }
  // The emptied copy is needed only when there is a head and the target changed. It is a local of
  // its own because `record` takes a pointer to it below.
  const state::StateSnapshot base = head != nullptr && target_changed ? nuv_state::emptied_base(*head) : state::StateSnapshot{};
  const state::Timestamp at = time_of(results->generated_at).value_or(state::Timestamp::now());
  // The head passed on is null for a first recording, the head itself in the same target, or its
  // emptied copy after a target change. That choice decides whether nodes that didn't succeed can
  // keep an earlier state.
  nuv_state::recorder::RecordOutcome outcome = nuv_state::recorder::record(
      loaded.project, state::SnapshotId{1}, head == nullptr ? nullptr : (target_changed ? &base : head), runs,
      results->invocation_id.value_or("?"), at, true);
  // Source checks are written into the snapshot that `record` has just made, so this has to come
  // second.
  nuv_state::sources::record_source_checks(outcome.snapshot, loaded.project, source_tests, at, true);
  // A member of a local object isn't moved implicitly on return, so without `std::move` the
  // snapshot would be copied.
  return std::move(outcome.snapshot);
}

// Gives each test a project copy, home directory, database and log directory under one temporary
// directory, so edits and builds don't touch the source tree or another test. Without
// `NUV_SOURCE_DIR` the tests are skipped.
class StatePlannerE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* source_dir = std::getenv("NUV_SOURCE_DIR");
    if (source_dir == nullptr) GTEST_SKIP() << "NUV_SOURCE_DIR is not set";
    source_ = source_dir;
    // The process id and the test name keep tests that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("nuv-planner-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an earlier process may have this name, and
    // the recursive copy would fail on files that already exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::copy(source_ / "examples/shop", dir_ / "work", fs::copy_options::recursive);
  }
  // `dir_` is still empty when `SetUp` skipped the test, and then there is nothing to remove. The
  // error code keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Runs the stand-in dbt (or sqlite3) in the project with a clean environment.
  void run(const std::string& script, int expected_status = 0) {
    const std::string command = "cd '" + (dir_ / "work").string() + "' && env -i HOME='" + (dir_ / "home").string() +
                                "' PATH='" + (source_ / "tools/standin-dbt").string() + ":/usr/bin:/bin' SHOP_DB='" +
                                (dir_ / "shop.db").string() + "' DBT_LOG_PATH='" + (dir_ / "logs").string() +
                                "' /bin/bash -c '" + script + "' >'" + (dir_ / "out.txt").string() + "' 2>&1";
    // A command ended by a signal has no exit status; -1 makes sure it doesn't pass for an
    // expected one.
    const int raw = std::system(command.c_str());
    ASSERT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, expected_status) << script;
  }

  fs::path target(std::string_view file) const { return dir_ / "work/target" / file; }

  // A freshness measurement in a target directory of its own, so the build's manifest stays.
  fs::path measure(std::string_view name) {
    // Timestamps are whole seconds: the new measurement must come strictly after the build.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    run("dbt source freshness --target-path " + (dir_ / name).string());
    return dir_ / name / "sources.json";
  }

  // Replaces the first occurrence of `from` and puts `prefix` at the start of the file. Text that
  // isn't found fails the test, since a silent miss would leave the file unchanged and make the
  // plan that follows misleading.
  void edit(const fs::path& file, std::string_view from, std::string_view to, std::string_view prefix = "") {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << file;
    text.replace(at, from.size(), to);
    std::ofstream(file) << prefix << text;
  }

  fs::path source_;
  fs::path dir_;
};

// Entries are ordered by depth and then by id, and the comparisons rely on that order.
const std::string k_never_built =
    "0 model.shop.stg_customers build never_built: no successful build recorded by NUV\n"
    "0 model.shop.stg_orders build never_built: no successful build recorded by NUV\n"
    "0 model.shop.stg_payments build never_built: no successful build recorded by NUV\n"
    "0 seed.shop.country_codes build never_built: no successful build recorded by NUV\n"
    "1 model.shop.fct_orders build never_built: no successful build recorded by NUV\n"
    "1 snapshot.shop.customers_snapshot build never_built: no successful build recorded by NUV\n"
    "2 model.shop.dim_customers build never_built: no successful build recorded by NUV\n"
    "3 model.shop.customer_orders_wide build never_built: no successful build recorded by NUV\n";

// The same eight nodes in the same order as in `k_never_built`, with the run that last built them
// in the message.
std::string all_reused(const std::string& run_id) {
  const std::string why = " reuse unchanged: code and inputs unchanged since run " + run_id + "\n";
  return "0 model.shop.stg_customers" + why + "0 model.shop.stg_orders" + why + "0 model.shop.stg_payments" + why +
         "0 seed.shop.country_codes" + why + "1 model.shop.fct_orders" + why + "1 snapshot.shop.customers_snapshot" +
         why + "2 model.shop.dim_customers" + why + "3 model.shop.customer_orders_wide" + why;
}

TEST_F(StatePlannerE2e, PlansFollowTheWarehouseAndTheCode) {
  // Freshness is measured before the build, so the recorded build is compared with source versions
  // taken ahead of it.
  run("dbt source freshness && dbt build");
  std::unique_ptr<Loaded> built = load(target("manifest.json"), target("sources.json"));
  ASSERT_TRUE(built);
  const nuv_state::IdSet every = all_nodes(built->project);
  // There is no snapshot to compare with, so each node is planned as never built.
  auto first = nuv_state::planner::plan_with(built->project, {}, nullptr, every, state::Timestamp::now(), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(plan_lines(*first), k_never_built) << "the ephemeral model is no planner node";
  auto refresh = nuv_state::planner::plan_with(built->project, {}, nullptr, every, state::Timestamp::now(),
                                               {.full_refresh = true});
  ASSERT_TRUE(refresh);
  std::string refreshed;
  for (const state::PlanEntry& entry : refresh->entries) {
    // Just two nodes give the full refresh as their first reason. The seed comes first because it
    // has depth 0 and `fct_orders` has depth 1.
    if (entry.reasons[0].code == state::ReasonCode::FullRefreshRequested) refreshed += entry.node + " ";
  }
  EXPECT_EQ(refreshed, "seed.shop.country_codes model.shop.fct_orders ");

  // Recorded, then measured again: everything is reused, and the tested sources are up to date.
  const state::StateSnapshot recorded = record_run(*built, target("run_results.json"), nullptr, false);
  EXPECT_EQ(recorded.nodes.size(), 8u);
  // The build's manifest is loaded again with a later measurement. No data changed in between, so
  // a newer measuring time alone must not cause a rebuild.
  const std::unique_ptr<Loaded> again = load(target("manifest.json"), measure("fresh2"));
  auto second = nuv_state::planner::plan_with(again->project, state::SnapshotId{1}, &recorded, every,
                                              state::Timestamp::now(), {});
  ASSERT_TRUE(second);
  EXPECT_EQ(plan_lines(*second), all_reused(recorded.run_id));
  // An empty selection stands for no restriction here. `shop_raw.payments`, which later plans name
  // as a source, gets no line in the expected checks.
  const nuv_state::IdSet sources = *nuv_state::selection::select_sources(again->project, {});
  std::string checks;
  for (const auto& check : nuv_state::sources::source_checks(again->project, &recorded, sources, false)) {
    checks += check.id + (check.up_to_date ? " skip: " : " test: ") + check.reasons[0].message + "\n";
  }
  EXPECT_EQ(checks, "source.shop.shop_raw.customers skip: `shop_raw.customers` has no new data since its tests passed in run " +
                        recorded.run_id + "\nsource.shop.shop_raw.orders skip: `shop_raw.orders` has no new data since its "
                        "tests passed in run " + recorded.run_id + "\n");

  // New data in one raw table rebuilds what reads it, and nothing else.
  run("sqlite3 \"$SHOP_DB\" \"update raw_payments set _loaded_at = strftime(\\\"%Y-%m-%dT%H:%M:%SZ\\\", \\\"now\\\", \\\"+1 hour\\\")\"");
  // The measurement has to follow the update to be able to see it. The update puts the load time
  // an hour ahead, so it is clearly later than what the build was recorded with.
  const std::unique_ptr<Loaded> fresher = load(target("manifest.json"), measure("fresh3"));
  auto third = nuv_state::planner::plan_with(fresher->project, state::SnapshotId{1}, &recorded, every,
                                             state::Timestamp::now(), {});
  ASSERT_TRUE(third);
  const std::string reused = " reuse unchanged: code and inputs unchanged since run " + recorded.run_id + "\n";
  // The change travels down through direct parents: payments reaches `stg_payments`, then
  // `fct_orders`, then `dim_customers`. `customer_orders_wide` reads the last two, so its message
  // names both.
  EXPECT_EQ(plan_lines(*third),
            "0 model.shop.stg_customers" + reused + "0 model.shop.stg_orders" + reused +
                "0 model.shop.stg_payments build new_upstream_data: new upstream data in shop_raw.payments\n"
                "0 seed.shop.country_codes" + reused +
                "1 model.shop.fct_orders build new_upstream_data: new upstream data in stg_payments\n"
                "1 snapshot.shop.customers_snapshot" + reused +
                "2 model.shop.dim_customers build new_upstream_data: new upstream data in fct_orders\n"
                "3 model.shop.customer_orders_wide build new_upstream_data: new upstream data in dim_customers, "
                "fct_orders\n");

  // A real edit and a comment-only edit. Compiled as a full refresh, so the incremental model
  // renders the query it was built with.
  edit(dir_ / "work/models/staging/stg_orders.sql", "    status,\n", "    upper(status) as status,\n");
  // An extra space, a trailing comment, a blank line and a comment at the top: the text of the
  // file changes, but the query doesn't. The plan must reuse this model and mention the
  // formatting.
  edit(dir_ / "work/models/staging/stg_customers.sql", "    lower(email) as email,\n",
       "    lower(email)  as email,   -- normalised\n\n", "-- Customers, cleaned.\n");
  run("dbt compile --full-refresh");
  // These sources were measured before the payments update, so the plan sees no new data and its
  // rebuilds come from the edits alone.
  const std::unique_ptr<Loaded> edited = load(target("manifest.json"), dir_ / "fresh2/sources.json");
  auto fourth = nuv_state::planner::plan_with(edited->project, state::SnapshotId{1}, &recorded, every,
                                              state::Timestamp::now(), {});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(plan_lines(*fourth),
            "0 model.shop.stg_customers reuse unchanged: code and inputs unchanged since run " + recorded.run_id +
                "; only formatting changed (sql): comments or whitespace\n"
                "0 model.shop.stg_orders build code_changed: code changed since run " + recorded.run_id + ": sql\n"
                "0 model.shop.stg_payments" + reused + "0 seed.shop.country_codes" + reused +
                "1 model.shop.fct_orders build upstream_code_changed: upstream code changed: stg_orders will be rebuilt\n"
                "1 snapshot.shop.customers_snapshot" + reused +
                "2 model.shop.dim_customers build upstream_code_changed: upstream code changed: fct_orders will be "
                "rebuilt\n"
                "3 model.shop.customer_orders_wide build upstream_code_changed: upstream code changed: dim_customers, "
                "fct_orders will be rebuilt\n");
  // Entry 1 is `stg_orders`, the second of the depth 0 nodes by id.
  EXPECT_EQ(fourth->entries[1].changed_components, std::vector<std::string>{"sql"});

  // The leading plus adds what the node is built from, directly or through others. The snapshot
  // and `customer_orders_wide` are not among its inputs and stay out.
  auto selected = nuv_state::selection::select(edited->project, {"+dim_customers"});
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, (nuv_state::IdSet{"model.shop.dim_customers", "model.shop.fct_orders", "model.shop.stg_customers",
                                         "model.shop.stg_orders", "model.shop.stg_payments", "seed.shop.country_codes"}));
}

TEST_F(StatePlannerE2e, AfterATargetChangeOnlyWhatSucceededIsRecorded) {
  run("dbt source freshness && dbt build");
  std::unique_ptr<Loaded> built = load(target("manifest.json"), target("sources.json"));
  ASSERT_TRUE(built);
  const state::StateSnapshot head = record_run(*built, target("run_results.json"), nullptr, false);
  // The plan is made against an emptied copy of the head, so the nodes have no recorded state in
  // it. The reason expected is still the target change, not that they were never built.
  const state::StateSnapshot base = nuv_state::emptied_base(head);
  auto changed = nuv_state::planner::plan_with(built->project, state::SnapshotId{1}, &base, all_nodes(built->project),
                                               state::Timestamp::now(), {.target_changed = true});
  ASSERT_TRUE(changed);
  for (const state::PlanEntry& entry : changed->entries) {
    EXPECT_EQ(entry.reasons[0].code, state::ReasonCode::TargetChanged) << entry.node;
  }

  // The variable is set inside the script because `env -i` drops whatever the test process has.
  // The failing model makes the whole build exit with 1, which is the expected status here.
  run("STANDIN_DBT_FAIL=stg_payments dbt build", 1);
  const std::unique_ptr<Loaded> failed = load(target("manifest.json"), target("sources.json"));
  const state::StateSnapshot moved = record_run(*failed, target("run_results.json"), &head, true);
  // The ids are joined in the order the map yields them, which the expected text takes to be by
  // id. `stg_payments` failed, so it is missing along with `fct_orders`, `dim_customers` and
  // `customer_orders_wide` downstream of it, which leaves four of eight.
  std::string kept;
  for (const auto& [id, node_state] : moved.nodes) kept += id + " ";
  EXPECT_EQ(kept, "model.shop.stg_customers model.shop.stg_orders seed.shop.country_codes snapshot.shop.customers_snapshot ");
  EXPECT_EQ(moved.parent, state::SnapshotId{1});
  // The same results are recorded once more, now on the full head. The four nodes that didn't
  // succeed have an earlier state to fall back on, so the count stays at eight.
  const state::StateSnapshot stayed = record_run(*failed, target("run_results.json"), &head, false);
  EXPECT_EQ(stayed.nodes.size(), 8u) << "in the same target the others keep their last good state";
}

}  // namespace
