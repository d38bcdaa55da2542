// The lineage explorer as a reader meets it, in Debian's chromium through the pinned
// playwright-core: the offline page `nuv lineage view` writes, the static site opened from the
// file system, and the page `nuv serve` answers on 127.0.0.1, on a temp copy of the example shop
// built by the stand-in dbt. testing/page-check/lineage.mjs drives the page and reports.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nuv_core::json::Value;

class ExplorerInChromium : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    checker_ = source_ / "testing/page-check/lineage.mjs";
    if (!std::filesystem::exists("/usr/bin/chromium") || !std::filesystem::exists("/usr/bin/node") ||
        !std::filesystem::exists(source_ / "testing/page-check/node_modules/playwright-core")) {
      GTEST_SKIP() << "chromium, node or the pinned playwright-core is not installed";
    }
    use_shop();
    // A recorded build, then the catalog: with both, the models' column lineage can be read.
    const nuv_testing::Outcome built = run("$NUV state build && dbt docs generate --quiet");
    ASSERT_EQ(built.status, 0) << built.out << built.err;
  }

  // Runs the checker with `words` (shell words, no single quotes) and parses its report.
  Value check(const std::string& words) {
    nuv_testing::write_file(dir_ / "work/check.sh", "/usr/bin/node \"$CHECKER\" --chromium /usr/bin/chromium " + words + "\n");
    return report_of(run("/bin/bash check.sh", "CHECKER='" + checker_.string() + "'", false));
  }

  // The same against `nuv serve` on a free port, with {url} in `words` standing for its address.
  Value check_served(const std::string& words) {
    nuv_testing::write_file(dir_ / "work/check.sh",
                            nuv_testing::serve_in_background("--dialect generic") +
                            "/usr/bin/node \"$CHECKER\" --chromium /usr/bin/chromium --url \"${url}lineage\" " + words + "\n"
                            "status=$?\n"
                            "kill -TERM $pid\n"
                            "wait $pid\n"
                            "exit $status\n");
    return report_of(run("/bin/bash check.sh", "CHECKER='" + checker_.string() + "'", false));
  }

  Value report_of(const nuv_testing::Outcome& checked) {
    EXPECT_EQ(checked.status, 0) << checked.err << nuv_testing::read_file(dir_ / "work/serve-err.txt");
    auto parsed = nuv_core::json::parse(checked.out);
    EXPECT_TRUE(parsed.has_value()) << checked.out << checked.err;
    last_ = checked.out;
    return parsed ? std::move(*parsed) : Value();
  }

  std::filesystem::path checker_;
  std::string last_;
};

std::string explorer_text(const Value* value, std::string_view key) {
  const Value* found = value == nullptr ? nullptr : value->find(key);
  return found != nullptr && found->as_string() ? std::string(*found->as_string()) : std::string("<none>");
}

std::int64_t explorer_number(const Value* value, std::string_view key) {
  const Value* found = value == nullptr ? nullptr : value->find(key);
  return found != nullptr && found->as_int() ? *found->as_int() : -1;
}

bool explorer_flag(const Value* value, std::string_view key) {
  const Value* found = value == nullptr ? nullptr : value->find(key);
  return found != nullptr && found->as_bool() == std::optional<bool>(true);
}

std::size_t explorer_size(const Value* value, std::string_view key) {
  const Value* found = value == nullptr ? nullptr : value->find(key);
  return found != nullptr && found->as_array() ? found->as_array()->size() : 999;
}

std::string explorer_list(const Value* value, std::string_view key) {
  const Value* found = value == nullptr ? nullptr : value->find(key);
  if (found == nullptr || !found->as_array()) return "<none>";
  std::string joined;
  for (const Value& item : *found->as_array()) joined += (item.as_string() ? std::string(*item.as_string()) : "?") + "\n";
  return joined;
}

