// `nuv serve` end to end: the built program on a temporary copy of the example project built by
// the stand-in dbt, driven by real HTTP clients (curl, Python's http.client and raw sockets)
// through testing/serve-check/serve_check.py, one scenario per test.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

class ServeE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    if (run("command -v curl", "", false).status != 0) GTEST_SKIP() << "curl is not installed";
    use_shop();
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0)
        << nuv_testing::read_file(dir_ / "err.txt");
  }

  // Runs one scenario of the driver; it prints "ok" when every check held.
  void scenario(const std::string& name) {
    const std::string driver = (source_ / "testing/serve-check/serve_check.py").string();
    const nuv_testing::Outcome outcome = run("/usr/bin/python3 \"" + driver + "\" " + name);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << nuv_testing::read_file(dir_ / "serve-err.txt");
    EXPECT_EQ(outcome.out, "ok\n");
  }
};

TEST_F(ServeE2e, ReportsWhereItListensInJsonAndPlain) { scenario("report"); }

TEST_F(ServeE2e, EveryAnswerCarriesTheSecurityHeadersAndTheHostCheckRefuses) { scenario("headers"); }

TEST_F(ServeE2e, NodeImpactAndSearchAnswers) { scenario("api"); }

TEST_F(ServeE2e, TheLineagePageAndItsOverlayBeforeAndAfterTheFirstBuild) { scenario("lineage"); }

TEST_F(ServeE2e, BasePathHostAndPortOptions) { scenario("options"); }

TEST_F(ServeE2e, ReloadsOnceAfterChangesSettleAndKeepsTheLastGoodLineage) { scenario("reload"); }

TEST_F(ServeE2e, ParallelStalledAndResettingClientsAndTheGracefulStop) { scenario("load"); }

TEST_F(ServeE2e, AGraphOfManyMegabytesIsOneDocumentPlainOrGzipForEveryClient) { scenario("graph"); }

}  // namespace
