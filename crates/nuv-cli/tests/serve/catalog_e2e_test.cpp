// The catalog as a new user meets it: the example shop built by the stand-in dbt with its docs
// generated, answered by the probe as `nuv serve` answers /api/catalog, /api/catalog/{id},
// /api/node and /api/impact.

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using nuv_core::json::Value;

class CatalogProbe : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    probe_ = nuv_.parent_path().parent_path().parent_path() / "tools/nuv-dashboard-probe";
    if (!std::filesystem::exists(probe_)) GTEST_SKIP() << "no probe at " << probe_;
    use_shop();
    // docs generate writes a manifest without compiled SQL, so compile comes after it.
    ASSERT_EQ(run("$NUV state build && dbt docs generate --quiet && dbt compile --quiet").status, 0);
  }

  nuv_testing::Outcome probe(const std::string& words, int status = 0) {
    nuv_testing::Outcome outcome = run("\"$PROBE\" --dialect postgres " + words, "PROBE='" + probe_.string() + "'");
    EXPECT_EQ(outcome.status, status) << words << "\n" << outcome.err;
    return outcome;
  }

  Value parsed(const std::string& words, int status = 0) {
    auto value = nuv_core::json::parse(probe(words, status).out);
    EXPECT_TRUE(value.has_value()) << words;
    return value ? std::move(*value) : Value();
  }

  std::filesystem::path probe_;
};

std::string text_of(const Value* value) {
  return value != nullptr && value->as_string() ? std::string(*value->as_string()) : std::string("<none>");
}

const Value* facet_of(const Value& document, std::string_view key) {
  for (const Value& facet : *document.find("facets")->as_array()) {
    if (text_of(facet.find("key")) == key) return &facet;
  }
  return nullptr;
}

std::vector<std::string> row_ids(const Value& document) {
  std::vector<std::string> ids;
  for (const Value& row : *document.find("rows")->as_array()) ids.push_back(text_of(row.find("id")));
  return ids;
}

TEST_F(CatalogProbe, TheShopsCatalogNodesAndImpact) {
  // Every model, seed and snapshot of the manifest, and nothing else.
  const auto manifest = nuv_core::json::parse(nuv_testing::read_file(dir_ / "work/target/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  std::set<std::string> catalogued;
  for (const auto& [id, node] : *manifest->find("nodes")->as_object()) {
    const std::string type = text_of(node.find("resource_type"));
    if (type == "model" || type == "seed" || type == "snapshot") catalogued.insert(std::string(id));
  }
  const Value all = parsed("json catalog");
  EXPECT_EQ(all.find("total")->as_uint(), catalogued.size());
  const std::vector<std::string> ids = row_ids(all);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), catalogued);
  EXPECT_EQ(text_of(all.find("decisions")->find("state")), "recorded");

  // The seed alone, while the type facet still counts every node.
  const Value seeds = parsed("json catalog type=seed");
  ASSERT_EQ(row_ids(seeds), std::vector<std::string>{"seed.shop.country_codes"});
  std::uint64_t counted = 0;
  for (const Value& value : *facet_of(seeds, "type")->find("values")->as_array()) counted += *value.find("count")->as_uint();
  EXPECT_EQ(counted, catalogued.size());

  // The search is trimmed and echoed; an unknown sort is "name"; a layer no node has is kept.
  const Value searched = parsed("json catalog \"q=%20ORDERS%20&sort=size&layer=nolayer\"");
  EXPECT_EQ(text_of(searched.find("query")->find("search")), "ORDERS");
  EXPECT_EQ(text_of(searched.find("query")->find("sort")), "name");
  EXPECT_TRUE(searched.find("rows")->as_array()->empty());
  const Value& last_layer = facet_of(searched, "layer")->find("values")->as_array()->back();
  EXPECT_EQ(text_of(last_layer.find("value")), "nolayer");
  EXPECT_EQ(last_layer.find("count")->as_uint(), 0u);
  EXPECT_TRUE(*last_layer.find("selected")->as_bool());
  const std::vector<std::string> orders = row_ids(parsed("json catalog q=%20ORDERS%20"));
  for (const char* id : {"model.shop.fct_orders", "model.shop.stg_orders"}) {
    EXPECT_NE(std::find(orders.begin(), orders.end(), id), orders.end()) << id;
  }

  // fct_orders has the warehouse's types, as of the docs' generation.
  const Value fct = parsed("json model model.shop.fct_orders");
  std::size_t typed = 0;
  for (const Value& column : *fct.find("columns")->as_array()) {
    if (text_of(column.find("type_source")) != "warehouse") continue;
    ++typed;
    EXPECT_TRUE(column.find("type_as_of")->as_string()) << text_of(column.find("name"));
  }
  EXPECT_GT(typed, 0u);
  EXPECT_EQ(probe("json model model.shop.nothing", 1).out, R"({"error":"no such node"})");

  // The lineage documents: a seed has no query lineage; an unknown impact kind is refused.
  const Value seed = parsed("json node id=seed.shop.country_codes");
  EXPECT_EQ(text_of(seed.find("node")->find("id")), "seed.shop.country_codes");
  EXPECT_TRUE(seed.find("lineage")->is_null());
  EXPECT_TRUE(parsed("json node id=fct_orders").find("lineage")->as_object());
  EXPECT_EQ(probe("json impact \"node=fct_orders&column=order_id&kind=bogus\"", 2).out,
            R"({"error":"unknown kind `bogus`"})");
  const Value impact = parsed("json impact node=stg_orders");
  EXPECT_EQ(text_of(impact.find("change")->find("change")), "rows");
  EXPECT_NE(impact.find("impact")->find("nodes")->find("model.shop.fct_orders"), nullptr);
  const Value hits = parsed("json search q=orders");
  std::vector<std::string> labels;
  for (const Value& hit : *hits.as_array()) labels.push_back(text_of(hit.find("label")));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "fct_orders"), labels.end());
  EXPECT_LE(labels.size(), 20u);
}

}  // namespace
