// `nuv state plan` and `nuv state record`, run in this process on small artifacts written here.

#include "state_support.hpp"

#include <nuv_store_sqlite/store.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using state_support::run_nuv;
using state_support::ScratchDir;
using state_support::write_file;

// raw.orders -> stg (table) -> mart (table), and a seed.
const std::string k_nodes = state_support::model("model.shop.stg", R"("source.shop.raw.orders")") + "," +
                            state_support::model("model.shop.mart", R"("model.shop.stg","seed.shop.codes")") + "," +
                            R"("seed.shop.codes":{"unique_id":"seed.shop.codes","resource_type":"seed","name":"codes",)"
                            R"("checksum":{"name":"sha256","checksum":"s1"},"config":{},)"
                            R"("depends_on":{"nodes":[],"macros":[]}})";
const std::string k_sources =
    R"("source.shop.raw.orders":{"unique_id":"source.shop.raw.orders","resource_type":"source","name":"orders",)"
    R"("source_name":"raw","config":{},"depends_on":{"nodes":[],"macros":[]}})";

// `completed` is the end of the execute step; the default 10:05 lies inside the default run of
// 10:00 to 10:10. A test that cares how a build's end relates to a measurement passes its own.
// Doubled braces are `fmt` escapes for single ones.
std::string result(std::string_view id, std::string_view status, std::string_view completed = "2024-06-01T10:05:00Z") {
  return fmt::format(
      R"({{"unique_id":"{}","status":"{}","timing":[{{"name":"execute","started_at":"2024-06-01T10:01:00Z",)"
      R"("completed_at":"{}"}}],"thread_id":"Thread-1","execution_time":1.0,"adapter_response":{{}},)"
      R"("message":null,"failures":null}})",
      id, status, completed);
}

// The defaults describe a run that can be recorded: a build whose invocation matches the manifest
// of `SetUp` and in which all three nodes succeed. Each test changes just the fields it is about,
// so a refusal can be traced to them.
struct RunFile {
  std::string invocation = "inv-1";
  // A whole JSON member, not just the command, so that a test can put another member in its place
  // and leave the command out.
  std::string which = R"("which":"build")";
  std::string started = "2024-06-01T10:00:00Z";
  // Becomes the time of the recorded snapshot, which later runs and freshness results are set
  // against.
  std::string generated = "2024-06-01T10:10:00Z";
  std::string results = result("model.shop.stg", "success") + "," + result("model.shop.mart", "success") + "," +
                        result("seed.shop.codes", "success");
  bool empty = false;
};

// `which` opens the args object and `empty` follows with its own leading comma, so `which` must
// hold at least one member whenever `empty` is set. With both, the object reads
// `{"which":"build","empty":true}`.
std::string run_results_text(const RunFile& run) {
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json",)"
      R"("dbt_version":"1.9.0","generated_at":"{}","invocation_id":"{}","invocation_started_at":"{}"}},)"
      R"("results":[{}],"elapsed_time":1.0,"args":{{{}{}}}}})",
      run.generated, run.invocation, run.started, run.results, run.which, run.empty ? R"(,"empty":true)" : "");
}

std::string sources_text(std::string_view generated_at, std::string_view status = "pass") {
  return fmt::format(
      R"({{"metadata":{{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json",)"
      R"("generated_at":"{}","invocation_id":"f1"}},"results":[{{"unique_id":"source.shop.raw.orders",)"
      R"("status":"{}","max_loaded_at":"2024-06-01T09:00:00Z"}}],"elapsed_time":1.0}})",
      generated_at, status);
}

// gtest makes a new fixture object for each test, so each starts in its own scratch directory with
// a manifest of `inv-1`, no run results and no database. Tests write the artifacts a dbt command
// would leave, then call the commands through `nuv`. Manifest and run must carry the same
// invocation, so recording a second run takes `write_manifest` as well as `write_run`.
class StateCommands : public ::testing::Test {
 protected:
  void SetUp() override { write_manifest("inv-1"); }

