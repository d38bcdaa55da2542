// End to end: the example shop built by the stand-in dbt, its compiled models traced by the probe
// with the catalog as schema.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

namespace json = nuv_core::json;

// Adds nothing to its base, which supplies use_shop, run and dir_; the class only gives these
// tests their own suite name.
class ShopLineage : public nuv_testing::StandinShop {};

// Returns a relation's column names in table order. The members are paired with their index and
// sorted by it, so b with index 2 and a with index 1 come out as a, b. The entry must hold a
// columns object.
std::vector<std::string> catalog_columns(const json::Value& entry) {
  std::vector<std::pair<double, std::string>> indexed;
  for (const json::Member& member : entry.find("columns")->as_object()->members()) {
    const json::Value* index = member.value.find("index");
    // A missing or non-numeric index counts as 0, and the stable sort keeps such columns in the
    // order they were read.
    indexed.emplace_back(index != nullptr ? index->as_double().value_or(0.0) : 0.0, member.key.str());
  }
  std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto& [index, name] : indexed) names.push_back(std::move(name));
  return names;
}

// Data goes from dbt's catalog and manifest into two files, schema.json and batch.json, then
// through the probe and back as one JSON line per model. The catalog thus serves twice: as the
// schema the probe works from and as the expected list of output columns.
TEST_F(ShopLineage, TracesEveryModelWithTheCatalogsColumns) {
  use_shop();
  // The chain stops at the first command that fails, so status 0 vouches for all three.
  ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0);
  auto catalog = json::parse(nuv_testing::read_file(dir_ / "work/target/catalog.json"));
  auto manifest = json::parse(nuv_testing::read_file(dir_ / "work/target/manifest.json"));
  ASSERT_TRUE(catalog && manifest);

  std::map<std::string, std::vector<std::string>> model_columns;  // by model name
  json::Writer schema;
  schema.begin_object();
  // Both sections go into the schema, but only keys starting with "model." are expected back as
  // traced models.
  for (const char* section : {"nodes", "sources"}) {
    for (const json::Member& entry : catalog->find(section)->as_object()->members()) {
      const json::Value* metadata = entry.value.find("metadata");
      // The key has two parts, such as main.stg_orders, which the join keys below show split as
      // ["main","stg_orders"].
      const std::string relation = metadata->find("schema")->as_string()->str() + "." + metadata->find("name")->as_string()->str();
      const std::vector<std::string> columns = catalog_columns(entry.value);
      schema.key(relation).begin_array();
      for (const std::string& column : columns) schema.string(column);
      schema.end_array();
      if (entry.key.view().starts_with("model.")) model_columns[metadata->find("name")->as_string()->str()] = columns;
    }
  }
  schema.end_object();
  // The probe gets this path as ../schema.json, so its working directory has to sit directly under
  // dir_.
  nuv_testing::write_file(dir_ / "schema.json", schema.text());

  json::Writer batch;
  batch.begin_array();
  for (const json::Member& node : manifest->find("nodes")->as_object()->members()) {
    if (node.value.find("resource_type")->as_string()->view() != "model") continue;
    const std::string name = node.value.find("name")->as_string()->str();
    if (!model_columns.contains(name)) continue;  // the ephemeral model has no relation
    batch.begin_object().key("name").string(name).key("sql").string(node.value.find("compiled_code")->as_string()->view());
    batch.end_object();
  }
  batch.end_array();
  nuv_testing::write_file(dir_ / "batch.json", batch.text());
  ASSERT_EQ(model_columns.size(), 6u);

  // NUV_BINARY_DIR has to be set and name the build directory that holds tools/nuv-lineage-probe.
  const std::string probe = (std::filesystem::path(std::getenv("NUV_BINARY_DIR")) / "tools/nuv-lineage-probe").string();
  const auto traced = run(probe + " analyze --dialect generic --schema ../schema.json --batch ../batch.json");
  ASSERT_EQ(traced.status, 0) << traced.err;

  std::map<std::string, json::Value> lineages;
  std::size_t start = 0;
  // A last line without a newline makes find return npos; substr then clamps the length to the
  // rest of the text and the loop breaks. With a closing newline, start reaches the size and the
  // loop ends by itself.
  while (start < traced.out.size()) {
    const std::size_t end = traced.out.find('\n', start);
    auto line = json::parse(std::string_view(traced.out).substr(start, end - start));
    ASSERT_TRUE(line.has_value());
    lineages.emplace(line->find("name")->as_string()->str(), std::move(*line->find("lineage")));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ASSERT_EQ(lineages.size(), 6u);
  for (const auto& [name, lineage] : lineages) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(lineage.find("opaque")->as_bool().value_or(true));
    std::vector<std::string> names;
    for (const json::Value& output : *lineage.find("outputs")->as_array()) names.push_back(output.find("name")->as_string()->str());
    // Vectors are compared, so the outputs must match the catalog in order as well as in name.
    EXPECT_EQ(names, model_columns[name]);
  }
  EXPECT_EQ(model_columns["customer_orders_wide"].size(), 19u);

  // Turns a value back into JSON text so that nested results can be compared with one literal;
  // member order counts.
  const auto compact = [](const json::Value& value) {
    json::Writer out;
    out.value(value);
    return out.take();
  };
  // The ephemeral model's payments total reaches the fact table as an aggregation.
  for (const json::Value& output : *lineages.at("fct_orders").find("outputs")->as_array()) {
    if (output.find("name")->as_string()->view() != "amount_paid") continue;
    EXPECT_EQ(compact(*output.find("inputs")),
              R"([[{"relation":["main","stg_payments"],"column":"amount"},{"type":"direct","subtype":"aggregation"}]])");
  }
  // Both sides name stored relations: the payments side is stg_payments, not the ephemeral model
  // in between.
  EXPECT_EQ(compact(*lineages.at("fct_orders").find("join_keys")),
            R"([{"left":[{"relation":["main","stg_orders"],"column":"order_id"}],)"
            R"("right":[{"relation":["main","stg_payments"],"column":"order_id"}]}])");
  // Two joins give two entries, and comparing text fixes their order too.
  EXPECT_EQ(compact(*lineages.at("dim_customers").find("join_keys")),
            R"([{"left":[{"relation":["main","country_codes"],"column":"country_code"}],)"
            R"("right":[{"relation":["main","stg_customers"],"column":"country_code"}]},)"
            R"({"left":[{"relation":["main","fct_orders"],"column":"customer_id"}],)"
            R"("right":[{"relation":["main","stg_customers"],"column":"customer_id"}]}])");
  EXPECT_EQ(compact(*lineages.at("customer_orders_wide").find("join_keys")),
            R"([{"left":[{"relation":["main","dim_customers"],"column":"customer_id"}],)"
            R"("right":[{"relation":["main","fct_orders"],"column":"customer_id"}]}])");
}

}  // namespace