// What every page must show: nothing fetched off its own server, no error, no dialog, every node
// drawn once, and the keys and search working.
void expect_sound_page(const Value& report, const std::string& raw) {
  EXPECT_EQ(explorer_size(&report, "offsite"), 0U) << raw;
  EXPECT_EQ(explorer_size(&report, "errors"), 0U) << raw;
  EXPECT_EQ(explorer_size(&report, "dialogs"), 0U) << raw;
  EXPECT_EQ(explorer_number(&report, "nodes"), 11) << raw;
  EXPECT_EQ(explorer_number(&report, "total"), 11) << raw;
  EXPECT_EQ(explorer_text(&report, "slash"), "lin-search") << raw;
  const Value* search = report.find("search");
  EXPECT_EQ(explorer_text(search, "active"), "stg_orders.status") << raw;
  EXPECT_EQ(explorer_text(search, "selected"), "stg_orders.status") << raw;
  EXPECT_TRUE(explorer_flag(search, "centred")) << raw;
  EXPECT_TRUE(explorer_flag(&report, "escape")) << raw;
  const Value* tab = report.find("tab");
  EXPECT_TRUE(explorer_flag(tab, "reached")) << raw;
  EXPECT_NE(explorer_text(tab, "selected"), "<none>") << raw;
  EXPECT_TRUE(explorer_flag(tab, "kept")) << raw;
  const Value* link = report.find("link");
  EXPECT_EQ(explorer_text(link, "row"), "stg_orders.order_id, column") << raw;
  EXPECT_GE(explorer_number(link, "up"), 1) << raw;
  EXPECT_GE(explorer_number(link, "down"), 1) << raw;
  EXPECT_GE(explorer_number(link, "dimmed"), 1) << raw;
  EXPECT_GE(explorer_number(link, "edgesDimmed"), 1) << raw;
  EXPECT_TRUE(explorer_flag(link, "redrawn")) << raw;
  const Value* elements = report.find("elements");
  for (std::string_view tag : {"img", "iframe", "dialog", "object", "embed"}) {
    EXPECT_EQ(explorer_number(elements, tag), 0) << tag << raw;
  }
}

TEST_F(ExplorerInChromium, OfflinePageAndSite) {
  ASSERT_EQ(run("$NUV lineage view --dialect generic").status, 0);
  const Value page = check("--page lineage.html --node stg_orders --column order_id --search \"stg ord\"");
  expect_sound_page(page, last_);
  EXPECT_EQ(explorer_text(page.find("link"), "address"), "#node=model.shop.stg_orders&column=order_id") << last_;
  EXPECT_EQ(explorer_number(page.find("elements"), "script"), 3) << last_;

  ASSERT_EQ(run("$NUV lineage view --dialect generic --site site").status, 0);
  const Value site = check("--page site/index.html");
  EXPECT_EQ(explorer_size(&site, "offsite"), 0U) << last_;
  EXPECT_EQ(explorer_text(&site, "failed").rfind("Could not load the lineage graph: ", 0), 0U) << last_;
  EXPECT_EQ(explorer_number(&site, "nodes"), 0) << last_;
}

TEST_F(ExplorerInChromium, ServedPageWithImpact) {
  const Value page = check_served("--node stg_orders --column order_id --search \"stg ord\" --impact stg_orders");
  expect_sound_page(page, last_);
  EXPECT_EQ(explorer_text(page.find("link"), "address"), "?node=model.shop.stg_orders&column=order_id") << last_;
  const Value* impact = page.find("impact");
  ASSERT_NE(impact, nullptr) << last_;
  EXPECT_GE(explorer_size(impact, "api"), 1U) << last_;
  EXPECT_EQ(explorer_list(impact, "listed"), explorer_list(impact, "api")) << last_;
  EXPECT_EQ(explorer_text(impact, "summary").find(std::to_string(explorer_size(impact, "api")) + " model(s) must run · "), 0U)
      << last_;
}

