// The lineage page's live-run view as a new user meets it: `nuv serve` on a temporary copy of the
// example project, real runs beside it, and the page driven in Debian's chromium through
// testing/page-check/live_view_check.py, one scenario per test.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

class LiveViewE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node")) {
      GTEST_SKIP() << "no chromium or node in /usr/bin";
    }
    if (!std::filesystem::exists(source_ / "testing/page-check/node_modules/playwright-core")) {
      GTEST_SKIP() << "playwright-core isn't installed in testing/page-check";
    }
    use_shop();
  }

  void scenario(const std::string& name) {
    const std::string driver = (source_ / "testing/page-check/live_view_check.py").string();
    const nuv_testing::Outcome outcome = run("/usr/bin/python3 \"" + driver + "\" " + name);
    if (outcome.status == 77) GTEST_SKIP() << outcome.out;
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << nuv_testing::read_file(dir_ / "work/serve-err.txt")
                                 << nuv_testing::read_file(dir_ / "work/build-err.txt");
    EXPECT_EQ(outcome.out, "ok\n");
  }
};

TEST_F(LiveViewE2e, ARecordedBuildReplaysToWhatItsJournalSays) { scenario("replay"); }

TEST_F(LiveViewE2e, ASlowBuildIsFollowedLiveOverTheStreamAndByPolling) { scenario("live"); }

TEST_F(LiveViewE2e, ATestRunsNodesReadTested) { scenario("test"); }

TEST_F(LiveViewE2e, NothingRunningLeavesTheLiveOptionDisabled) { scenario("idle"); }

TEST_F(LiveViewE2e, AHostileJournalAddsNoElementOrDialog) { scenario("hostile"); }

// Running, failed, built and kept boxes take their status colours over the explorer's own, in the
// light and the dark scheme, read from the computed style; an opaque snapshot is tagged "snapshot".
TEST_F(LiveViewE2e, StatusColoursWinOverThePlainBoxInBothSchemes) { scenario("colours"); }

}  // namespace
