// The dashboard's pages as readers with a screen reader, a phone or a laptop meet them: `nuv serve`
// on a temporary copy of the example project after a recorded build (or on a generated project of
// 300 models), driven in Debian's chromium through testing/page-check/pages_check.py: axe-core on
// every page in both schemes, the layout at 400 and 1280 px, the first view of a large graph, a
// long name on the home page.

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace {

class PagesInChromium : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node")) {
      GTEST_SKIP() << "no chromium or node in /usr/bin";
    }
    const std::filesystem::path modules = source_ / "testing/page-check/node_modules";
    if (!std::filesystem::exists(modules / "playwright-core") || !std::filesystem::exists(modules / "axe-core")) {
      GTEST_SKIP() << "playwright-core or axe-core isn't installed in testing/page-check (npm ci there)";
    }
    use_shop();
  }

  void scenario(const std::string& name) {
    const std::string driver = (source_ / "testing/page-check/pages_check.py").string();
    const nuv_testing::Outcome outcome = run("/usr/bin/python3 \"" + driver + "\" " + name);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
    EXPECT_EQ(outcome.out, "ok\n");
    // What the driver found on each page (axe-core's violations by impact), for `ctest -V`.
    std::cout << outcome.err;
  }
};

// Text meets WCAG AA contrast, names hold the visible labels, and no page logs an error.
TEST_F(PagesInChromium, EveryPagePassesAxeCoreInBothSchemes) { scenario("axe"); }

// Nothing scrolls the page sideways at 400 px; nothing of the toolbar hides under the side panel.
TEST_F(PagesInChromium, NarrowAndLaptopWidthsKeepEverythingReachable) { scenario("layout"); }

// A 300-node graph opens on drawn nodes; a 2,000-character name is cut, whole in its title.
TEST_F(PagesInChromium, ALargeGraphAndALongNameStayInView) { scenario("large"); }

// A 2,000-character name on the home page and on the page of a model reading it is cut at 1280
// and at 400 px, whole in its title, and never widens the page.
TEST_F(PagesInChromium, ALongNameIsCutOnTheHomePageAndOnAReadersPage) { scenario("long"); }

}  // namespace
