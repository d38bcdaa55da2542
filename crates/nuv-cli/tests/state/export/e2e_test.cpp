// `nuv state export` end to end: the stand-in dbt builds a temporary copy of the example project,
// `prod/` holds the same project's manifest built into the schema `prod`, and the export points
// what was built here at this target and everything else upstream.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/state/digest.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Every node the example project builds (its ephemeral model is inlined into its readers).
const std::set<std::string> k_built = {"seed.shop.country_codes",         "model.shop.stg_customers",
                                       "model.shop.stg_orders",           "model.shop.stg_payments",
                                       "snapshot.shop.customers_snapshot", "model.shop.fct_orders",
                                       "model.shop.dim_customers",        "model.shop.customer_orders_wide"};

// Writes `prod/manifest.json` (or `{dir}/manifest.json`): the project's manifest with every node in
// the schema `prod`, and the metadata's project name replaced when `project` is given.
constexpr std::string_view k_make_upstream = R"(import json, os, sys
manifest = json.load(open("target/manifest.json"))
for node in manifest["nodes"].values():
    node["schema"] = "prod"
    if node.get("relation_name"):
        node["relation_name"] = node["relation_name"].replace('"main"', '"prod"')
manifest["metadata"]["invocation_id"] = "prod-run"
if len(sys.argv) > 2:
    manifest["metadata"]["project_name"] = sys.argv[2]
    manifest["metadata"]["project_id"] = "another"
os.makedirs(sys.argv[1], exist_ok=True)
json.dump(manifest, open(os.path.join(sys.argv[1], "manifest.json"), "w"))
)";

// Each test starts from a project already built here and an upstream copy of its manifest in
// `prod/`. Commands run in `work/`, which is why files written to `dir_` are reached as `../name`.
class StateExportE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base class only returns from its own `SetUp`, so without this check the setup
    // would go on without what the base prepares.
    if (IsSkipped()) return;
    use_shop();
    write_file(dir_ / "make_upstream.py", k_make_upstream);
    // The build has to come first: it writes the `target/manifest.json` that the script turns into
    // the upstream one. It also records the state the exports read.
    const Outcome built = run("$NUV state build --dbt-output capture");
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(run("/usr/bin/python3 ../make_upstream.py prod").status, 0);
  }

  fs::path work() const { return dir_ / "work"; }

  // The report of a JSON export that must succeed.
  Value exported(const std::string& args, Outcome* outcome = nullptr) {
    // The checks here are EXPECT because ASSERT returns no value and can't be used in a function
    // that returns one. A failed run or unreadable output is reported and gives an empty value.
    Outcome ran = run("$NUV --json state export " + args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    if (outcome != nullptr) *outcome = ran;
    auto document = nuv_core::json::parse(ran.out);
    EXPECT_TRUE(document.has_value()) << ran.out;
    // `result` points into `document`, which ends with this function, so the report is returned by
    // value.
    const Value* result = document ? document->find("result") : nullptr;
    return result != nullptr ? *result : Value();
  }
};

// A missing field and one that isn't a string both read as "(absent)", so a comparison fails with
// a readable value instead of following a null pointer.
std::string text(const Value* value) {
  return value != nullptr && value->as_string() != nullptr ? std::string(*value->as_string()) : "(absent)";
}

// The ids of the nodes whose `key` holds exactly `value`. A node without the key reads as
// "(absent)" and is left out, so comparing the result with an expected set also catches nodes that
// shouldn't be in it.
std::set<std::string> ids_with(const Value& nodes, std::string_view key, std::string_view value) {
  std::set<std::string> ids;
  for (const Value& node : *nodes.as_array()) {
    if (text(node.find(key)) == value) ids.insert(text(node.find("node")));
  }
  return ids;
}

