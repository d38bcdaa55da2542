// The runs, one run and the live runs as a new user meets them: builds of a temp copy of the
// example shop through the stand-in dbt, then the documents the probe answers as `nuv serve`
// would, and the runs document from `nuv serve` itself read by curl.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <utility>

namespace {

using nuv_core::json::Value;

class RunViewsProbe : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    probe_ = nuv_.parent_path().parent_path().parent_path() / "tools/nuv-dashboard-probe";
    if (!std::filesystem::exists(probe_)) GTEST_SKIP() << "no probe at " << probe_;
    use_shop();
  }

  std::string env() const { return "PROBE='" + probe_.string() + "'"; }

  nuv_testing::Outcome answer(const std::string& words, int status = 0) {
    nuv_testing::Outcome outcome = run("\"$PROBE\" " + words, env());
    EXPECT_EQ(outcome.status, status) << words << "\n" << outcome.err;
    return outcome;
  }

  Value document(const std::string& words) {
    const std::string text = answer(words).out;
    auto parsed = nuv_core::json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << words << "\n" << text;
    return parsed ? std::move(*parsed) : Value();
  }

  // The only run's id, as the runs document lists it.
  std::string only_run() {
    const Value runs = document("json runs");
    const auto* rows = runs.find("runs")->as_array();
    EXPECT_EQ(rows->size(), 1U);
    return rows->empty() ? std::string() : text_of(rows->front(), "run_id");
  }

  static std::string text_of(const Value& value, std::string_view key) {
    const Value* found = value.find(key);
    return found != nullptr && found->as_string() ? std::string(*found->as_string()) : std::string("<none>");
  }
  static std::int64_t number_of(const Value& value, std::string_view key) {
    const Value* found = value.find(key);
    return found != nullptr && found->as_int() ? *found->as_int() : -1;
  }

  std::filesystem::path probe_;
};

TEST_F(RunViewsProbe, TheFirstBuildIsListedWithItsSnapshot) {
  ASSERT_EQ(run("$NUV state build").status, 0);
  const Value runs = document("json runs");
  const auto& rows = *runs.find("runs")->as_array();
  ASSERT_EQ(rows.size(), 1U);
  const Value& row = rows.front();
  EXPECT_EQ(number_of(row, "snapshot"), 1);
  EXPECT_EQ(text_of(row, "outcome_from"), "journal");
  EXPECT_EQ(text_of(row, "outcome"), "succeeded");
  EXPECT_EQ(number_of(*row.find("stats"), "unreadable_lines"), 0);
  const std::string id = text_of(row, "run_id");
  ASSERT_GE(id.size(), 8U);

  const Value one = document("json run " + id);
  EXPECT_TRUE(text_of(one, "state_rule").starts_with("Snapshot 1 is the first: ")) << text_of(one, "state_rule");
  EXPECT_EQ(text_of(*one.find("run"), "run_id"), id);
  // A prefix of 8 names the run; one of 7 names none.
  EXPECT_EQ(text_of(*document("json run " + id.substr(0, 8)).find("run"), "run_id"), id);
  EXPECT_EQ(answer("json run " + id.substr(0, 7), 1).out, "no such run among the listed ones: see /api/state/runs");

  // A garbage line appended to the journal is counted at the next request.
  const std::filesystem::path journal = dir_ / "work/.nuv/state.db.runs" / (id + ".jsonl");
  ASSERT_TRUE(std::filesystem::exists(journal));
  nuv_testing::write_file(dir_ / "work/garbage.txt", "this is not an event\n");
  ASSERT_EQ(run("cat garbage.txt >> .nuv/state.db.runs/" + id + ".jsonl").status, 0);
  const Value again = document("json runs");
  EXPECT_EQ(number_of(*again.find("runs")->as_array()->front().find("stats"), "unreadable_lines"), 1);
}

TEST_F(RunViewsProbe, AFailedBuildIsExplainedAndOffLoopbackShowsNoPath) {
  ASSERT_EQ(run("STANDIN_DBT_FAIL=model.shop.fct_orders $NUV state build").status, 1);
  const std::string id = only_run();
  ASSERT_FALSE(id.empty());
  // The state database named on the command line, as a user who keeps it elsewhere would.
  const std::string db = "--state-db " + (dir_ / "work/.nuv/state.db").string() + " ";
  const std::string local_text = answer(db + "json run " + id).out;
  const Value local = *nuv_core::json::parse(local_text);
  const Value* failed = nullptr;
  for (const Value& node : *local.find("nodes")->as_array()) {
    if (text_of(node, "node") == "model.shop.fct_orders") failed = &node;
  }
  ASSERT_NE(failed, nullptr) << local_text;
  EXPECT_EQ(text_of(*failed, "status_label"), "failed");
  const Value* explanation = failed->find("explanation");
  ASSERT_TRUE(explanation != nullptr && explanation->as_object() != nullptr) << local_text;
  EXPECT_TRUE(std::regex_match(text_of(*explanation, "category"), std::regex("[a-z_]+"))) << local_text;
  // On loopback the suggestions name the state database the server reads.
  EXPECT_NE(local_text.find("nuv state retry --failed --state-db " + (dir_ / "work/.nuv/state.db").string()),
            std::string::npos)
      << local_text;

  const std::string remote = answer(db + "--remote json run " + id).out;
  ASSERT_TRUE(nuv_core::json::parse(remote).has_value());
  EXPECT_NE(remote.find("\"explanation\":{"), std::string::npos);
  EXPECT_EQ(remote.find(dir_.string()), std::string::npos) << remote;
  EXPECT_EQ(remote.find("--state-db"), std::string::npos) << remote;
  // Error rows keep the key, with no place to read the details at.
  EXPECT_EQ(remote.find("\"details_at\":\""), std::string::npos) << remote;
  EXPECT_NE(remote.find("nuv state retry --failed"), std::string::npos) << remote;
  // The runs document of the same run says the same off loopback.
  const std::string remote_runs = answer(db + "--remote json runs run=" + id).out;
  EXPECT_EQ(remote_runs.find(dir_.string()), std::string::npos) << remote_runs;
  EXPECT_EQ(remote_runs.find("--state-db"), std::string::npos) << remote_runs;
}

