/*
 * Drives the lineage page and its overlay, both through a router under the base path /nuv and on a
 * Snapshot directly. The page tests cut the JSON script elements out of the returned HTML to see
 * what was embedded and what was left to a later fetch. The overlay tests compare pointers as well
 * as text: an equal pointer means the snapshot handed out the overlay it already had, equal text
 * under another pointer means it made the same one again. The plans come from the sample
 * dashboard.
 */
#include "server/server_support.hpp"

#include "dashboard/sample.hpp"

#include <nuv_web/lineage/overlay.hpp>
#include <nuv_web/lineage/routes.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_web::server {
namespace {

// base has to be one that with_base_path accepts, since the result is dereferenced at once. The
// same options go to the state and to the router, so both work with one base path.
std::shared_ptr<const Router> lineage_router(const std::string& base) {
  ServeOptions options = *server_support::loopback_options().with_base_path(base);
  Snapshot snapshot = server_support::small_snapshot().with_dashboard(dashboard::sample::recorded_dashboard());
  return router_with_state(new_state(std::move(snapshot), options), options);
}

// Returns the text between the opening tag and the next "</script>", so the page has to contain
// the element.
std::string selected_block(const std::string& page) {
  constexpr std::string_view open = "<script type=\"application/json\" id=\"nuv-selected\">";
  const std::size_t at = page.find(open) + open.size();
  return page.substr(at, page.find("</script>", at) - at);
}

TEST(LineageRoutes, PageAndOverlay) {
  const auto router = lineage_router("/nuv");
  const Response page = router->answer(server_support::get("/nuv/lineage"));
  EXPECT_EQ(page.status, 200U);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // Without a node parameter the block is JSON null, which keeps "nothing chosen" apart from the
  // empty string that "?node=" gives below.
  EXPECT_EQ(selected_block(page.body), "null");
  // The node is embedded as given, its "<" escaped; the scripts' own keys change nothing.
  const Response chosen = router->answer(server_support::get("/nuv/lineage?node=%3C%2Fscript%3Eorders&live=r1&t=9"));
  EXPECT_EQ(chosen.status, 200U);
  // The parameter decodes to "</script>orders". With a raw "<" the element would end inside the
  // string, and selected_block would return just the opening quote.
  EXPECT_EQ(selected_block(chosen.body), "\"\\u003c/script>orders\"");
  const Response empty = router->answer(server_support::get("/nuv/lineage?node="));
  EXPECT_EQ(selected_block(empty.body), "\"\"");
  const Response twice = router->answer(server_support::get("/nuv/lineage?node=a&node=b"));
  EXPECT_EQ(twice.status, 400U);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `node`");

  const Response overlay = router->answer(server_support::get("/nuv/api/lineage/overlay"));
  EXPECT_EQ(overlay.status, 200U);
  EXPECT_EQ(overlay.header("Content-Type"), "application/json");
  auto parsed = nuv_core::json::parse(overlay.body);
  ASSERT_TRUE(parsed.has_value()) << overlay.body;
  // Writing the parsed value back compactly gives the same bytes, so the body is well-formed JSON
  // with no spare whitespace.
  EXPECT_EQ(nuv_core::json::to_compact(*parsed), overlay.body);
  EXPECT_NE(overlay.body.find("\"state\":\"recorded\""), std::string::npos);
  // Sources have no entry; the seed the plan doesn't cover is "not planned".
  EXPECT_EQ(overlay.body.find("source.shop.raw.raw_orders"), std::string::npos);
  // seed.shop.extra is the node small_snapshot adds to the document alone.
  EXPECT_NE(overlay.body.find("\"seed.shop.extra\":{\"decision\":\"unknown\",\"summary\":\"not planned\""),
            std::string::npos);
}

bool has_text(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Leaves the ">" out of the search text so that it finds the element with or without a data-src
// attribute. The 9 is the length of "</script>", which is kept in the result; a page without the
// element gives an empty string.
std::string graph_element(const std::string& page) {
  constexpr std::string_view open = "<script type=\"application/json\" id=\"nuv-graph\"";
  const std::size_t at = page.find(open);
  return at == std::string::npos ? std::string() : page.substr(at, page.find("</script>", at) + 9 - at);
}

TEST(LineageRoutes, TheOverlayIsMadeOncePerPlan) {
  const Snapshot snapshot = server_support::small_snapshot().with_dashboard(dashboard::sample::recorded_dashboard());
  const dashboard::Dashboard shown = snapshot.dashboard();
  const auto first = snapshot.overlay(shown, true, dashboard::sample::at(0));
  // A later time under the same plan gets the same overlay object, while the other value of the
  // flag gets one of its own.
  EXPECT_EQ(snapshot.overlay(shown, true, dashboard::sample::at(20)), first);
  EXPECT_NE(snapshot.overlay(shown, false, dashboard::sample::at(20)), first);
  // Written straight from the dashboard, past the snapshot's stored overlay, as the text to
  // compare with.
  std::string fresh;
  shown.lineage_overlay_at(snapshot, true, dashboard::sample::at(0)).write(fresh);
  EXPECT_EQ(first->json, fresh);
  EXPECT_EQ(first->based_on, std::optional<std::uint64_t>(7));

  // Without its views the snapshot makes the overlay again, the same; the state's generation stays
  // when it lets its views go before a reload.
  const Snapshot bare = snapshot.without_views();
  const auto again = bare.overlay(shown, true, dashboard::sample::at(0));
  EXPECT_NE(again, first);
  EXPECT_EQ(again->json, fresh);
  auto state = new_state(snapshot, server_support::loopback_options());
  // Holding the old overlay keeps its address taken, so a newly made one can't land there and
  // compare equal.
  const auto held = state->snapshot()->overlay(shown, true, dashboard::sample::at(0));
  state->drop_views();
  EXPECT_EQ(state->generation(), 1U);
  EXPECT_NE(state->snapshot()->overlay(shown, true, dashboard::sample::at(0)), held);
  // The same address shows that the state's snapshot shares the document with the one it was
  // copied from, even after its views are dropped.
  EXPECT_EQ(&state->snapshot()->document, &snapshot.document);
}

TEST(LineageRoutes, AnOverlayDoesNotKeepThePlanItWasMadeOf) {
  // Stamps each plan with the time it was made, so that overlays of two plans differ in their
  // text. The dashboard starts with an error in place of a plan, which leaves the planner as the
  // source of one.
  const dashboard::Planner planner = [](nuv_core::state::Timestamp now) -> dashboard::PlannerResult {
    nuv_core::state::ExecutionPlan plan = dashboard::sample::plan();
    plan.created_at = now;
    return std::pair{std::move(plan), std::vector<std::string>{}};
  };
  const Snapshot snapshot = server_support::small_snapshot().with_dashboard(dashboard::sample::dashboard(
      dashboard::sample::recorded(std::unexpected(std::string("not planned at load"))).with_planner(planner)));
  const dashboard::Dashboard shown = snapshot.dashboard();
  const auto first = snapshot.overlay(shown, true, dashboard::sample::at(31));
  // Only a weak pointer is kept. The plan made for at(31) still serves at(40); asking for at(95)
  // replaces it, and the weak pointer then expires only if first, still alive here, holds no
  // reference to the plan.
  const std::weak_ptr<const nuv_core::state::ExecutionPlan> watch =
      *dashboard::Recorded::plan_at(shown, dashboard::sample::at(31))->plan;
  EXPECT_EQ(snapshot.overlay(shown, true, dashboard::sample::at(40)), first);
  ASSERT_TRUE(dashboard::Recorded::plan_at(shown, dashboard::sample::at(95)));
  EXPECT_TRUE(watch.expired());
  const auto next = snapshot.overlay(shown, true, dashboard::sample::at(95));
  EXPECT_NE(next, first);
  EXPECT_NE(next->json, first->json);  // planned at another time
}

TEST(LineageRoutes, ALargeGraphIsFetchedUnderItsTag) {
  // The small graph is in the page; one of more than a MiB is fetched by the explorer from the
  // path its element names, under the base path the page sits in.
  const std::string small = graph_element(lineage_router("/nuv")->answer(server_support::get("/nuv/lineage")).body);
  EXPECT_TRUE(small.starts_with("<script type=\"application/json\" id=\"nuv-graph\">{\"schema_version\":1,")) << small;

  const Snapshot base = server_support::small_snapshot();
  nuv_lineage::exports::GraphDocument bigger = base.document;
  const nuv_lineage::exports::GraphNode model = bigger.nodes.front();
  // The copies differ only in id. To pass 1,048,576 bytes, 12,000 nodes need about 88 bytes of
  // JSON each; the assertions below check that both documents get there.
  for (int index = 0; index < 12'000; ++index) {
    nuv_lineage::exports::GraphNode copy = model;
    copy.id = "model.big.node_" + std::to_string(index);
    bigger.nodes.push_back(std::move(copy));
  }
  Snapshot snapshot =
      Snapshot(std::move(bigger), base.source, base.index).with_dashboard(dashboard::sample::recorded_dashboard());
  ASSERT_GT(snapshot.graph_json().size(), std::size_t{1} << 20);
  // Taken as an own string before the snapshot is moved into the state.
  const std::string tag(snapshot.graph_tag());
  std::string overlay;
  snapshot.dashboard().lineage_overlay_at(snapshot, true, nuv_core::state::Timestamp::now()).write(overlay);
  ASSERT_GT(overlay.size(), std::size_t{1} << 20);
  ServeOptions options = *server_support::loopback_options().with_base_path("/nuv");
  const auto router = router_with_state(new_state(std::move(snapshot), options), options);
  const Response page = router->answer(server_support::get("/nuv/lineage"));
  EXPECT_EQ(page.status, 200U);
  // The path is relative: from /nuv/lineage, "api/graph" resolves to /nuv/api/graph, the target
  // requested below.
  EXPECT_EQ(graph_element(page.body),
            "<script type=\"application/json\" id=\"nuv-graph\" data-src=\"api/graph?v=" + tag + "\"></script>");
  EXPECT_TRUE(has_text(page.body, "<script type=\"application/json\" id=\"nuv-overlay\" data-src=\"api/lineage/overlay\">"
                                  "</script>"));
  EXPECT_TRUE(has_text(page.body, "plan against snapshot 7"));
  EXPECT_LT(page.body.size(), std::size_t{1} << 20);
  const Response graph = router->answer(server_support::get("/nuv/api/graph?v=" + tag));
  EXPECT_EQ(graph.status, 200U);
  EXPECT_GT(graph.body.size(), std::size_t{1} << 20);
  // The tag is part of the URL, so a changed graph is fetched from another address and this answer
  // may be cached for 365 days (31,536,000 seconds).
  EXPECT_EQ(graph.header("Cache-Control"), "private, max-age=31536000, immutable");

  // Its overlay, as large, is kept as gzip: the same document to a client that takes gzip or not.
  const Response plain = router->answer(server_support::get("/nuv/api/lineage/overlay"));
  EXPECT_EQ(plain.status, 200U);
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  // Vary is there even on the unpacked answer, so that a cache doesn't give one client's encoding
  // to another.
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.header("Content-Encoding").has_value());
  // Compared inside EXPECT_TRUE, so a failure prints the two sizes and not two texts of over a
  // MiB.
  EXPECT_TRUE(plain.body == overlay) << plain.body.size() << " bytes, not " << overlay.size();
  Request asked = server_support::get("/nuv/api/lineage/overlay");
  asked.accept_encoding = "gzip, deflate";
  const Response packed = router->answer(asked);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(server_support::gunzipped(packed.body) == overlay);
  EXPECT_LT(packed.body.size(), overlay.size() / 4);
}

}  // namespace
}  // namespace nuv_web::server