TEST_F(ExplorerInChromium, HostileCatalogColumnNamesStayText) {
  // The snapshot's SQL can't be analysed, so its columns are the catalog's.
  nuv_testing::write_file(dir_ / "work/hostile.py",
                          "import json\n"
                          "catalog = json.load(open('target/catalog.json'))\n"
                          "columns = catalog['nodes']['snapshot.shop.customers_snapshot']['columns']\n"
                          "for i, name in enumerate(['</script><img src=x onerror=alert(1)>', '\"quoted\" --> <!--',\n"
                          "                          '<svg onload=alert(2)>\\u0007']):\n"
                          "    columns[name] = {'name': name, 'type': 'TEXT', 'index': 100 + i, 'comment': None}\n"
                          "json.dump(catalog, open('target/catalog.json', 'w'))\n");
  ASSERT_EQ(run("/usr/bin/python3 hostile.py", "", false).status, 0);
  ASSERT_EQ(run("$NUV lineage view --dialect generic").status, 0);
  for (const bool served : {false, true}) {
    const Value report =
        served ? check_served("--node customers_snapshot --column \"<svg onload=alert(2)>\" --search \"quoted\"")
               : check("--page lineage.html --node customers_snapshot --column \"</script><img src=x onerror=alert(1)>\" "
                       "--search \"onerror\"");
    EXPECT_EQ(explorer_size(&report, "offsite"), 0U) << last_;
    EXPECT_EQ(explorer_size(&report, "errors"), 0U) << last_;
    EXPECT_EQ(explorer_size(&report, "dialogs"), 0U) << last_;
    EXPECT_EQ(explorer_number(&report, "nodes"), 11) << last_;
    EXPECT_GE(explorer_size(report.find("search"), "offered"), 1U) << last_;
    const Value* elements = report.find("elements");
    for (std::string_view tag : {"img", "iframe", "dialog", "object", "embed"}) {
      EXPECT_EQ(explorer_number(elements, tag), 0) << tag << last_;
    }
  }
}

// One picture of testing/page-check/explorer_view.mjs's report.
struct Picture {
  std::int64_t whole = -1;
  std::int64_t columns = -1;
  std::int64_t starts = 0;
  bool sel_whole = false;
  std::string transform;
  std::string stats;
};

Picture picture_of(const Value* page, std::string_view moment) {
  const Value* seen = page == nullptr ? nullptr : page->find(moment);
  Picture picture;
  picture.whole = explorer_number(seen, "whole");
  picture.columns = explorer_number(seen, "columns");
  const Value* kinds = seen == nullptr ? nullptr : seen->find("kinds");
  for (std::string_view kind : {"source", "seed"}) picture.starts += std::max<std::int64_t>(0, explorer_number(kinds, kind));
  picture.sel_whole = explorer_flag(seen, "selWhole");
  picture.transform = explorer_text(seen, "transform");
  picture.stats = explorer_text(seen, "stats");
  return picture;
}

