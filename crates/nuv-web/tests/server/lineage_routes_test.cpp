#include "server/server_support.hpp"

#include "dashboard/sample.hpp"

#include <nuv_web/lineage/routes.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_web::server {
namespace {

std::shared_ptr<const Router> lineage_router(const std::string& base) {
  ServeOptions options = *server_support::loopback_options().with_base_path(base);
  Snapshot snapshot = server_support::small_snapshot().with_dashboard(dashboard::sample::recorded_dashboard());
  return router_with_state(new_state(std::move(snapshot), options), options);
}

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
  EXPECT_EQ(selected_block(page.body), "null");
  // The node is embedded as given, its "<" escaped; the scripts' own keys change nothing.
  const Response chosen = router->answer(server_support::get("/nuv/lineage?node=%3C%2Fscript%3Eorders&live=r1&t=9"));
  EXPECT_EQ(chosen.status, 200U);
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
  EXPECT_EQ(nuv_core::json::to_compact(*parsed), overlay.body);
  EXPECT_NE(overlay.body.find("\"state\":\"recorded\""), std::string::npos);
  // Sources have no entry; the seed the plan doesn't cover is "not planned".
  EXPECT_EQ(overlay.body.find("source.shop.raw.raw_orders"), std::string::npos);
  EXPECT_NE(overlay.body.find("\"seed.shop.extra\":{\"decision\":\"unknown\",\"summary\":\"not planned\""),
            std::string::npos);
}

}  // namespace
}  // namespace nuv_web::server