TEST_F(StateExportE2e, PointsWhatWasBuiltHereAtThisTarget) {
  Outcome outcome;
  const Value report = exported("--dbt-state .nuv/dbt-state --upstream prod", &outcome);
  // The progress lines go to stderr, which leaves stdout to the JSON document.
  EXPECT_NE(outcome.err.find("nuv ▸ 1/2 dbt compile --inline: which target dbt builds in\n"), std::string::npos)
      << outcome.err;
  // The 8 nodes are the ones in `k_built`: a seed, a snapshot and six models.
  EXPECT_NE(outcome.err.find("nuv ▸ 2/2 dbt show: are the tables of 8 nodes NUV would reuse still there?\n"),
            std::string::npos)
      << outcome.err;
  std::vector<std::string> written;
  for (const Value& name : *report.find("written")->as_array()) written.push_back(text(&name));
  // A list and not a set, so the order in which the report names the files is checked too.
  EXPECT_EQ(written, (std::vector<std::string>{"nuv-export.json", "manifest.json"}));
  EXPECT_EQ(report.find("relations_checked")->as_bool(), std::optional(true));
  // Equality with the whole set works both ways: each built node is listed, and no test or other
  // node claims to be built here.
  EXPECT_EQ(ids_with(*report.find("nodes"), "reason", "built_here"), k_built);
  EXPECT_EQ(ids_with(*report.find("nodes"), "pointer", "this_target"), k_built);

  // Read as raw bytes, because the digest below is over the exact contents of the file and not
  // over its parsed form.
  const std::string manifest_bytes = read_file(work() / ".nuv/dbt-state/manifest.json");
  const std::string marker_bytes = read_file(work() / ".nuv/dbt-state/nuv-export.json");
  // `back()` needs a non-empty string. The marker then has to end at its closing brace, with no
  // newline after it.
  ASSERT_FALSE(marker_bytes.empty());
  EXPECT_EQ(marker_bytes.back(), '}');
  auto marker = nuv_core::json::parse(marker_bytes);
  ASSERT_TRUE(marker.has_value());
  // Computed here from the file itself, so the report and the marker are both held to what is
  // really on disk.
  const std::string digest = nuv_core::state::sha256_hex(manifest_bytes);
  EXPECT_EQ(text(report.find("manifest_sha256")), digest);
  EXPECT_EQ(text(marker->find("manifest_sha256")), digest);
  // The id that `make_upstream.py` put into the upstream manifest's metadata.
  EXPECT_EQ(text(marker->find("upstream_invocation_id")), "prod-run");

  // Built nodes carry this target's relations, every other node keeps prod's.
  auto manifest = nuv_core::json::parse(manifest_bytes);
  ASSERT_TRUE(manifest.has_value());
  std::size_t tests = 0;
  for (const nuv_core::json::Member& member : *manifest->find("nodes")->as_object()) {
    const std::string id(member.key.view());
    SCOPED_TRACE(id);
    const bool built = k_built.contains(id);
    EXPECT_EQ(text(member.value.find("schema")), built ? "main" : "prod");
    // Adds one for each test node. The count is checked after the loop, so the expectation that
    // nodes outside `k_built` keep `prod` is known to have met some.
    tests += id.starts_with("test.");
  }
  EXPECT_GT(tests, 0U);
  // The script renamed this relation to "prod"."fct_orders" upstream, so "main" here shows that
  // the export replaced the relation name along with the schema.
  EXPECT_EQ(text(manifest->find("nodes")->find("model.shop.fct_orders")->find("relation_name")),
            "\"main\".\"fct_orders\"");
  // The upstream directory was only read.
  EXPECT_FALSE(fs::exists(work() / "prod/.nuv-export.lock"));
}

