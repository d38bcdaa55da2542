/*
 * Pins down the short names shown for dbt nodes: one function works from the id alone, the other
 * from a parsed node with its name and version, falling back to the id when there is no name.
 */
#include <nuv_cli/commands/state_plan/names.hpp>

#include "state_support.hpp"

#include <gtest/gtest.h>

namespace {

using nuv_cli::commands::state_plan::display_name;
using nuv_cli::commands::state_plan::node_title;

// Models, seeds and snapshots give the part after the last dot, so a versioned model's id gives
// just `v2`. A source keeps two parts, `raw.orders`, and a test drops its trailing hash. Ids with
// too few parts, or none, still give an answer.
TEST(DisplayName, ShortNamesByResourceType) {
  const struct {
    std::string_view id;
    std::string_view want;
  } cases[] = {
      {"model.shop.stg_orders", "stg_orders"},
      {"seed.shop.countries", "countries"},
      {"snapshot.shop.orders_snapshot", "orders_snapshot"},
      {"source.shop.raw.orders", "raw.orders"},
      {"test.shop.not_null_orders_id.a1b2c3", "not_null_orders_id"},
      {"test.shop.unique_orders_id", "unique_orders_id"},
      {"model.shop.dim_customers.v2", "v2"},
      {"model.shop.", ""},
      {"nodots", "nodots"},
      {"test.shop", "test"},
      {"source.shop", "source.shop"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(display_name(c.id), c.want);
  }
}

// The version is always joined with `.v`, so 2 gives `dim_customers.v2` and the text "beta" gives
// `named.vbeta`. The `name` field wins over the id, as `named_v` shows, and the seed has no name,
// so its title comes from its id.
TEST(NodeTitle, NameThenVersionElseTheDisplayName) {
  const auto manifest = state_support::manifest_of(
      R"("model.shop.dim_customers.v2":{"unique_id":"model.shop.dim_customers.v2","resource_type":"model",)"
      R"("name":"dim_customers","version":2,"config":{},"depends_on":{"nodes":[],"macros":[]}},)"
      R"("model.shop.named_v":{"unique_id":"model.shop.named_v","resource_type":"model","name":"named",)"
      R"("version":"beta","config":{},"depends_on":{"nodes":[],"macros":[]}},)" +
      state_support::model("model.shop.plain") + "," +
      R"("seed.shop.countries":{"unique_id":"seed.shop.countries","resource_type":"seed","config":{},)"
      R"("depends_on":{"nodes":[],"macros":[]}})");
  std::vector<std::string> titles;
  for (const auto& node : manifest.nodes) titles.push_back(node_title(node));
  EXPECT_EQ(titles, (std::vector<std::string>{"dim_customers.v2", "named.vbeta", "plain", "countries"}));
}

}  // namespace
