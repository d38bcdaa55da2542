// `nuv serve`'s live run routes end to end: the built program on a temporary copy of the example
// project, a `nuv state build` beside it, and real HTTP clients through
// testing/serve-check/live_check.py, one scenario per test.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

class LiveE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0)
        << nuv_testing::read_file(dir_ / "err.txt");
  }

  void live_scenario(const std::string& name) {
    const std::string driver = (source_ / "testing/serve-check/live_check.py").string();
    const nuv_testing::Outcome outcome = run("/usr/bin/python3 \"" + driver + "\" " + name);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << nuv_testing::read_file(dir_ / "serve-err.txt")
                                 << nuv_testing::read_file(dir_ / "build-err.txt");
    EXPECT_EQ(outcome.out, "ok\n");
  }
};

TEST_F(LiveE2e, ABuildIsListedStreamedPolledAndResumed) { live_scenario("stream"); }

TEST_F(LiveE2e, StreamPermitsFreedByResetsAndEndedBySigterm) { live_scenario("limits"); }

TEST_F(LiveE2e, ALargeJournalIsPolledInBoundedAnswers) { live_scenario("big"); }

TEST_F(LiveE2e, BeyondLoopbackAFailedNodeComesWithoutDetails) { live_scenario("exposed"); }

}  // namespace