// Large graphs open on readable nodes that fill the canvas beside the side panel, from where the
// graph starts, and Fit brings that view back after the reader zoomed far out; with a node
// selected Fit shows the densest part around it. A graph small enough to read whole opens whole,
// and Fit shows it whole again. Generated projects of 16 nodes and of 300, 1,000 and 5,000 models
// with 50 sources (every source in the first column, which the layered layout centres on the
// tallest column's middle), the real package project of the fixtures (its column view: boxes
// list their columns) and the served page of 1,000 models, at 1400 x 900.
TEST_F(ExplorerInChromium, LargeGraphsOpenOnReadableNodesAndFitShowsThem) {
  const std::string generator = (source_ / "bench/gen_manifest.py").string();
  const char* fixtures = std::getenv("NUV_FIXTURES");
  const std::filesystem::path hubspot =
      fixtures == nullptr ? std::filesystem::path() : std::filesystem::path(fixtures) / "hubspot-fivetran/v12-dbt1.11.11";
  const bool with_hubspot = !hubspot.empty() && std::filesystem::exists(hubspot / "manifest.json");
  // The commands' reports go to views.txt: standard output is the checker's report alone.
  std::string script = "set -e\nexec 3>&1 >views.txt\n";
  std::string pages;
  // 12 models with one column each and 4 sources: 16 boxes, read whole above 0.85.
  for (const auto& [name, options] : {std::pair<std::string, std::string>{"small", "--models 12 --sources 4 --columns 1"},
                                      {"big300", "--models 300 --sources 50"},
                                      {"big1000", "--models 1000 --sources 50"},
                                      {"big5000", "--models 5000 --sources 50"}}) {
    script += "mkdir -p " + name + "/target\n/usr/bin/python3 \"" + generator + "\" " + name + "/target/manifest.json " + options +
              "\n$NUV lineage view --dialect generic --target-dir " + name + "/target --output-file " + name + ".html\n";
    pages += " --page " + name + ".html";
  }
  if (with_hubspot) {
    script += "$NUV lineage view --target-dir \"" + hubspot.string() + "\" --output-file hubspot.html\n";
    pages += " --page hubspot.html";
  }
  script += "set +e\n" + nuv_testing::serve_in_background("--dialect generic --target-dir big1000/target") +
            "/usr/bin/node \"$VIEW\" --chromium /usr/bin/chromium " + pages + " --url \"${url}lineage\" >&3\n"
            "status=$?\n"
            "kill -TERM $pid\n"
            "wait $pid\n"
            "exit $status\n";
  nuv_testing::write_file(dir_ / "work/view.sh", script);
  const std::string view = (source_ / "testing/page-check/explorer_view.mjs").string();
  const Value report = report_of(run("/bin/bash view.sh", "VIEW='" + view + "'", false));
  EXPECT_EQ(explorer_size(&report, "errors"), 0U) << last_;
  const Value* pages_seen = report.find("pages");
  ASSERT_NE(pages_seen, nullptr) << last_;

  // The small graph is read whole, before and after Fit, and the stats line adds nothing.
  const Value* small = pages_seen->find("small.html");
  for (std::string_view moment : {"load", "fit", "fitPicked"}) {
    const Picture seen = picture_of(small, moment);
    EXPECT_EQ(seen.whole, 16) << moment << last_;
    EXPECT_EQ(seen.stats, "16 of 16 nodes · 28 column edges") << moment << last_;
  }
  EXPECT_EQ(picture_of(small, "away").whole, 0) << last_;

  // At zoom 0.85 a model-view box and its gaps take 143 x 73 px, so the visible canvas holds 7
  // columns of 10 offline (1040 x 787 beside the panel) and 5 of 10 served (816 x 745 beside the
  // menu and the panel); half as many boxes is a sound floor, in all the columns but one or two.
  // The column view's boxes are up to hundreds of pixels tall: fewer of them, in four columns.
  struct Bound {
    std::string page;
    std::int64_t whole;
    std::int64_t columns;
  };
  std::vector<Bound> bounds = {
      {"big300.html", 35, 5}, {"big1000.html", 35, 5}, {"big5000.html", 35, 5}, {"/lineage", 25, 4}};
  if (with_hubspot) bounds.push_back({"hubspot.html", 10, 4});
  for (const Bound& bound : bounds) {
    const Value* seen = pages_seen->find(bound.page);
    ASSERT_NE(seen, nullptr) << bound.page << last_;
    const Picture load = picture_of(seen, "load");
    const Picture away = picture_of(seen, "away");
    const Picture fit = picture_of(seen, "fit");
    const Picture fit_picked = picture_of(seen, "fitPicked");
    EXPECT_GE(load.whole, bound.whole) << bound.page << last_;
    EXPECT_GE(load.columns, bound.columns) << bound.page << last_;
    EXPECT_GE(load.starts, 1) << bound.page << ": the first view holds a node of where the graph starts" << last_;
    EXPECT_NE(load.stats.find(" around the start, too many to read whole"), std::string::npos) << bound.page << last_;
    EXPECT_EQ(away.whole, 0) << bound.page << last_;
    EXPECT_GE(fit.whole, bound.whole) << bound.page << last_;
    EXPECT_EQ(fit.transform, load.transform) << bound.page << ": Fit shows the first view again" << last_;
    EXPECT_TRUE(picture_of(seen, "picked").sel_whole) << bound.page << last_;
    EXPECT_TRUE(fit_picked.sel_whole) << bound.page << last_;
    EXPECT_GE(fit_picked.whole, bound.whole) << bound.page << last_;
    EXPECT_GE(fit_picked.columns, bound.columns) << bound.page << last_;
    EXPECT_NE(fit_picked.stats.find(" around the selection, too many to read whole"), std::string::npos) << bound.page << last_;
  }
}

}  // namespace
