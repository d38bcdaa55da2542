/*
 * Checks the HTML of the plan page against golden files and exact fragments, building a sample
 * dashboard, taking its plan view for an action and node filter, and rendering that view. The
 * filter links, the empty plan and the nested reason chain are checked by searching the produced
 * text. The last test puts one hostile string into a plan, the dashboard's state and a live run,
 * then looks for it unescaped in the plan and home pages.
 */
#include <nuv_web/state_pages/plan_page.hpp>

#include <nuv_web/home.hpp>

#include "dashboard/sample.hpp"

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::state_pages {
namespace {

namespace db = dashboard;
namespace sample = dashboard::sample;
namespace cs = nuv_core::state;

// Passing nullopt for action or node leaves that filter unset. The view is taken at the fixed time
// sample::at(0), so the output doesn't depend on the clock.
std::string plan_page_of(const db::Dashboard& dashboard, std::optional<std::string_view> action,
                         std::optional<std::string_view> node, bool as_json) {
  return plan_html(dashboard.shell("state"), dashboard.plan_view(true, sample::at(0), action, node, {}), as_json, 4);
}

TEST(PlanPage, GoldenPages) {
  const db::Dashboard dashboard = sample::recorded_dashboard();
  nuv_testing::expect_golden("pages/plan_explanation.html", plan_page_of(dashboard, std::nullopt, "orders", false));
  // Here the last argument is true, which asks for the JSON form of the same view; the other
  // golden pages use the explanation form.
  nuv_testing::expect_golden("pages/plan_json.html", plan_page_of(dashboard, "build", std::nullopt, true));
  nuv_testing::expect_golden("pages/plan_nothing_selected.html", plan_page_of(dashboard, "reuse", "nothing", false));
  // The error text holds < > and &, so the golden page also pins how they are written out.
  nuv_testing::expect_golden("pages/plan_error.html",
                             plan_page_of(sample::dashboard(sample::recorded(std::unexpected("no <profile> & more"))),
                                          std::nullopt, std::nullopt, false));
  // Without a store the page gives a message and no side panel, hence the check that no <aside is
  // present.
  const std::string none = plan_page_of(sample::dashboard(db::NoStore{}), std::nullopt, std::nullopt, false);
  EXPECT_NE(none.find("No plan to show yet"), std::string::npos);
  EXPECT_EQ(none.find("<aside"), std::string::npos);
}

TEST(PlanPage, FilterLinksAndRows) {
  const db::Dashboard dashboard = sample::recorded_dashboard();
  const std::string build = plan_page_of(dashboard, "build", std::nullopt, false);
  // No node was asked for, yet the links carry stg_orders: the view selects a node itself. Dots
  // and underscores in ids are percent-encoded as %2E and %5F. The All link drops the action and
  // keeps the node.
  EXPECT_NE(build.find("<a href=\"?node=model%2Eshop%2Estg%5Forders\">All <span class=\"st-count\">4</span></a>"),
            std::string::npos);
  EXPECT_NE(build.find("<a aria-current=\"page\" href=\"?action=build&amp;node=model%2Eshop%2Estg%5Forders\">Build"),
            std::string::npos);
  // A row link keeps the action, changes the node and ends in the row's anchor: orders is the
  // second row, so #r1, while the selected stg_orders is r0.
  EXPECT_NE(build.find("<a class=\"st-node\" href=\"?action=build&amp;node=model%2Eshop%2Eorders#r1\">orders</a>"),
            std::string::npos);
  EXPECT_NE(build.find("<tr id=\"r0\" class=\"selected\" aria-current=\"true\" data-node=\"model.shop.stg_orders\">"),
            std::string::npos);
  // A plan that exists but has no entries differs from having no store: it is based on snapshot 7
  // and still gets its filter bar. With no action and no node to carry, the All link shrinks to
  // "?".
  cs::ExecutionPlan empty;
  empty.based_on = cs::SnapshotId{7};
  const std::string nothing =
      plan_page_of(sample::dashboard(sample::recorded(std::make_shared<const cs::ExecutionPlan>(empty))), std::nullopt,
                   std::nullopt, false);
  EXPECT_NE(nothing.find("No node has this action."), std::string::npos);
  EXPECT_NE(nothing.find("Nothing is planned."), std::string::npos);
  EXPECT_NE(nothing.find("<a aria-current=\"page\" href=\"?\">All"), std::string::npos);
  EXPECT_EQ(nothing.find("class=\"st-notice\""), std::string::npos);
}

// The fields left at their defaults come out as "build" with the st-changed class in the expected
// markup below.
db::state::ChainLine chain_line(std::uint64_t depth, std::string name) {
  db::state::ChainLine line;
  line.depth = depth;
  line.name = std::move(name);
  return line;
}

// The chain is given as a flat list of depths and must come out as balanced nested lists, even
// when the depths skip levels or don't start at 0.
TEST(ReasonChain, ClosesOnlyTheLevelsItOpened) {
  const std::string open = "<li><span class=\"mono\">";
  const std::string close = "</ul></li>";
  const auto count = [](const std::string& text, const std::string& part) {
    std::size_t found = 0;
    // The search resumes one character after each match; neither searched text can overlap itself,
    // so the count is exact.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
  };
  // {0, 2, 0} jumps down two levels at once, {2, 1} and {3} start below the top, and {0, 1, 2, 1}
  // returns by one level. Each line must still open and close one item.
  const std::vector<std::vector<std::uint64_t>> depths{{0}, {0, 1, 1, 0}, {0, 1, 2, 1}, {0, 2, 0}, {2, 1}, {3}};
  for (const auto& list : depths) {
    std::vector<db::state::ChainLine> chain;
    for (std::size_t index = 0; index < list.size(); ++index) chain.push_back(chain_line(list[index], "n" + std::to_string(index)));
    std::string out;
    reason_chain(out, chain);
    EXPECT_EQ(count(out, open), list.size());
    EXPECT_EQ(count(out, close), list.size());
    // Never more closed than opened at any point.
    long balance = 0;
    // Equal totals alone would accept a list closed before it was opened, so the balance is
    // followed through the text and the test stops at the first negative value.
    for (std::size_t at = 0; at < out.size(); ++at) {
      if (out.compare(at, 4, "<ul>") == 0) ++balance;
      if (out.compare(at, 5, "</ul>") == 0) --balance;
      ASSERT_GE(balance, 0);
    }
    EXPECT_EQ(balance, 0);
  }
  // A well-formed chain gives the nesting its depths say.
  std::string out;
  // b and c have depth 1, so both sit inside a's list, and a is closed just before d, which is
  // back at depth 0.
  reason_chain(out, {chain_line(0, "a"), chain_line(1, "b"), chain_line(1, "c"), chain_line(0, "d")});
  EXPECT_EQ(out,
            "<li><span class=\"mono\">a</span>: <span class=\"st-changed\">build</span><ul>"
            "<li><span class=\"mono\">b</span>: <span class=\"st-changed\">build</span><ul></ul></li>"
            "<li><span class=\"mono\">c</span>: <span class=\"st-changed\">build</span><ul></ul></li></ul></li>"
            "<li><span class=\"mono\">d</span>: <span class=\"st-changed\">build</span><ul></ul></li>");
}

// Texts a manifest or a planner could carry, none of which may become markup.
constexpr std::string_view k_hostile = "<script>alert(1)</script>\"'--> & \u2028\x01\x1f<img src=x onerror=alert(2)>";

// The same string goes into ids, names, reasons, evidence, warnings and run fields, since each may
// reach the page by a different route: element text, attribute, link or embedded JSON.
TEST(HostilePages, TextsStayText) {
  cs::ExecutionPlan plan;
  plan.based_on = cs::SnapshotId{7};
  auto entry = sample::entry("model.shop." + std::string(k_hostile), std::string(k_hostile), cs::PlanAction::Build,
                             {{cs::ReasonCode::CodeChanged, std::string(k_hostile)}});
  entry.kind = std::string(k_hostile);
  entry.evidence = {{"parent_decision", std::string(k_hostile), std::string(k_hostile), cs::Exactness::Exact},
                    {"source_data_version", std::string(k_hostile), std::string(k_hostile), cs::Exactness::Exact}};
  entry.changed_components = {std::string(k_hostile)};
  plan.entries.push_back(entry);
  const db::Dashboard dashboard =
      db::Dashboard(k_hostile, std::string(k_hostile))
          .with_opaque({{std::string(k_hostile), std::string(k_hostile), std::string(k_hostile)}})
          .with_state(sample::recorded(std::make_shared<const cs::ExecutionPlan>(plan))
                          .with_warnings({std::string(k_hostile)}));
  const std::vector<std::string> pages{
      plan_page_of(dashboard, std::nullopt, std::nullopt, false),
      plan_page_of(dashboard, std::nullopt, std::nullopt, true),
      home::home_page(dashboard.shell("home"), dashboard.home_at(true, sample::at(0)),
                      std::vector<live::LiveRun>{{std::string(k_hostile), std::string(k_hostile), std::string(k_hostile),
                                                  1, 0, 1, 0, std::string(k_hostile), std::string(k_hostile)}},
                      0)};
  for (const std::string& page : pages) {
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img"), std::string::npos);
    // A raw quote would end an attribute and a raw --> would end a comment, so this sequence must
    // not survive as it is.
    EXPECT_EQ(page.find("\"'-->"), std::string::npos);
    // The escaped form must be present, otherwise a page that just left the text out would pass
    // the checks above.
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // Only the page's own script element.
    std::size_t scripts = 0;
    for (std::size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) ++scripts;
    EXPECT_EQ(scripts, 1U);
  }
}

}  // namespace
}  // namespace nuv_web::state_pages