TEST_F(RunViewsProbe, ABuildInProgressIsLiveUntilItEnds) {
  // The build's first node waits while the file `hold` exists, so the run stays in progress for
  // as long as the probe takes, however busy the machine.
  nuv_testing::write_file(dir_ / "work/live.sh",
                          "touch hold\n"
                          "STANDIN_DBT_HOLD=\"$PWD/hold\" $NUV state build >build.txt 2>&1 &\n"
                          "pid=$!\n"
                              // The run is listed from its journal, which dbt's build starts (the
                              // preparation before it takes long on a busy machine).
                              +
                              nuv_testing::wait_until("grep -qs node_queued .nuv/state.db.runs/*.jsonl",
                                                      "the nodes of the build in its journal",
                                                      "cat build.txt >&2; rm -f hold; kill $pid; wait $pid; exit 124") +
                              "\"$PROBE\" json live >live-during.json\n"
                              "rm hold\n"
                              "wait $pid\n"
                              "echo $? >build-status.txt\n"
                              "\"$PROBE\" json live >live-after.json\n");
  const nuv_testing::Outcome done = run("/bin/bash live.sh", env());
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/build-status.txt"), "0\n")
      << nuv_testing::read_file(dir_ / "work/build.txt");
  const std::string id = only_run();
  ASSERT_FALSE(id.empty());

  const auto during = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/live-during.json"));
  ASSERT_TRUE(during.has_value()) << nuv_testing::read_file(dir_ / "work/live-during.json");
  EXPECT_EQ(number_of(*during, "schema_version"), 2);
  const auto& live = *during->find("runs")->as_array();
  ASSERT_EQ(live.size(), 1U);
  EXPECT_EQ(text_of(live[0], "run_id"), id);
  EXPECT_EQ(text_of(live[0], "href"), "lineage?live=" + id);
  EXPECT_EQ(text_of(live[0], "run_href"), "state/runs/" + id);
  EXPECT_EQ(text_of(live[0], "mode"), "build");
  EXPECT_EQ(text_of(live[0], "command"), "nuv state build");
  EXPECT_EQ(text_of(live[0], "status"), "probably_running");
  EXPECT_GT(number_of(live[0], "nodes"), 0);

  const auto after = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/live-after.json"));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->find("runs")->as_array()->empty()) << nuv_testing::read_file(dir_ / "work/live-after.json");
}

// One `nuv serve` process, read by curl: a line appended to a journal between two requests shows
// in the second, and a run id that climbs out of the journals reads nothing.
TEST_F(RunViewsProbe, TheServedRunsDocumentReadsTheJournalAgain) {
  if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "no curl";
  ASSERT_EQ(run("$NUV state build").status, 0);
  const std::string id = only_run();
  ASSERT_FALSE(id.empty());
  nuv_testing::write_file(dir_ / "work/serve.sh",
                          nuv_testing::serve_in_background("--dialect generic") +
                          "url=${url%/}\n"
                          "/usr/bin/curl -sS \"$url/api/state/runs\" >first.json\n"
                          "echo '{\"not\":\"an event\"}' >>.nuv/state.db.runs/" + id + ".jsonl\n"
                          "/usr/bin/curl -sS \"$url/api/state/runs\" >second.json\n"
                          "/usr/bin/curl -sS -o /dev/null -w '%{http_code}' "
                          "\"$url/state/runs/..%2F..%2Fx/card?node=a\" >climb.txt\n"
                          "kill -TERM $pid\n"
                          "wait $pid\n");
  const nuv_testing::Outcome served = run("/bin/bash serve.sh");
  ASSERT_EQ(served.status, 0) << served.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
  const auto first = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/first.json"));
  const auto second = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/second.json"));
  ASSERT_TRUE(first.has_value() && second.has_value()) << nuv_testing::read_file(dir_ / "work/serve-err.txt");
  EXPECT_EQ(number_of(*first->find("runs")->as_array()->front().find("stats"), "unreadable_lines"), 0);
  EXPECT_EQ(number_of(*second->find("runs")->as_array()->front().find("stats"), "unreadable_lines"), 1);
  EXPECT_EQ(nuv_testing::read_file(dir_ / "work/climb.txt"), "404");
}

}  // namespace