// A node whose tests failed here keeps its last successful state, but its table holds what the
// failing run wrote: deferred runs read it upstream.
TEST_F(StateExportE2e, ANodeWhoseTestsFailedPointsUpstream) {
  // New rows in the orders source build stg_orders again, and its test fails there.
  ASSERT_EQ(run("sleep 1").status, 0);
  // Moves the load time of the orders an hour ahead of now, so it is later than anything the first
  // build can have seen.
  write_file(dir_ / "new_orders.sh",
             "sqlite3 \"$SHOP_DB\" \"update raw_orders set _loaded_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now', "
             "'+1 hours')\"\n");
  ASSERT_EQ(run("sh ../new_orders.sh").status, 0);
  const Outcome failed = run("$NUV state build --dbt-output capture", "STANDIN_DBT_FAIL=unique_stg_orders_order_id");
  ASSERT_EQ(failed.status, 1) << failed.err;
  const Value report = exported("--dbt-state .nuv/dbt-state --upstream prod");
  // Seven of the eight nodes. The models downstream of stg_orders are still expected to count as
  // built here, unlike after the failed test run in the next test.
  std::set<std::string> rest = k_built;
  rest.erase("model.shop.stg_orders");
  EXPECT_EQ(ids_with(*report.find("nodes"), "reason", "built_here"), rest);
  // Points into `report`, and stays null if the node isn't listed, which the assertion after the
  // loop catches before it is used.
  const Value* stg_orders = nullptr;
  for (const Value& node : *report.find("nodes")->as_array()) {
    if (text(node.find("node")) == "model.shop.stg_orders") stg_orders = &node;
  }
  ASSERT_NE(stg_orders, nullptr);
  EXPECT_EQ(text(stg_orders->find("pointer")), "upstream");
  EXPECT_EQ(text(stg_orders->find("reason")), "not_built_here");
  const std::string message = text(stg_orders->find("message"));
  // The run's id stands between the two parts and differs from run to run, so only the fixed text
  // around it is compared.
  EXPECT_TRUE(message.starts_with("its tests failed in run ") &&
              message.ends_with(", so its relation holds data that failed them"))
      << message;
  EXPECT_EQ(stg_orders->find("run_id"), nullptr) << "the recorded build isn't what its relation holds";
  const Value& evidence = (*stg_orders->find("evidence")->as_array())[0];
  EXPECT_EQ(text(evidence.find("kind")), "checks_failed_in");

  auto manifest = nuv_core::json::parse(read_file(work() / ".nuv/dbt-state/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  // The report and the manifest have to agree: what is reported as pointing upstream also carries
  // the upstream schema in the file dbt reads.
  EXPECT_EQ(text(manifest->find("nodes")->find("model.shop.stg_orders")->find("schema")), "prod");
}

// A test run that fails on a node's build marks it, and what was built from its data holds no
// better: the readers of the failing data, all the way down, point upstream too.
TEST_F(StateExportE2e, WhatWasBuiltOverDataThatFailedATestRunPointsUpstream) {
  // The same failing test as above, but from a run of the tests alone, with no new data put into
  // the sources first.
  const Outcome failed = run("$NUV state test --all --dbt-output capture", "STANDIN_DBT_FAIL=unique_stg_orders_order_id");
  ASSERT_EQ(failed.status, 1) << failed.err;
  // The test run's manifest compiled only the tests: the export compares the code compiled again.
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  const Value report = exported("--dbt-state .nuv/dbt-state --upstream prod");
  // The models expected to lose their standing through stg_orders. With stg_orders itself gone
  // too, four of the eight nodes remain: the seed, the snapshot, stg_customers and stg_payments.
  const std::set<std::string> over = {"model.shop.fct_orders", "model.shop.dim_customers",
                                      "model.shop.customer_orders_wide"};
  std::set<std::string> rest = k_built;
  rest.erase("model.shop.stg_orders");
  for (const std::string& id : over) rest.erase(id);
  EXPECT_EQ(ids_with(*report.find("nodes"), "reason", "built_here"), rest);
  for (const Value& node : *report.find("nodes")->as_array()) {
    const std::string id = text(node.find("node"));
    // The set comparison above already covers these nodes; checking them one by one adds the
    // export's own message to a failure.
    if (rest.contains(id)) {
      EXPECT_EQ(text(node.find("reason")), "built_here") << id << ": " << text(node.find("message"));
    }
    if (!over.contains(id)) continue;
    SCOPED_TRACE(id);
    EXPECT_EQ(text(node.find("pointer")), "upstream");
    EXPECT_EQ(text(node.find("reason")), "not_built_here");
    const std::string message = text(node.find("message"));
    // The message ends with the run's id, so only its start is fixed.
    EXPECT_TRUE(message.starts_with("it was built over the data of model.shop.stg_orders that failed its tests in run "))
        << message;
    const Value& evidence = (*node.find("evidence")->as_array())[0];
    EXPECT_EQ(text(evidence.find("kind")), "checks_failed_in");
    // For each of the three models the evidence names the node whose test failed, not the model
    // that is reported.
    EXPECT_EQ(text(evidence.find("subject")), "model.shop.stg_orders");
  }
}

// A run holds the lock of the state database while it rewrites dbt's artifacts: an export waits
// for it to end (or refuses, with nothing written), and a plan made meanwhile says so.
TEST_F(StateExportE2e, WhileABuildRunsTheExportWaitsForItAndThePlanWarns) {
  // dbt, whose build step starts only once `release` exists; `building` marks that it is there.
  write_file(work() / "held-dbt",
             "#!/bin/sh\n"
             "if [ \"$1\" = build ]; then touch \"$MARKS/building\"; i=0; "
             "while [ ! -e \"$MARKS/release\" ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done; fi\n"
             "exec dbt \"$@\"\n");
  // The script is started as a program through `--dbt`, so it needs the execute permission. Its
  // wait gives up after 6000 sleeps of 0.1 s, about ten minutes, so a build that is never released
  // still goes on by itself.
  fs::permissions(work() / "held-dbt", fs::perms::owner_all);
  // The script's `touch` doesn't create directories, so this one has to exist before the build
  // starts.
  fs::create_directories(dir_ / "marks");
  // One shell runs the whole sequence, because `wait` and `$!` only work on its own background
  // jobs. The refused export and the plan run while the build is held; the last export is started
  // before `release` is touched, with a wait long enough to outlast the build. Each command writes
  // to its own files, so stdout carries the echoed results, and the refusal printed at the end.
  const Outcome outcome = run(
      "$NUV state build --full-refresh --dbt \"$PWD/held-dbt\" --dbt-output capture >build.out 2>build.err & "
      "build=$!; " +
          nuv_testing::wait_until("[ -e \"$MARKS/building\" ]", "the build step to start",
                                  "echo \"the build step never started\"; cat build.err; touch \"$MARKS/release\"") +
          "$NUV state export --dbt-state .nuv/dbt-state --upstream prod --lock-wait 0 >refused.out 2>refused.err; "
          "echo \"refused $?\"; [ -e .nuv/dbt-state/manifest.json ] && echo \"the refused export wrote\"; "
          "$NUV --json state plan >plan.out 2>plan.err; echo \"plan $?\"; "
          "$NUV --json state export --dbt-state .nuv/dbt-state --upstream prod --lock-wait 600 >waited.out "
          "2>waited.err & waited=$!; "
          "touch \"$MARKS/release\"; wait $build; echo \"build $? pid $build\"; wait $waited; echo \"waited $?\"; "
          "cat refused.err",
      "MARKS='" + (dir_ / "marks").string() + "'");
  // Printed if the build step never began. That branch also touches `release`, so the build isn't
  // left waiting.
  EXPECT_EQ(outcome.out.find("never started"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("refused 1\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("the refused export wrote"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("plan 0\n"), std::string::npos) << outcome.out;
  // The second export met the same lock but was allowed to wait, so it has to succeed where the
  // first was refused.
  EXPECT_NE(outcome.out.find("waited 0\n"), std::string::npos) << outcome.out << read_file(work() / "waited.err");
  const std::size_t at = outcome.out.find("build 0 pid ");
  ASSERT_NE(at, std::string::npos) << outcome.out << read_file(work() / "build.err");
  // The 12 is the length of "build 0 pid ". For "build 0 pid 4711" at position 0 the newline is at
  // 16, so 16 - 0 - 12 = 4 characters are taken: "4711".
  const std::string build_pid = outcome.out.substr(at + 12, outcome.out.find('\n', at) - at - 12);
  // The holder is named with the options it was given.
  const std::string holder = "another nuv run (pid " + build_pid + ", `nuv state build --dbt " +
                             (work() / "held-dbt").string() + " --dbt-output capture --full-refresh`)";
  // The options appear as `--dbt`, `--dbt-output`, `--full-refresh`, though the command line gave
  // `--full-refresh` first, so the text isn't a plain copy of what was typed.
  EXPECT_NE(outcome.out.find("error[NUV-E0402]: " + holder + " holds the lock `"), std::string::npos) << outcome.out;

  auto plan = nuv_core::json::parse(read_file(work() / "plan.out"));
  ASSERT_TRUE(plan.has_value()) << read_file(work() / "plan.out") << read_file(work() / "plan.err");
  const Value* warnings = plan->find("result")->find("warnings");
  ASSERT_NE(warnings, nullptr) << read_file(work() / "plan.out");
  // The warning about the lock is expected last in the list, after any others the plan has.
  EXPECT_EQ(text(&warnings->as_array()->back()),
            holder +
                " holds the lock on this state database: the artifacts this plan read may be half-written, "
                "and the recorded state may change when it ends; plan again then");

  // The waiting export read the state the build recorded.
  auto waited = nuv_core::json::parse(read_file(work() / "waited.out"));
  ASSERT_TRUE(waited.has_value()) << read_file(work() / "waited.out");
  // The setup's build came first and the held one second, so 2 shows that the state was read after
  // the wait; a state read before it would give 1.
  EXPECT_EQ(waited->find("result")->find("based_on")->as_uint(), std::optional<std::uint64_t>(2));
}

// The second export writes over the first, so this also covers exporting into a directory that
// already holds an export. `--now` fixes the time, which would otherwise differ between the two
// markers.
TEST_F(StateExportE2e, TheSameTimeGivesTheSameMarker) {
  exported("--dbt-state .nuv/dbt-state --upstream prod --now 2026-03-01T10:00:00Z");
  const std::string first = read_file(work() / ".nuv/dbt-state/nuv-export.json");
  exported("--dbt-state .nuv/dbt-state --upstream prod --now 2026-03-01T10:00:00Z");
  EXPECT_EQ(read_file(work() / ".nuv/dbt-state/nuv-export.json"), first);
  EXPECT_NE(first.find("\"generated_at\": \"2026-03-01T10:00:00Z\""), std::string::npos);
}

// Having been built here isn't enough to point here: with the check of the tables turned off, the
// same eight nodes fall back to the upstream with a reason of their own.
TEST_F(StateExportE2e, WithoutRelationChecksNothingPointsHere) {
  Outcome outcome;
  const Value report = exported("--dbt-state .nuv/dbt-state --upstream prod --no-check-relations", &outcome);
  EXPECT_EQ(report.find("relations_checked")->as_bool(), std::optional(false));
  EXPECT_TRUE(ids_with(*report.find("nodes"), "pointer", "this_target").empty());
  EXPECT_EQ(ids_with(*report.find("nodes"), "reason", "relation_unverified"), k_built);
  // The step count drops from 2 to 1 because the `dbt show` that looks for the tables is left out,
  // while the target still has to be found out.
  EXPECT_NE(outcome.err.find("nuv ▸ 1/1 dbt compile --inline: which target dbt builds in\n"), std::string::npos);
  EXPECT_EQ(outcome.err.find("dbt show"), std::string::npos) << outcome.err;
}

TEST_F(StateExportE2e, RefusesToWriteIntoTheUpstreamOrTargetDirectory) {
  // A link gives the upstream directory a second name, so comparing the paths as text wouldn't
  // recognise it.
  ASSERT_EQ(run("ln -s prod prodlink").status, 0);
  const std::string prod_before = read_file(work() / "prod/manifest.json");
  const std::string target_before = read_file(work() / "target/manifest.json");
  // `dbt_state` is the path as the user types it, and the message has to repeat it in that form,
  // trailing slash or link name included.
  struct Case {
    std::string dbt_state;
    std::string message;
  };
  const std::string upstream = " is the upstream directory: the export never writes into it";
  const std::string target = " is dbt's target directory, whose manifest.json dbt rewrites on every run";
  const Case cases[] = {
      {"prod/", "--dbt-state prod/" + upstream},
      {"prodlink", "--dbt-state prodlink" + upstream},
      {"target", "--dbt-state target" + target},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dbt_state);
    const Outcome outcome = run("$NUV state export --dbt-state " + c.dbt_state + " --upstream prod");
    // A directory that can't be used exits with 2, while a lock that can't be taken exits with 1
    // in the tests below.
    EXPECT_EQ(outcome.status, 2);
    // The whole of stderr is compared, so a progress line of a dbt step would fail this too: the
    // refusal has to come before them.
    EXPECT_EQ(outcome.err, "error[NUV-E0403]: " + c.message +
                               "\n  hint: export to a directory of its own, e.g. --dbt-state .nuv/dbt-state\n");
  }
  // Compared once after the loop, which covers the three cases together: neither directory may
  // have changed, nor gained a marker.
  EXPECT_EQ(read_file(work() / "prod/manifest.json"), prod_before);
  EXPECT_EQ(read_file(work() / "target/manifest.json"), target_before);
  EXPECT_FALSE(fs::exists(work() / "prod/nuv-export.json"));
  EXPECT_FALSE(fs::exists(work() / "target/nuv-export.json"));
}

TEST_F(StateExportE2e, RefusesAnotherProjectsUpstream) {
  // The script's second argument gives the manifest another project's name and id, which is what
  // the export has to notice.
  ASSERT_EQ(run("/usr/bin/python3 ../make_upstream.py jaffle_prod jaffle").status, 0);
  const Outcome outcome = run("$NUV state export --dbt-state .nuv/dbt-state --upstream jaffle_prod");
  EXPECT_EQ(outcome.status, 2);
  // `rfind` with position 0 can only match at the start, so this checks a prefix; the names that
  // follow aren't fixed here.
  EXPECT_EQ(outcome.err.rfind("error[NUV-E0403]: the upstream manifest is for ", 0), 0U) << outcome.err;
  // The check comes before anything is created, so not even the export directory may exist.
  EXPECT_FALSE(fs::exists(work() / ".nuv/dbt-state"));
}

TEST_F(StateExportE2e, AHeldLockStopsTheExportWithNothingWritten) {
  // This export makes the directory, which `flock` needs in order to open the lock file, and
  // leaves the files that the refused export must not touch.
  exported("--dbt-state .nuv/dbt-state --upstream prod --now 2026-03-01T10:00:00Z");
  const std::string marker = read_file(work() / ".nuv/dbt-state/nuv-export.json");
  const std::string manifest = read_file(work() / ".nuv/dbt-state/manifest.json");
  // `flock` holds the lock while the export runs, as another export would.
  const Outcome outcome = run(
      "flock .nuv/dbt-state/.nuv-export.lock $NUV state export --dbt-state .nuv/dbt-state --upstream prod "
      "--lock-wait 0");
  // With `--lock-wait 0` the export gives up at once. Its own opening of the file conflicts with
  // the lock held by `flock`, although `flock` is its parent process.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("error[NUV-E0406]: another export to .nuv/dbt-state is still running (it holds "
                             "`.nuv/dbt-state/.nuv-export.lock`): nothing was written\n"
                             "  hint: wait for it to finish, then export again\n"),
            std::string::npos)
      << outcome.err;
  // The refused export was given no `--now`, so had it rewritten the marker, the time in it would
  // differ from the fixed one.
  EXPECT_EQ(read_file(work() / ".nuv/dbt-state/nuv-export.json"), marker);
  EXPECT_EQ(read_file(work() / ".nuv/dbt-state/manifest.json"), manifest);
}

// A FIFO or a link to a device where the export's lock belongs is refused, naming it, before dbt
// runs and without waiting on it; the export writes nothing.
TEST_F(StateExportE2e, ALockFileThatIsntAFileIsRefusedByName) {
  // Gives the directory a complete export, whose marker is compared after each case.
  exported("--dbt-state .nuv/dbt-state --upstream prod --now 2026-03-01T10:00:00Z");
  const std::string marker = read_file(work() / ".nuv/dbt-state/nuv-export.json");
  const std::string lock = ".nuv/dbt-state/.nuv-export.lock";
  struct Case {
    std::string make;
    std::string kind;
  };
  // The link is judged by what it leads to: /dev/zero is named as a character device and not as a
  // link.
  for (const Case& c : {Case{"mkfifo " + lock, "a FIFO"}, Case{"ln -s /dev/zero " + lock, "a character device"}}) {
    SCOPED_TRACE(c.make);
    const fs::path calls = dir_ / "calls.jsonl";
    fs::remove(calls);
    // The earlier export left a regular file under this name, and `mkfifo` and `ln -s` both fail
    // on a name that exists. Opening a FIFO can block for good; `timeout` then ends the command
    // with 124, which fails the check for 1.
    const Outcome outcome = run("rm -f " + lock + " && " + c.make + " && STANDIN_DBT_CALLS='" + calls.string() +
                                "' timeout 300 $NUV state export --dbt-state .nuv/dbt-state --upstream prod");
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // Compared whole, so the message has to name both the path and the kind of file found there,
    // with nothing printed before it.
    EXPECT_EQ(outcome.err, "error[NUV-E0406]: can't open the lock `" + lock + "`: it is " + c.kind +
                               ", not a regular file\n"
                               "  hint: nothing was written; remove `" +
                               lock + "`: NUV makes it again as an empty file\n");
    EXPECT_FALSE(fs::exists(calls)) << "dbt never started";
    EXPECT_EQ(read_file(work() / ".nuv/dbt-state/nuv-export.json"), marker);
  }
}

// Where the export directory's file system can't lock files (a library makes flock fail there,
// as on NFS without its lock service), the export refuses with the way out before dbt runs, and
// --lock-dir keeps its lock elsewhere; the state database's lock still works where it is.
TEST_F(StateExportE2e, WhereTheDirectoryCantLockTheLockDirKeepsTheLock) {
  // Three steps up from the program and then into `tools`: for /b/x/y/nuv this is
  // /b/tools/libnuv-test-nolock.so.
  const fs::path shim = nuv_.parent_path().parent_path().parent_path() / "tools/libnuv-test-nolock.so";
  if (!fs::exists(shim)) GTEST_SKIP() << "no " << shim;
  // Created first so that `weakly_canonical` can resolve the links in its path; it only resolves
  // the part that exists.
  fs::create_directories(work() / "shared");
  // A preloaded library comes ahead of the AddressSanitizer runtime, which stops the program over
  // that order unless the check is turned off. These options matter only in a sanitizer build.
  const std::string no_locks = "LD_PRELOAD='" + shim.string() +
                               "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 NUV_TEST_NOLOCK_DIR='" +
                               fs::weakly_canonical(work() / "shared").string() + "'";
  const fs::path calls = dir_ / "calls.jsonl";
  const Outcome refused =
      run("STANDIN_DBT_CALLS='" + calls.string() + "' $NUV state export --dbt-state shared/dbt-state --upstream prod",
          no_locks);
  // The directory doesn't exist yet: the refusal comes when it is made, still with nothing written.
  EXPECT_EQ(refused.status, 1) << refused.err;
  // Kept in a variable because both refusals have to use the same words, the late one after the
  // directory is made and the early one before dbt runs.
  const std::string refusal =
      "error[NUV-E0406]: the file system of shared/dbt-state can't lock files (No locks available), so NUV can't "
      "keep another export to it out meanwhile: nothing was written\n"
      "  hint: keep the export's lock on a local file system with --lock-dir DIR (every export to this directory "
      "must pass the same one)\n";
  // Searched for and not compared whole, since progress lines may stand before it in this run.
  EXPECT_NE(refused.err.find(refusal), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(work() / "shared/dbt-state/manifest.json"));

  // Once the directory is there, the refusal comes before dbt runs.
  fs::remove(calls);
  // The same command as before; what differs is that the first attempt has left the directory
  // behind.
  const Outcome early =
      run("STANDIN_DBT_CALLS='" + calls.string() + "' $NUV state export --dbt-state shared/dbt-state --upstream prod",
          no_locks);
  EXPECT_EQ(early.status, 1) << early.err;
  // This time the refusal is all there is on stderr, with no progress line before it.
  EXPECT_EQ(early.err, refusal);
  EXPECT_FALSE(fs::exists(calls)) << "dbt never started";

  // The lock directory lies outside `shared`, so locking works there even with the library loaded.
  // `ls` runs only if the export succeeded, and adds the name of the lock file to stdout.
  const Outcome elsewhere =
      run("mkdir -p ../locks && $NUV state export --dbt-state shared/dbt-state --upstream prod --lock-dir ../locks "
          "&& ls ../locks",
          no_locks);
  EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
  // The start and the end of the lock's name are looked for separately, because what stands
  // between them isn't fixed by this test.
  EXPECT_NE(elsewhere.out.find("dbt-state-"), std::string::npos) << elsewhere.out;
  EXPECT_NE(elsewhere.out.find(".nuv-export.lock\n"), std::string::npos) << elsewhere.out;
  EXPECT_TRUE(fs::exists(work() / "shared/dbt-state/manifest.json"));
}

// A state database that doesn't exist is not an error: nothing is known to have been built here,
// so the export still succeeds and takes everything from upstream.
TEST_F(StateExportE2e, WithoutAStateDatabaseEveryNodePointsUpstream) {
  const Value report = exported("--dbt-state .nuv/dbt-state --upstream prod --state-db ../none/state.db");
  EXPECT_TRUE(report.find("based_on")->is_null());
  EXPECT_EQ(ids_with(*report.find("nodes"), "reason", "not_built_here"), k_built);
  // Looking for the database must not create it, nor the directory it would be in.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  auto marker = nuv_core::json::parse(read_file(work() / ".nuv/dbt-state/nuv-export.json"));
  ASSERT_TRUE(marker.has_value());
  // The marker says the same as the report's `based_on`: null, and not a number, when there was no
  // state to read.
  EXPECT_TRUE(marker->find("snapshot")->is_null());
}

TEST_F(StateExportE2e, HelpLeavesOutTheReproducibilityOptions) {
  const Outcome outcome = run("$NUV state export --help");
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("--dbt-state <DIR>"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("--no-check-relations"), std::string::npos);
  // Both options work, as the tests above use them; they are just not listed in the help.
  EXPECT_EQ(outcome.out.find("--now"), std::string::npos);
  EXPECT_EQ(outcome.out.find("--lock-wait"), std::string::npos);
}

}  // namespace
