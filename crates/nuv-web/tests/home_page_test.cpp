/*
 * Renders the home page and checks its HTML, whole pages against golden files and then small
 * fragments of markup. The first test takes its views from dashboards built by the sample helpers,
 * while the second fills a view by hand, so that bar widths and counts can be worked out from the
 * numbers in it.
 */
#include <nuv_web/home.hpp>

#include "dashboard/sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::home {
namespace {

namespace db = dashboard;
namespace sample = dashboard::sample;

TEST(HomePage, RecordedAndEmptyStates) {
  const db::Dashboard dashboard = sample::recorded_dashboard();
  // The first run has no third field and the second has one, so the golden page covers a live run
  // with and without it.
  const std::vector<live::LiveRun> live{{"1234567890abcdef", "its journal was written 3 s ago", std::nullopt, 12, 5, 2, 0,
                                         "lineage?live=1234567890abcdef", "state/runs/1234567890abcdef"},
                                        {"fedcba", "inferred", "nuv state build -s orders", 3, 1, 1, 1, "l", "r"}};
  nuv_testing::expect_golden("pages/home_recorded.html",
                             home_page(dashboard.shell("home"), dashboard.home_at(true, sample::at(0)), live, 3));
  const db::Dashboard none = sample::dashboard(db::NoStore{db::StoreLine{".nuv/state.db", "/w/.nuv/state.db"}});
  const std::string empty = home_page(none.shell("home"), none.home_at(true, sample::at(0)), {}, 0);
  nuv_testing::expect_golden("pages/home_no_store.html", empty);
  // With no live runs the slot is still written, empty.
  EXPECT_NE(empty.find("<div id=\"nuv-live\" class=\"live-slot\" aria-live=\"polite\"></div>"), std::string::npos);
  EXPECT_EQ(empty.find("Recent runs"), std::string::npos);
  EXPECT_NE(empty.find("<div class=\"title-row\"><h1>Project health</h1></div>"), std::string::npos);
  EXPECT_NE(empty.find("<span class=\"value missing\">\u2013</span>"), std::string::npos);
  EXPECT_NE(empty.find("Nothing to compare with until a first run is recorded."), std::string::npos);
}

TEST(HomePage, BarsCoverageAndPlanLine) {
  db::HomeView view;
  view.state = db::StoreState::Recorded;
  db::RecentRun run;
  run.run_id = "r";
  run.short_run_id = "r";
  // 3 built and 1 kept make 4, so the bar splits into 75% and 25%. The copy with 0 and 0 has no
  // total to divide by: both widths must come out as 0%, and its text leaves out the kept part.
  run.built = 3;
  run.kept = 1;
  db::RecentRun none = run;
  none.built = 0;
  none.kept = 0;
  view.runs = {run, none};
  // 1 of 3 gives a width of 33%. The second row has no count and a total of 0, so its label is
  // shown in brackets in place of the count and the width is 0%.
  view.coverage = {{"tests", "Models with tests", "tested", 1, 3}, {"descriptions", "D", "described", std::nullopt, 0}};
  db::PlanSummary plan;
  plan.build = 1;
  plan.builds_for = {{nuv_core::state::ReasonCode::CodeChanged, "code changed", 1}};
  view.plan = plan;
  const std::string page = home_page(db::Dashboard("p", "e").shell("home"), view, {}, 0);
  EXPECT_NE(page.find("style=\"width:75%\"></span><span class=\"r\" style=\"width:25%\"></span></span>3 built \u00b7 1 "
                      "kept"),
            std::string::npos);
  EXPECT_NE(page.find("style=\"width:0%\"></span><span class=\"r\" style=\"width:0%\"></span></span>0 built</span>"),
            std::string::npos);
  EXPECT_NE(page.find("<span>1 / 3</span></span><span class=\"track\"><span style=\"width:33%\">"), std::string::npos);
  EXPECT_NE(page.find("<span>[described] / 0</span></span><span class=\"track\"><span style=\"width:0%\">"),
            std::string::npos);
  EXPECT_NE(page.find("The plan builds 1 node (<code>nuv state plan</code>): 1 code changed</p>"), std::string::npos);
  EXPECT_EQ(page.find("class=\"all-clear\""), std::string::npos);
}

}  // namespace
}  // namespace nuv_web::home
