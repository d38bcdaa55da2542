// The catalog and model pages as the routes' jobs answer them: golden pages byte for byte, then
// the pieces whose rules are easy to get wrong, and the routes through the router.

#include "catalog_pages/catalog_sample.hpp"
#include "server/server_support.hpp"

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/catalog_page/catalog_page.hpp>
#include <nuv_web/model_page/model_page.hpp>
#include <nuv_web/server/catalog_routes.hpp>
#include <nuv_web/server/router.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::server {
namespace {

namespace db = dashboard;
namespace cat = catalog;
namespace cs = nuv_core::state;
namespace sample = catalog::page_sample;

// Compares raw bytes, so an expected fragment has to be spelled as it is served: an "&" inside an
// attribute is looked for as "&amp;", and entities are not decoded first.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The search resumes one character after each hit, not after the whole match, so overlapping
// matches count too: "aa" is found twice in "aaa". An empty part would match at every position, so
// pass a real fragment.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// One request's job over the snapshot, at the sample's time.
struct Served {
  // In the initialiser list the name dashboard means the parameter, which is moved into the
  // snapshot. The member is then filled from snapshot.dashboard(), so jobs use the dashboard the
  // snapshot holds and not the moved-from argument.
  explicit Served(db::Dashboard dashboard, bool loopback = true)
      : snapshot(sample::snapshot(std::move(dashboard))), dashboard(snapshot.dashboard()), loopback(loopback) {}
  // Has to stay declared before dashboard: members are initialised in declaration order, and
  // dashboard is read from this snapshot.
  Snapshot snapshot;
  db::Dashboard dashboard;
  bool loopback;
  // The time is fixed at at(0) rather than read from a clock, so pages that print or compare times
  // can be matched byte for byte with the golden files. Keep the Served object alive while its job
  // is in use.
  [[nodiscard]] CatalogJob job() const { return CatalogJob{dashboard, snapshot, loopback, 3, db::sample::at(0)}; }
};

// Status and content type are checked once, on the page without a store; the other two pages are
// compared by body alone.
TEST(CatalogPage, GoldenPages) {
  const Served none(sample::no_store());
  const state_pages::Answer empty_store = catalog_page(none.job(), std::nullopt);
  EXPECT_EQ(empty_store.status, 200U);
  EXPECT_EQ(empty_store.content_type, "text/html; charset=utf-8");
  nuv_testing::expect_golden("pages/catalog_no_store.html", empty_store.body);

  const Served recorded(sample::recorded());
  nuv_testing::expect_golden("pages/catalog_two_facets.html",
                             catalog_page(recorded.job(), "tag=core&type=model&sort=decision&desc=1").body);
  // The search decodes to a & "b", so this golden page covers both an empty result and a search
  // text that needs escaping.
  nuv_testing::expect_golden("pages/catalog_filtered_to_nothing.html",
                             catalog_page(recorded.job(), "layer=gone&q=a+%26+%22b%22").body);
}

TEST(CatalogPage, HeaderLinksAndCells) {
  const Served recorded(sample::recorded());
  // The query says desc=true while the hidden field checked below carries desc=1: both spellings
  // are read as descending, and the page writes back the short one.
  const std::string named = catalog_page(recorded.job(), "sort=name&desc=true&type=model").body;
  // The current column links back to the default order; the others ascend with the filters kept.
  // Each link's name begins with the header it shows, then says what it sorts by.
  EXPECT_TRUE(has(named, "<th aria-sort=\"descending\"><a href=\"catalog?type=model\" class=\"on\" aria-label=\"Name: "
                         "sort by name\">Name<span class=\"arrow\" aria-hidden=\"true\">\u2193</span></a></th>"));
  EXPECT_TRUE(has(named, "<th><a href=\"catalog?type=model&amp;sort=layer\" aria-label=\"Layer*: sort by layer "
                         "(inferred)\">Layer*<span class=\"arrow\" aria-hidden=\"true\">\u2195</span></a></th>"));
  EXPECT_TRUE(has(named, "aria-label=\"Material.: sort by materialization\">Material.<span"));
  EXPECT_TRUE(has(named, "<input type=\"hidden\" name=\"desc\" value=\"1\">"));
  // Name is the default sort, so the form leaves it out even though the query named it. The page
  // links of the large catalog drop sort=name in the same way.
  EXPECT_FALSE(has(named, "<input type=\"hidden\" name=\"sort\""));
  // A search with "&" and quotes: attribute-escaped in the field, form-urlencoded in the links.
  const std::string searched = catalog_page(recorded.job(), "q=%22o%22+%26+d").body;
  // The query's q decodes to "o" & d, with each plus sign read as a space. The field and the
  // header links are both built from that decoded text, each with its own escaping.
  EXPECT_TRUE(has(searched, "name=\"q\" value=\"&quot;o&quot; &amp; d\""));
  EXPECT_TRUE(has(searched, "href=\"catalog?q=%22o%22+%26+d&amp;sort=type\""));
  // The last build cell: a run no listed snapshot recorded shows "?"; never built says so.
  const std::string all = catalog_page(recorded.job(), std::nullopt).body;
  // The cell shows the first eight characters of the run id, so run-not-listed-0001 becomes
  // "run-not-", and the title keeps the whole id.
  EXPECT_TRUE(has(all, "<span class=\"mono\" title=\"snapshot ?, run run-not-listed-0001, finished "
                       "2023-11-14T19:26:40Z\">? \u00b7 run-not-</span>"));
  EXPECT_TRUE(has(all, "<td class=\"last\"><span class=\"never\">never built</span></td>"));
  EXPECT_TRUE(has(all, "<td>python model</td>"));
  EXPECT_TRUE(has(all, "<span class=\"conf\"><span class=\"cdot opaque\"></span>opaque</span>"));
  EXPECT_TRUE(has(all, "<span class=\"conf\"><span class=\"cdot na\"></span>n/a</span>"));
  EXPECT_TRUE(has(all, "<span class=\"pill reuse\" title=\"nothing it reads changed; its relation is not checked by "
                       "this plan; checked when a run starts\">REUSE</span>"));
  EXPECT_TRUE(has(all, "<span class=\"cat-basis\"><span class=\"dot\"></span>decisions against snapshot 7</span>"));
  EXPECT_TRUE(has(all, "<ul class=\"warnings\"><li>profiles.yml names no threads</li></ul>"));
}

TEST(CatalogPage, AnEmptyProjectAndTheBasisOfItsDecisions) {
  // Uses an empty catalog over no store, so both the node list and the filters have nothing to
  // show.
  const Served empty(db::sample::dashboard(db::NoStore{}).with_catalog(cat::CatalogInput::make({})));
  const std::string page = catalog_page(empty.job(), std::nullopt).body;
  EXPECT_TRUE(has(page, "No nodes: the project's artifacts list none, or couldn't be read."));
  EXPECT_TRUE(has(page, "data-shown=\"0\">0 of 0 nodes</span>"));
  // Counts the filter groups that fall back to their empty text. The next two checks pin the
  // wording of two of the four.
  EXPECT_EQ(count(page, "<span class=\"f-empty\">"), 4U);
  EXPECT_TRUE(has(page, "<legend>Layer</legend><span class=\"f-empty\">No layers</span>"));
  EXPECT_TRUE(has(page, "<legend>Tags</legend><span class=\"f-empty\">No tags in this project</span>"));
  EXPECT_TRUE(has(page, "<span><b>Layer*</b></span><span>No layers: the project doesn't say.</span>"));

  struct Case {
    db::StoreInput store;
    bool loopback;
    std::string_view basis;
  };
  // The loop below moves the store out of each case, so it iterates by non-const reference and a
  // case can be served once. The loopback flag and the basis text are not moved and stay usable in
  // the failure message.
  std::vector<Case> cases;
  // This failure and the next are the same and differ only in the loopback flag. A loopback client
  // gets the planner's reason, escaped; any other client gets a fixed sentence that points to the
  // server log.
  cases.push_back({db::sample::recorded(std::unexpected("no <profile>")), true,
                   "<span class=\"dot none\"></span>decisions unknown: no &lt;profile&gt;</span>"});
  cases.push_back({db::sample::recorded(std::unexpected("no <profile>")), false,
                   "<span class=\"dot none\"></span>decisions unknown: the plan couldn't be made; see the server "
                   "log</span>"});
  // Having no store is a known state and not a failed plan, so the basis says every node is never
  // built instead of calling the decisions unknown.
  cases.push_back({db::NoStore{}, true, "<span class=\"dot none\"></span>no state store: every node is never built</span>"});
  for (Case& c : cases) {
    const Served served(db::sample::dashboard(std::move(c.store)).with_catalog(sample::input()), c.loopback);
    const std::string text = catalog_page(served.job(), std::nullopt).body;
    EXPECT_TRUE(has(text, std::string("<span class=\"cat-basis\">") + std::string(c.basis))) << c.basis;
  }
}

TEST(CatalogPage, ALargeCatalogIsShownAPageAtATime) {
  // 1,203 nodes: three pages of 500, 500 and 203 rows; the count and the facets cover all of them.
  std::vector<cat::CatalogNode> many;
  // The four-digit padding makes name order equal to number order. Without it m10 would sort
  // before m2, and the first rows expected below would be wrong.
  for (int index = 0; index < 1203; ++index) {
    many.push_back(sample::node(fmt::format("model.big.m{:04}", index), fmt::format("m{:04}", index), "model"));
  }
  const Served big(db::sample::dashboard(db::NoStore{}).with_catalog(cat::CatalogInput::make(std::move(many))));
  struct Case {
    std::optional<std::string_view> query;
    std::string first_row;
    std::string line;
  };
  // Page 3 ascending starts after 1000 rows, at m1000. Descending starts at m1202, so skipping
  // 1000 rows gives m0202, and the page runs down to m0000. A page past the end, such as 99, is
  // answered with the last page; 0 and text that isn't a number give the first. Links to page 1
  // carry no page parameter.
  const std::vector<Case> cases = {
      {std::nullopt, "m0000",
       "<nav class=\"cat-legend\" aria-label=\"Pages of the table\"><span>Rows 1\u2013500 of 1203, page 1 of 3</span>"
       "<a href=\"catalog?page=2\" rel=\"next\">Next page \u203a</a></nav>"},
      {"page=2", "m0500",
       "<span>Rows 501\u20131000 of 1203, page 2 of 3</span><a href=\"catalog\" rel=\"prev\">\u2039 Previous page</a>"
       "<a href=\"catalog?page=3\" rel=\"next\">Next page \u203a</a></nav>"},
      {"page=3&sort=name&desc=1", "m0202",
       "<span>Rows 1001\u20131203 of 1203, page 3 of 3</span><a href=\"catalog?desc=1&amp;page=2\" rel=\"prev\">\u2039 "
       "Previous page</a></nav>"},
      {"page=99", "m1000", "<span>Rows 1001\u20131203 of 1203, page 3 of 3</span>"},
      {"page=0", "m0000", "<span>Rows 1\u2013500 of 1203, page 1 of 3</span>"},
      {"page=two", "m0000", "<span>Rows 1\u2013500 of 1203, page 1 of 3</span>"},
  };
  for (const Case& c : cases) {
    const std::string page = catalog_page(big.job(), c.query).body;
    const std::string shown = std::string(c.query.value_or("(none)"));
    EXPECT_TRUE(has(page, "data-shown=\"1203\">1203 of 1203 nodes</span>")) << shown;
    // m1000 and m0202 are the first rows of the last page in the two sort directions, and that
    // page holds the remainder: 1203 - 1000 = 203 rows.
    EXPECT_EQ(count(page, "<tr data-node="), c.first_row == "m1000" || c.first_row == "m0202" ? 203U : 500U) << shown;
    EXPECT_TRUE(has(page, "<tr data-node=\"model.big." + c.first_row + "\">")) << shown;
    // The expected row is also the first row if its position equals that of the first row of any
    // kind. Two missing rows would compare equal as npos, so the check above, that the row exists,
    // is needed too.
    EXPECT_EQ(page.find("<tr data-node=\"model.big." + c.first_row + "\">"), page.find("<tr data-node=")) << shown;
    EXPECT_TRUE(has(page, c.line)) << shown << "\n" << page.substr(page.find("cat-legend\" aria-label"), 400);
    EXPECT_TRUE(has(page, "<span class=\"count\">1203</span>")) << shown;
  }
  // A catalog of one page has no line of pages; the API answers every row.
  EXPECT_FALSE(has(catalog_page(Served(sample::recorded()).job(), std::nullopt).body, "Pages of the table"));
  // Counts one href for each node in the JSON, which shows that the 500-row limit belongs to the
  // page and not to the API.
  EXPECT_EQ(count(catalog_answer(big.snapshot, big.dashboard, {}, true, db::sample::at(0)).body, "\"href\":"), 1203U);
  // Only plain digits are read: a sign or a decimal point gives page 1, and so does zero, while
  // leading zeros are accepted. The nine-digit number is kept and the ten-digit one falls back to
  // 1. No upper limit from the catalog is applied here; the page itself brings 99 down to 3.
  for (const auto& [text, number] : std::vector<std::pair<std::optional<std::string_view>, std::size_t>>{
           {std::nullopt, 1}, {"", 1}, {"1", 1}, {"7", 7}, {"007", 7}, {"0", 1}, {"-2", 1}, {"+2", 1}, {"2.0", 1},
           {"123456789", 123456789}, {"1234567890", 1}}) {
    EXPECT_EQ(catalog_page::page_number(text), number) << text.value_or("(none)");
  }
}

TEST(CatalogPage, RowsAreMadeOncePerPlan) {
  // The rows and counts of one plan are shared by the requests of its window; another plan (the
  // next window), another loopback flag or another dashboard makes them again.
  const db::Dashboard planned =
      db::sample::dashboard(db::sample::recorded(std::make_shared<const cs::ExecutionPlan>(db::sample::plan()))
                                .with_planner([](cs::Timestamp) -> db::PlannerResult {
                                  // The planner ignores the time it is given and returns an equal
                                  // plan on each call. A new window therefore gives a new object
                                  // with the same content, which lets the test tell remade rows
                                  // from changed ones.
                                  return std::pair{db::sample::plan(), std::vector<std::string>{}};
                                }))
          .with_catalog(sample::input());
  const Served recorded(planned);
  // The comparisons with first are between the returned handles, not the rows behind them, so
  // equality means the same object was handed out again. The time at(5) falls in the window of
  // at(0); at(60) falls in the next one.
  const auto first = recorded.snapshot.catalog_base(recorded.dashboard, true, db::sample::at(0));
  EXPECT_EQ(recorded.snapshot.catalog_base(recorded.dashboard, true, db::sample::at(5)), first);
  EXPECT_NE(recorded.snapshot.catalog_base(recorded.dashboard, false, db::sample::at(5)), first);
  const auto later = recorded.snapshot.catalog_base(recorded.dashboard, true, db::sample::at(60));
  EXPECT_NE(later, first);
  // The handle differs but the content matches, since both plans are equal: remaking the rows must
  // not change them.
  EXPECT_EQ(later->rows, first->rows);
  const db::Dashboard other = sample::no_store();
  // Time and loopback flag are those of later, so the dashboard is the only difference. Rows kept
  // for one dashboard must not answer for another.
  EXPECT_NE(recorded.snapshot.catalog_base(other, true, db::sample::at(60))->decisions, later->decisions);
  // What the shared rows give is what the view made afresh gives.
  const cat::CatalogQuery query = cat::CatalogQuery::from_pairs(cat::QueryPairs{{"tag", "core"}, {"sort", "decision"}});
  // Compares two paths to one result: filtering and sorting the shared base, and asking the
  // dashboard directly. Serving from shared rows is only correct while the two agree, so a change
  // to either path has to keep this equal.
  EXPECT_EQ(cat::catalog_of(*recorded.snapshot.catalog_base(recorded.dashboard, true, db::sample::at(0)), query),
            recorded.dashboard.catalog_at(recorded.snapshot, query, true, db::sample::at(0)));
}

TEST(ModelPage, GoldenTabsAndNotFound) {
  const Served recorded(sample::recorded());
  // Each tab has its own golden file, named after its key, so a new tab in this list needs a new
  // pages/model_ file as well.
  for (std::string_view tab : {"overview", "code", "columns", "lineage", "state", "tests"}) {
    const state_pages::Answer answer = model_page(recorded.job(), "model.shop.orders", "tab=" + std::string(tab));
    EXPECT_EQ(answer.status, 200U) << tab;
    nuv_testing::expect_golden("pages/model_" + std::string(tab) + ".html", answer.body);
  }
  nuv_testing::expect_golden("pages/model_stg_orders_columns.html",
                             model_page(recorded.job(), "model.shop.stg_orders", "tab=columns").body);
  // The id holds a tag and something already written as an entity, so the golden page pins how
  // both are shown when an unknown id is echoed back.
  const state_pages::Answer missing = model_page(recorded.job(), "model.shop.<b>&amp;", std::nullopt);
  EXPECT_EQ(missing.status, 404U);
  nuv_testing::expect_golden("pages/model_not_found.html", missing.body);
  // An absent id stands for a path segment that couldn't be read as text. The route test reaches
  // the same message with %FF. The page answers 404 with fixed words, as there is no id to echo.
  const state_pages::Answer invalid = model_page(recorded.job(), std::nullopt, std::nullopt);
  EXPECT_EQ(invalid.status, 404U);
  EXPECT_TRUE(has(invalid.body, "The project has no node <code>(not a valid node id)</code>."));
}

TEST(ModelPage, TabKeys) {
  // Keys match exactly, so "Columns" with a capital is unknown and gives the overview. The names
  // relationships and usage also give the overview, as they have no tab to open.
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> cases{
      {std::nullopt, "overview"}, {"", "overview"},         {"Columns", "overview"}, {"relationships", "overview"},
      {"usage", "overview"},      {"columns", "columns"},   {"tests", "tests"},      {"state", "state"}};
  for (const auto& [value, key] : cases) EXPECT_EQ(model_page::tab(value), key) << value.value_or("(none)");
  const Served recorded(sample::recorded());
  const std::string page = model_page(recorded.job(), "model.shop.orders", "tab=Columns").body;
  EXPECT_TRUE(has(page, "<a href=\"?tab=overview\" aria-current=\"page\" data-tab=\"overview\">Overview</a>"));
  // An unknown key must still leave exactly one tab marked current. The data-tab part of the
  // pattern keeps other aria-current marks, such as those in navigation, out of the count.
  EXPECT_EQ(count(page, "aria-current=\"page\" data-tab"), 1U);
  // A planned tab is a span without an href, so it can be seen but not followed.
  EXPECT_TRUE(has(page, "<span class=\"tab-planned\" title=\"Relationships is planned\" "
                        "data-tab=\"relationships\">Relationships<span class=\"chip\">Planned</span></span>"));
}

TEST(ModelPage, WarehouseLinksAndHeaderFacts) {
  const Served recorded(sample::recorded());
  const std::string https = model_page(recorded.job(), "model.shop.stg_orders", std::nullopt).body;
  // The address itself contains "&" and quotes, which have to be escaped or they would end the
  // href early. The link opens a new tab, and its rel values withhold both window.opener and the
  // referrer from the opened site.
  EXPECT_TRUE(has(https, "<a class=\"btn\" href=\"https://warehouse.example/explore/main/stg_orders?o=1&amp;x=&quot;2"
                         "&quot;\" target=\"_blank\" rel=\"noopener noreferrer\""));
  EXPECT_TRUE(has(https, "<span>Relation <code class=\"fg\">main.stg_orders</code> <span class=\"muted\" title="));
  EXPECT_TRUE(has(https, "<span>File <code class=\"fg\">models/staging/stg_orders.sql</code></span>"));
  // A remote server shows no file.
  const Served remote(sample::recorded(), false);
  EXPECT_FALSE(has(model_page(remote.job(), "model.shop.stg_orders", std::nullopt).body, "<span>File "));
  // http: no button, though the relation still reads "expected location".
  const std::string http = model_page(recorded.job(), "model.shop.customers", std::nullopt).body;
  // Checks for the button's attribute and for the address itself, so an http location can't slip
  // into the page in another form.
  EXPECT_FALSE(has(http, "data-relation-link"));
  EXPECT_FALSE(has(http, "http://warehouse.example"));
  EXPECT_TRUE(has(http, "<code class=\"fg\">main.customers</code> <span class=\"muted\""));
  // No link at all: the reason, capitalised, with its code.
  const std::string none = model_page(recorded.job(), "model.shop.orders", std::nullopt).body;
  EXPECT_TRUE(has(none, "<span class=\"nolink\" data-state=\"no_relation_link\">The project doesn't name its "
                        "warehouses: set <code>providers.*.settings.host</code></span>"));
  EXPECT_TRUE(has(none, "<p class=\"desc muted\">No description.</p>"));
  // Compiled code is never shown, only where it lives.
  const std::string code = model_page(recorded.job(), "model.shop.stg_orders", "tab=code").body;
  // The model's own SQL ends in a script tag inside a comment. It must come out as text, closed by
  // the page's own code element.
  EXPECT_TRUE(has(code, "-- &lt;script&gt;</code></pre>"));
  EXPECT_TRUE(has(code, "<code>target/compiled/</code> folder"));
  const std::string seed_code = model_page(recorded.job(), "seed.shop.raw_customers", "tab=code").body;
  EXPECT_TRUE(has(seed_code, "The artifacts carry no code for this node (a seed is loaded from its file)."));
  EXPECT_FALSE(has(seed_code, "aria-label=\"Compiled code\""));
}

// Pieces the view alone decides, on a hand-made view.
TEST(ModelPage, PiecesOfAHandMadeView) {
  cat::NodeDocument view;
  view.id = "model.shop.a<&>";
  view.name = "a<&>";
  view.type_label = "model";
  view.decision = {db::Decision::NeverBuilt, {}, "no run recorded yet, so it builds next run"};
  // Five parents are one more than the overview draws, and no children are added, so the view
  // covers both the shortened list and the empty one.
  for (int index = 0; index < 5; ++index) {
    view.upstream.push_back({"model.shop.p" + std::to_string(index), "p" + std::to_string(index), "catalog/p"});
  }
  view.description = "line one\nline two";
  // The run id has twelve letters, so the tests tab has to cut it to abcdefgh and keep the full id
  // in the title.
  view.checks_passed = cat::ChecksPassed{"abcdefghijkl", db::sample::at(0), false};
  cat::ColumnView column;
  column.name = "c";
  // Only the name and this flag are set on the column. The overview is expected to show neither an
  // inferred mark nor the note that explains one.
  column.upstream_inferred = true;
  view.columns = {column};
  view.links = {"lineage?node=a", "state/plan?node=a"};
  const db::Shell shell = db::sample::recorded_dashboard().shell("catalog");

  const std::string overview = model_page::model_page(shell, view, "overview", 1);
  EXPECT_TRUE(has(overview, "<span class=\"pill big never_built\" title=\"no run recorded yet, so it builds next "
                            "run\">NEVER BUILT builds next run</span>"));
  EXPECT_TRUE(has(overview, "<span class=\"next never_built\">Build (never built)</span>"));
  // The view has no children, so these four are parents: five were added, four are drawn, and the
  // fifth is counted in "+1 more".
  EXPECT_EQ(count(overview, "<span class=\"mini-node\">"), 4U);
  EXPECT_TRUE(has(overview, "<span class=\"muted\">+1 more</span>"));
  EXPECT_TRUE(has(overview, "<span class=\"muted mini-none\">no children</span>"));
  EXPECT_TRUE(has(overview, "<h1 class=\"mono\" title=\"model.shop.a&lt;&amp;&gt;\">a&lt;&amp;&gt;</h1>"));
  EXPECT_TRUE(has(overview, "<p class=\"desc\">line one\nline two</p>"));
  EXPECT_FALSE(has(overview, "<span class=\"inferred\""));
  EXPECT_FALSE(has(overview, "marked inferred wasn't parsed"));

  const std::string tests = model_page::model_page(shell, view, "tests", 1);
  EXPECT_TRUE(has(tests, "passed together in run <span class=\"mono\" title=\"abcdefghijkl\">abcdefgh</span>"));
  EXPECT_TRUE(has(tests, "</p><p class=\"muted\">No tests on this node.</p>"));

  // The same view is reused with a new decision, so the checks from here on see a build with one
  // reason. Checks that rely on the never-built decision have to come before this line.
  view.decision = {db::Decision::Build, {{nuv_core::state::ReasonCode::CodeChanged, "code changed", "its sql changed"}},
                   "sql changed since run abcdefgh"};
  const std::string state = model_page::model_page(shell, view, "state", 1);
  EXPECT_TRUE(has(state, "<li><code title=\"code_changed\">code changed</code> its sql changed</li>"));
  EXPECT_TRUE(has(state, "No plan: nothing is recorded to compare with."));
  EXPECT_TRUE(has(model_page::model_page(shell, view, "overview", 1), "NEVER BUILT") == false);
  // With a reason present the pill adds its short label after the dot; the longer detail, "its sql
  // changed", is listed on the state tab.
  EXPECT_TRUE(has(model_page::model_page(shell, view, "overview", 1), "BUILD next run \u00b7 code changed</span>"));
}

// The base path is applied before the options are used, because the state and the router both
// receive them and must agree on it. The result of with_base_path is dereferenced directly, so
// base has to be a path it accepts; an empty base keeps the loopback options as they are.
std::shared_ptr<const Router> catalog_router(db::Dashboard dashboard, const std::string& base = "") {
  ServeOptions options = server_support::loopback_options();
  if (!base.empty()) options = *options.with_base_path(base);
  return router_with_state(new_state(sample::snapshot(std::move(dashboard)), options), options);
}

TEST(CatalogRoutes, AnswersThroughTheRouter) {
  const auto router = catalog_router(sample::recorded(), "/nuv");
  struct Case {
    std::string target;
    unsigned status;
    std::string content_type;
    std::string body_part;
  };
  // Unknown parameters are ignored, an empty second type doesn't clear seed, and of two tab values
  // the first counts. %2E is decoded to a dot before the lookup. The API search is trimmed but
  // keeps its case. Bytes that aren't UTF-8 get the same 404 as an unknown node, as HTML from the
  // page and as JSON from the API.
  const std::vector<Case> cases{
      {"/nuv/catalog?type=seed&unknown=1&type=", 200, "text/html; charset=utf-8", "data-shown=\"1\">1 of 5 nodes"},
      {"/nuv/catalog/model.shop.orders?tab=tests&tab=code", 200, "text/html; charset=utf-8", "<h2>Tests <span"},
      {"/nuv/catalog/model%2Eshop%2Eorders", 200, "text/html; charset=utf-8", "<h1 class=\"mono\""},
      {"/nuv/catalog/model.shop.nope", 404, "text/html; charset=utf-8", "<code>model.shop.nope</code>"},
      {"/nuv/catalog/%FF", 404, "text/html; charset=utf-8", "<code>(not a valid node id)</code>"},
      {"/nuv/api/catalog?q=%20ORDERS%20", 200, "application/json", "\"search\":\"ORDERS\""},
      {"/nuv/api/catalog/model.shop.orders", 200, "application/json", "\"id\":\"model.shop.orders\""},
      {"/nuv/api/catalog/model.shop.nope", 404, "application/json", "{\"error\":\"no such node\"}"},
      {"/nuv/api/catalog/%FF", 404, "application/json", "{\"error\":\"no such node\"}"},
  };
  for (const Case& c : cases) {
    const Response response = router->answer(server_support::get(c.target));
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.header("Content-Type").value_or(""), c.content_type) << c.target;
    EXPECT_TRUE(has(response.body, c.body_part)) << c.target << "\n" << response.body.substr(0, 300);
  }
  // A trailing slash is redirected to the address without it, and the Location keeps the base
  // path, without which the client would leave /nuv.
  const Response redirect = router->answer(server_support::get("/nuv/catalog/"));
  EXPECT_EQ(redirect.status, 308U);
  EXPECT_EQ(redirect.header("Location").value_or(""), "/nuv/catalog");
  // The state routes still refuse an id that isn't UTF-8.
  EXPECT_EQ(router->answer(server_support::get("/nuv/state/runs/%FF")).status, 400U);
}

}  // namespace
}  // namespace nuv_web::server
