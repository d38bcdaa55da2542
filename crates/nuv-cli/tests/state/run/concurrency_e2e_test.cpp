// What the building state commands do when they are interrupted, and when two of them run at once
// on one project: the built program on a temporary copy of the example project with the stand-in
// dbt, whose build step is slowed down by a wrapper so that it can be caught running.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace concurrency_e2e {

namespace fs = std::filesystem;
using nuv_testing::Outcome;

class StateRunConcurrencyE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    // dbt, with each node of a build step taking `SLOW_BUILD` seconds; `building` marks its start.
    nuv_testing::write_file(dir_ / "work/slow-dbt",
                            "#!/bin/sh\n"
                            "if [ \"$1\" = build ]; then touch \"$MARKS/building.$$\"; "
                            "export STANDIN_DBT_SLEEP=\"${SLOW_BUILD:-30}\"; fi\n"
                            "exec dbt \"$@\"\n");
    fs::permissions(dir_ / "work/slow-dbt", fs::perms::owner_all);
    fs::create_directories(dir_ / "marks");
  }

  std::string env() const { return "MARKS='" + (dir_ / "marks").string() + "'"; }

  // A script line that waits (up to 30 s) until `count` build steps have started.
  static std::string await_builds(int count) {
    return "for i in $(seq 300); do [ $(ls \"$MARKS\" | wc -l) -ge " + std::to_string(count) +
           " ] && break; sleep 0.1; done; ";
  }
};

TEST_F(StateRunConcurrencyE2e, AnInterruptEndsDbtRecordsNothingAndTheNextBuildIsRight) {
  struct Case {
    std::string signal;
    int status;              // of nuv
    bool says_interrupted;   // nuv lived to say so
    bool twice = false;      // a second signal while stopping
  };
  const Case cases[] = {{"INT", 130, true},  {"TERM", 143, true},       {"HUP", 129, true},
                        {"KILL", 137, false}, {"INT", 130, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    fs::remove_all(dir_ / "marks");
    fs::create_directories(dir_ / "marks");
    fs::remove_all(dir_ / "work/.nuv");
    // Job control keeps the background job's SIGINT from being ignored, as in a terminal.
    const Outcome outcome = run(
        "set -m; $NUV state build --dbt \"$PWD/slow-dbt\" --dbt-output capture >nuv.out 2>nuv.err & nuv=$!; " +
            await_builds(1) +
            "sleep 0.5; dbt=$(pgrep -P $nuv | head -1); kill -" + c.signal +
            " $nuv; " + (c.twice ? "sleep 0.05; kill -" + c.signal + " $nuv; " : std::string()) +
            "wait $nuv; echo \"status $?\"; sleep 2; "
            "if [ -n \"$dbt\" ] && ps -o stat= -p $dbt | grep -qv Z; then echo \"dbt $dbt is still running\"; "
            "else echo \"dbt is gone\"; fi; [ -n \"$dbt\" ] && echo \"dbt was running\"; cat nuv.err",
        env());
    EXPECT_NE(outcome.out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("dbt was running\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("dbt is gone\n"), std::string::npos) << outcome.out;
    if (c.says_interrupted) {
      const std::string line = "error[NUV-E0404]: interrupted by SIG" + c.signal +
                               ": dbt was stopped and nothing was recorded\n";
      EXPECT_NE(outcome.out.find(line), std::string::npos) << outcome.out;
      // The run's journal ends with the run, so that no reader takes it for one still going.
      const Outcome journal = run("tail -n 1 .nuv/state.db.runs/*.jsonl");
      EXPECT_NE(journal.out.find(R"("kind":"run_finished","outcome":"unknown")"), std::string::npos)
          << journal.out;
    }
    // Nothing was recorded, so the next build builds everything and records it.
    const Outcome next = run("$NUV --json state build --dbt-output capture");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find(R"("outcome": "succeeded")"), std::string::npos) << next.out;
    EXPECT_NE(next.out.find(R"("build": 8,)"), std::string::npos) << next.out;
  }
}

}  // namespace concurrency_e2e