  void write_manifest(std::string_view invocation, std::string_view adapter = "sqlite") {
    write_file(target() / "manifest.json",
               state_support::manifest_text(k_nodes, k_sources, "",
                                            fmt::format(R"("project_name":"shop","adapter_type":"{}","invocation_id":"{}")",
                                                        adapter, invocation)));
  }
  void write_run(const RunFile& run) { write_file(target() / "run_results.json", run_results_text(run)); }

  fs::path target() const { return dir_ / "target"; }
  fs::path state_db() const { return dir_ / "state.db"; }

  state_support::Run nuv(std::string_view output, std::string_view command, std::vector<std::string> words = {}) {
    std::vector<std::string> args = {"--output", std::string(output), "state", std::string(command),
                                     "--target-dir", target().string(), "--state-db", state_db().string()};
    args.insert(args.end(), words.begin(), words.end());
    return run_nuv(std::move(args));
  }

  // The `result` of a JSON run, checking its status.
  Value result_of(std::string_view command, int status, std::vector<std::string> words = {}) {
    const auto run = nuv("json", command, std::move(words));
    EXPECT_EQ(run.status, status) << run.out << run.err;
    auto parsed = nuv_core::json::parse(run.out);
    EXPECT_TRUE(parsed) << run.out;
    // Without a result an empty value is returned instead of following a null pointer. Otherwise
    // the result is copied out, as `parsed` ends with this call.
    if (!parsed || parsed->find("result") == nullptr) return Value();
    return *parsed->find("result");
  }

  ScratchDir dir_;
};

std::vector<std::string> strings_at(const Value& value, std::string_view key) {
  std::vector<std::string> texts;
  const Value* found = value.find(key);
  if (found == nullptr || found->as_array() == nullptr) return texts;
  for (const Value& item : *found->as_array()) texts.push_back(*item.as_string());
  return texts;
}

// Each case departs from the recordable default in one way. All of them share one directory:
// `write_run` rewrites the run results while the manifest stays `inv-1`, so a database made by one
// case would show up in the next ones too.
TEST_F(StateCommands, RecordRefusesWhatItCannotRecord) {
  const std::string hint_command = "record right after `dbt build`, `run`, `seed` or `snapshot`";
  RunFile test_run;
  test_run.which = R"("which":"test")";
  RunFile no_command;
  // Args without a command are refused like a command that builds nothing, with `?` standing in
  // for the name.
  no_command.which = R"("threads":4)";
  RunFile empty_run;
  empty_run.empty = true;
  RunFile other_run;
  other_run.invocation = "inv-2";
  const struct {
    std::string_view name;
    RunFile run;
    std::string err;
  } cases[] = {
      {"a test run", test_run,
       "error[NUV-E0403]: `run_results.json` is from `dbt test`, which doesn't build anything\n  hint: " + hint_command},
      {"no command", no_command,
       "error[NUV-E0403]: `run_results.json` is from `dbt ?`, which doesn't build anything\n  hint: " + hint_command},
      {"an empty run", empty_run,
       "error[NUV-E0403]: the run used `--empty`: its relations have no rows\n  hint: record a run without `--empty`"},
      {"another invocation", other_run,
       "error[NUV-E0403]: the manifest and the run results come from different dbt invocations, so NUV can't tell "
       "which code was built\n  hint: record right after the run, before another dbt command rewrites the target "
       "directory (with `manifest.json`: `--artifacts json`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_run(c.run);
    const auto refused = nuv("plain", "record");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.err + "\n");
    EXPECT_FALSE(fs::exists(state_db())) << "nothing is opened before the checks pass";
  }
  const auto missing = nuv("plain", "record", {"--run-results", (dir_ / "none.json").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "error[NUV-E0403]: cannot read `" + (dir_ / "none.json").string() +
                             "`: No such file or directory\n  hint: record right after `dbt run` or "
                             "`dbt build`, from the same target directory\n");
}

TEST_F(StateCommands, FirstRecordingKeepsWhatDidNotSucceed) {
  RunFile run;
  // `warn` counts as a success, so `stg` is the one node that advances. `skipped` and the unknown
  // `odd status` don't count: `mart` and `codes` are listed with a reason, the unknown status
  // reported as failed. The test and the operation build no node, and the model absent from the
  // manifest isn't mentioned in the plain output either.
  run.results = result("model.shop.stg", "warn") + "," + result("model.shop.mart", "skipped") + "," +
                result("seed.shop.codes", "odd status") + "," + result("test.shop.not_null_stg_id.x1", "pass") + "," +
                result("operation.shop.on-run-end-0", "success") + "," + result("model.shop.elsewhere", "success");
  write_run(run);
  write_file(target() / "sources.json", sources_text("2024-06-01T10:00:00Z"));  // at the start: not before it
  const auto plain = nuv("plain", "record");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "State recorded\n\nscope: shop/default\nsnapshot: 1 (first)\nrun: inv-1\nadvanced: 1 nodes\n\n"
            "Kept their last successful state\nnode\twhy\nmart\twas skipped; no successful build of it is recorded "
            "here yet\ncodes\tfailed; no successful build of it is recorded here yet\n\n"
            "info: source versions weren't recorded (no sources.json measured before the run), so nodes reading "
            "sources will be built next time\n\n"
            "warning: this snapshot doesn't say which target dbt built in (dbt's run results don't tell), so the next "
            "`nuv state build` reuses nothing of it and builds everything\n");

  // A second run needs a manifest of the same invocation, or it is refused. Its start at 11:00 is
  // after the first snapshot's 10:10, and the sources are measured one second before that start,
  // at 10:59:59, so this time their versions are recorded.
  write_manifest("inv-2");
  RunFile second;
  second.invocation = "inv-2";
  second.started = "2024-06-01T11:00:00Z";
  second.generated = "2024-06-01T11:10:00Z";
  write_run(second);
  write_file(target() / "sources.json", sources_text("2024-06-01T10:59:59Z"));
  const Value recorded = result_of("record", 0);
  EXPECT_EQ(recorded.find("parent")->as_int(), std::optional<std::int64_t>(1));
  EXPECT_EQ(recorded.find("snapshot")->as_int(), std::optional<std::int64_t>(2));
  EXPECT_EQ(recorded.find("sources_recorded")->as_bool(), std::optional<bool>(true));
  // Listed by id, not in the order of the results, which name `stg` first. `mart` and `codes`
  // advance now because they succeeded in this run.
  EXPECT_EQ(strings_at(recorded, "advanced"),
            (std::vector<std::string>{"model.shop.mart", "model.shop.stg", "seed.shop.codes"}));
  EXPECT_EQ(strings_at(recorded, "ignored"), std::vector<std::string>{});
}

TEST_F(StateCommands, RecordsEachRunOnceAndInOrder) {
  RunFile run;
  // This model isn't in the manifest. It is reported under `ignored` and doesn't stop the run from
  // being recorded.
  run.results += "," + result("model.shop.elsewhere", "success");
  write_run(run);
  const Value first = result_of("record", 0);
  EXPECT_EQ(first.find("parent")->is_null(), true);
  EXPECT_EQ(strings_at(first, "ignored"), std::vector<std::string>{"model.shop.elsewhere"});
  // The same files again. This run also started before the snapshot's time (10:00 against 10:10),
  // so the expected message shows that a repeated invocation is reported as such, not as a run out
  // of order.
  const auto again = nuv("plain", "record");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error[NUV-E0403]: run inv-1 is already recorded\n");

  // A new invocation isn't a duplicate, so the refusal comes from its start at 09:00. The message
  // sets that against the snapshot's time, 10:10, which is when the first run's results were
  // generated.
  write_manifest("inv-0");
  RunFile older;
  older.invocation = "inv-0";
  older.started = "2024-06-01T09:00:00Z";
  write_run(older);
  const auto refused = nuv("plain", "record");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error[NUV-E0403]: run inv-0 started at 2024-06-01T09:00:00Z, before the recorded state (snapshot 1, "
            "2024-06-01T10:10:00Z)\n  hint: record runs in the order they ran\n");
}

// The --state-db help says whether the command creates the database.
TEST_F(StateCommands, StateDbHelpSaysWhetherTheCommandCreatesIt) {
  const std::string reads =
      "SQLite state database to read; never created or changed [config: state.db] [default: .nuv/state.db]";
  const std::string records = "SQLite state database (created if missing) [config: state.db] [default: .nuv/state.db]";
  const struct {
    std::string_view command;
    const std::string& help;
  } cases[] = {
      {"plan", reads},    {"history", reads}, {"diff", reads},    {"graph", reads},
      {"explain", reads}, {"export", reads},  {"compile", reads}, {"record", records},
      {"run", records},   {"build", records}, {"test", records},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    const auto help = run_nuv({"state", std::string(c.command), "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // The option's heading and the indentation of its description are matched exactly, so `at`
    // plus the length of this text is where the description begins.
    const std::string option = "      --state-db <PATH>\n          ";
    const std::size_t at = help.out.find(option);
    ASSERT_NE(at, std::string::npos) << help.out;
    // Cuts from the start of the description to the next line break. With `at` 100, an option text
    // of 35 characters and a break at 200, the length is 200 - 100 - 35 = 65. A description
    // wrapped over two lines would be cut short and fail.
    EXPECT_EQ(help.out.substr(at + option.size(), help.out.find('\n', at + option.size()) - at - option.size()),
              c.help);
  }
}

TEST_F(StateCommands, PlanWithoutADatabaseCreatesNone) {
  const auto run = nuv("plain", "plan", {"--now", "2024-06-02T00:00:00Z"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The nodes come in build order, parents first: `mart` follows `stg` and `codes`, which it
  // reads, and the dbt command selects them in the same order.
  EXPECT_EQ(
      run.out,
      "State plan\n\nscope: shop/default\ncompared with: no recorded state in " + state_db().string() +
          ": everything is built\nrecorded in: no "
          "target recorded\ndecision: 3 to build, 0 to reuse\n\nnode\taction\twhy\nstg\tbuild\tno successful build "
          "recorded by NUV\ncodes\tbuild\tno successful build recorded by NUV\nmart\tbuild\tno successful build "
          "recorded by NUV\n\nrun: dbt build --select stg codes mart\n\nwarning: no source freshness results: every "
          "node reading a source is built. Measure them into a directory of their own, so the compiled manifest "
          "stays in place: `dbt source freshness --target-path target/nuv-freshness`, then `nuv state plan "
          "--sources target/nuv-freshness/sources.json`.\n");
  EXPECT_FALSE(fs::exists(state_db()));
  // A path in no directory is planned from alike, naming where it looked.
  const fs::path nowhere = dir_ / "nope/x.db";
  const auto elsewhere = run_nuv({"--output", "plain", "state", "plan", "--target-dir", target().string(), "--state-db",
                                  nowhere.string(), "--now", "2024-06-02T00:00:00Z"});
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("\ncompared with: no recorded state in " + nowhere.string() + ": everything is built\n"),
            std::string::npos)
      << elsewhere.out;
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
  const Value json = result_of("plan", 0, {"--now", "2024-06-02T00:00:00Z"});
  // `find` returns null for a missing key, so the checks differ: `based_on` and `sources_file` are
  // present with a JSON null, while `recorded_target` isn't written at all.
  EXPECT_TRUE(json.find("based_on")->is_null());
  EXPECT_EQ(json.find("recorded_target"), nullptr);
  EXPECT_TRUE(json.find("sources_file")->is_null());
  EXPECT_EQ(json.find("build")->as_int(), std::optional<std::int64_t>(3));
  EXPECT_EQ(*json.find("dbt_command")->as_string(), "dbt build --select stg codes mart");
}

// Both warnings of the planning step, then the one about the recorded target, in that order.
TEST_F(StateCommands, WarningsInTheirOrder) {
  // stg ended its build in the second its source was measured, which was when the head was made.
  RunFile run;
  run.results = result("model.shop.stg", "success", "2024-06-01T10:10:00Z") + "," +
                result("model.shop.mart", "success", "2024-06-01T10:10:00Z") + "," +
                result("seed.shop.codes", "success");
  write_run(run);
  ASSERT_EQ(nuv("plain", "record").status, 0);
  // The measurement bears the same second as the snapshot. That tie counts as too early, so nodes
  // reading sources are built: within one second nothing tells which came first.
  std::string sources = sources_text("2024-06-01T10:10:00Z");
  // Puts a second result into the array. The brace found here used to close the first result; the
  // inserted text closes it early and opens another object, which that brace then closes. The
  // manifest doesn't know `raw.customers`, yet the warning must name it.
  sources.insert(sources.find("}],"), R"(},{"unique_id":"source.shop.raw.customers","status":"runtime error")");
  write_file(target() / "sources.json", sources);
  const Value json = result_of("plan", 0, {"--now", "2024-06-02T00:00:00Z"});
  EXPECT_EQ(strings_at(json, "warnings"),
            (std::vector<std::string>{
                "sources.json was measured at 2024-06-01T10:10:00Z, before the last recorded run "
                "(2024-06-01T10:10:00Z): nodes reading sources are built. "
                "Measure them into a directory of their own, so the compiled manifest stays in place: `dbt source "
                "freshness --target-path target/nuv-freshness`, then `nuv state plan --sources "
                "target/nuv-freshness/sources.json`.",
                "`dbt source freshness` couldn't measure source.shop.raw.customers",
                "the recorded state doesn't say which target it was built in: reuse assumes dbt still builds in the "
                "same one (`nuv state run` checks, and rebuilds if it can't tell)"}));
  EXPECT_EQ(*json.find("sources_file")->as_string(), (target() / "sources.json").string());
}

TEST_F(StateCommands, AHeadOfAnotherTargetIsNotReused) {
  {
    // The store lives in a block of its own so that it is destroyed before the command opens the
    // same file.
    auto store = nuv_store_sqlite::SqliteStateStore::open(state_db());
    ASSERT_TRUE(store);
    nuv_core::state::StateSnapshot head;
    head.run_id = "r1";
    // The head is stored in the scope `shop/dev` but says it was built in target `prod`. Planning
    // with `--target dev` finds it by scope, as `based_on` shows, and must then refuse to reuse it
    // because the target names differ.
    head.target = nuv_core::state::TargetIdentity{"prod", "shop", "sqlite", std::nullopt, std::nullopt, std::nullopt};
    ASSERT_TRUE(store->commit(*nuv_sdk::contracts::state_store::StateScope::create("shop", "dev"), head));
  }
  // With the `databricks` adapter the plan also warns that table versions weren't read, which the
  // `sqlite` plans in the tests above don't.
  write_manifest("inv-1", "databricks");
  const Value json = result_of("plan", 0, {"--target", "dev", "--now", "2024-06-02T00:00:00Z"});
  EXPECT_EQ(json.find("based_on")->as_int(), std::optional<std::int64_t>(1));
  EXPECT_EQ(*json.find("recorded_target")->find("name")->as_string(), "prod");
  EXPECT_EQ(strings_at(json, "warnings"),
            (std::vector<std::string>{
                "no source freshness results: every node reading a source is built. "
                "Measure them into a directory of their own, so the compiled manifest stays in place: `dbt source "
                "freshness --target-path target/nuv-freshness`, then `nuv state plan --sources "
                "target/nuv-freshness/sources.json`.",
                "the recorded state was built in target prod (shop, sqlite), not dev: nothing in it is reused",
                "sources' table versions weren't read: this command doesn't run dbt, so their versions come from "
                "sources.json only; `nuv state build --dry-run` reads them"}));
  // The target change must be the first reason of each entry, ahead of anything else that would
  // also cause a build.
  for (const Value& entry : *json.find("plan")->find("entries")->as_array()) {
    EXPECT_EQ(*entry.find("reasons")->as_array()->front().find("code")->as_string(), "target_changed");
  }
  // Without a target from the settings nothing is compared.
  const Value unchecked = result_of("plan", 0, {"--environment", "dev"});
  // `--environment` selects the same scope without naming a target, so there is nothing to compare
  // `prod` with: three warnings become two.
  EXPECT_EQ(strings_at(unchecked, "warnings").size(), 2u);
}

TEST_F(StateCommands, PlanRefusals) {
  // Bad options end with status 2, while artifacts that can't be recorded end with 1 in the tests
  // above. The manifest from `SetUp` can be planned from, so each error comes from the option
  // alone.
  const struct {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"--select", "nosuch"}, 2, "error[NUV-E0203]: no node matches nosuch\n"},
      {{"--now", "yesterday"}, 2, "error[NUV-E0403]: `yesterday` is not an RFC 3339 timestamp\n"},
      {{"--environment", "a/b"}, 2,
       "error[NUV-E0403]: the environment name `a/b` must not contain `/` or control characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const auto run = nuv("plain", "plan", c.words);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

// Every real target directory: the plan is made or the artifacts are refused as unsupported; a
// run that can be recorded is, and the next plan is based on it and builds none of the nodes it
// advanced for want of a build.
TEST(StateCommandsOnFixtures, PlanRecordPlan) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr || !fs::is_directory(fixtures)) GTEST_SKIP() << "NUV_FIXTURES is not set";
  std::vector<fs::path> targets;
  for (const auto& entry : fs::recursive_directory_iterator(fixtures)) {
    if (entry.path().filename() == "manifest.json") targets.push_back(entry.path().parent_path());
  }
  std::sort(targets.begin(), targets.end());
  ASSERT_GE(targets.size(), 10u);
  std::size_t recorded = 0;
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    // A new directory and so a new database for each target, which is why the recorded snapshot is
    // 1 in each round below.
    ScratchDir dir;
    const std::vector<std::string> common = {"--target-dir", target.string(), "--state-db", (dir / "state.db").string()};
    // Returns the exit status with the whole envelope, since refusals are read from its
    // `diagnostics` and successes from its `result`. Output that isn't JSON fails the test but
    // still gives a value.
    const auto json_run = [&](std::string_view command) {
      std::vector<std::string> args = {"--json", "state", std::string(command)};
      args.insert(args.end(), common.begin(), common.end());
      const auto run = run_nuv(args);
      auto parsed = nuv_core::json::parse(run.out);
      EXPECT_TRUE(parsed) << run.out << run.err;
      return std::make_pair(run.status, parsed ? std::move(*parsed) : Value());
    };
    const auto code_of = [](const Value& envelope) {
      const Value* diagnostics = envelope.find("diagnostics");
      if (diagnostics == nullptr || diagnostics->as_array()->empty()) return std::string();
      return std::string(*diagnostics->as_array()->front().find("code")->as_string());
    };
    const auto [plan_status, plan] = json_run("plan");
    if (plan_status != 0) {
      // Refusal is accepted for this one code only; another error from planning fails the test.
      // Either way there is nothing to record, so the target is done.
      EXPECT_EQ(code_of(plan), "NUV-E0201");
      continue;
    }
    EXPECT_FALSE(fs::exists(dir / "state.db"));
    if (!fs::exists(target / "run_results.json")) continue;
    const auto [record_status, record] = json_run("record");
    if (record_status != 0) {
      EXPECT_EQ(code_of(record), "NUV-E0403");
      continue;
    }
    ++recorded;
    const std::vector<std::string> advanced = strings_at(*record.find("result"), "advanced");
    const auto [again_status, again] = json_run("plan");
    ASSERT_EQ(again_status, 0);
    const Value& result = *again.find("result");
    EXPECT_EQ(result.find("based_on")->as_int(), std::optional<std::int64_t>(1));
    for (const Value& entry : *result.find("plan")->find("entries")->as_array()) {
      const std::string node = *entry.find("node")->as_string();
      // Nodes the run didn't advance may rightly have no build yet, so they are passed over. An
      // advanced node may still be built for another reason, such as unrecorded source versions,
      // but `never_built` would mean that the plan didn't see what was just recorded.
      if (std::find(advanced.begin(), advanced.end(), node) == advanced.end()) continue;
      EXPECT_NE(*entry.find("reasons")->as_array()->front().find("code")->as_string(), "never_built") << node;
    }
  }
  // Refusals with the expected codes are accepted above, so without this bound the test would pass
  // even if no fixture could be recorded.
  EXPECT_GE(recorded, 3u);
}

}  // namespace
