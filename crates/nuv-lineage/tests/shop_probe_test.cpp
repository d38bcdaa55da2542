// End to end: the example shop built by the stand-in dbt, its target directory turned into lineage
// nodes by the probe and built, queried for impact, missing columns and differences after an edit.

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

// Each test starts with the shop already built and with nodes.json holding the probe's view of the
// unedited project. Commands run inside dir_/work, which is why the tests name files in dir_ as
// ../nodes.json and the shop's own output plainly as target.
class ShopProbe : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this one has to stop by
    // itself before it runs any command.
    if (IsSkipped()) return;
    probe_ = (std::filesystem::path(std::getenv("NUV_BINARY_DIR")) / "tools/nuv-lineage-probe").string();
    use_shop();
    // The && chain stops at the first step that fails, so status 0 means all three ran. A fatal
    // failure here also keeps the test body from running.
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0);
    const auto made = run(probe_ + " nodes --dialect generic target");
    ASSERT_EQ(made.status, 0) << made.err;
    // Kept outside the shop's target directory, so a later compile cannot overwrite it and it can
    // serve as the "before" side of a diff.
    nuv_testing::write_file(dir_ / "nodes.json", made.out);
  }

  // The probe's standard output, which must be one JSON document.
  json::Value probe_json(const std::string& arguments) {
    // Checks are EXPECT rather than ASSERT because a fatal assertion needs a function that returns
    // void. Output that does not parse is recorded as a failure and yields a default Value.
    const auto outcome = run(probe_ + " " + arguments);
    EXPECT_EQ(outcome.status, 0) << arguments << "\n" << outcome.err;
    auto value = json::parse(outcome.out);
    EXPECT_TRUE(value.has_value()) << outcome.out;
    return value ? std::move(*value) : json::Value();
  }

  // Kept as a string because every command line is built by appending to it. It is set in SetUp,
  // after the skip check.
  std::string probe_;
};

// Gives a nested value as one string, so a test can compare it with a single literal. That makes
// the comparison strict: member order and the lack of spaces count too.
std::string compact(const json::Value& value) {
  json::Writer out;
  out.value(value);
  return out.take();
}

// The value must be an array holding only strings, as neither step is checked before it is
// dereferenced.
std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& element : *list.as_array()) out.push_back(element.as_string()->str());
  return out;
}

// Each catalog entry's columns in the warehouse's order, by unique id.
std::map<std::string, std::vector<std::string>> catalog_columns(const json::Value& catalog) {
  std::map<std::string, std::vector<std::string>> by_id;
  // The catalog keeps models, seeds and snapshots apart from sources; both sections go into one
  // map because the unique ids already differ by prefix.
  for (const char* section : {"nodes", "sources"}) {
    for (const json::Member& entry : catalog.find(section)->as_object()->members()) {
      std::vector<std::pair<double, std::string>> indexed;
      for (const json::Member& column : entry.value.find("columns")->as_object()->members()) {
        // An index that is not a number counts as 0, which puts its column first.
        indexed.emplace_back(column.value.find("index")->as_double().value_or(0.0), column.key.str());
      }
      // Members may come in any order, so the index decides: b with index 2 and a with index 1
      // give a, b. Being stable, the sort leaves columns with equal indexes in document order.
      std::stable_sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // The map entry is created by the first column pushed, so a relation without columns has no
      // entry at all rather than an empty one.
      for (auto& [index, name] : indexed) by_id[entry.key.str()].push_back(std::move(name));
    }
  }
  return by_id;
}

TEST_F(ShopProbe, NodesFollowTheManifestAndCatalog) {
  auto nodes = json::parse(nuv_testing::read_file(dir_ / "nodes.json"));
  auto catalog = json::parse(nuv_testing::read_file(dir_ / "work/target/catalog.json"));
  ASSERT_TRUE(nodes && catalog);
  const auto columns = catalog_columns(*catalog);
  std::map<std::string, const json::Value*> by_name;
  // The map points into the parsed document, so `nodes` must stay alive and unchanged while
  // by_name is used.
  for (const json::Value& node : *nodes->as_array()) by_name[node.find("name")->as_string()->str()] = &node;
  // Three sources, the seed, six models and the snapshot; the ephemeral model has no relation.
  EXPECT_EQ(by_name.size(), 11u);
  EXPECT_FALSE(by_name.contains("model.shop.int_order_payments"));
  for (const auto& [name, node] : by_name) {
    SCOPED_TRACE(name);
    // Fatal, since columns.at(name) on the next line would throw for a name the catalog lacks.
    ASSERT_TRUE(columns.contains(name));
    EXPECT_EQ(texts(*node->find("columns")), columns.at(name));
    // Both sides are booleans, so this checks two things: models carry SQL, and sources, the seed
    // and the snapshot carry null.
    EXPECT_EQ(node->find("sql")->is_null(), !name.starts_with("model."));
    // Documents show a node by its short name, as nuv's lineage commands do.
    ASSERT_NE(node->find("display"), nullptr);
    // The short name is what follows the last dot: source.shop.shop_raw.payments is shown as
    // payments.
    EXPECT_EQ(node->find("display")->as_string()->view(), name.substr(name.rfind('.') + 1));
  }
  // The fact table reads the ephemeral model's own parent in its place.
  EXPECT_EQ(texts(*by_name.at("model.shop.fct_orders")->find("parents")),
            (std::vector<std::string>{"model.shop.stg_orders", "model.shop.stg_payments"}));
  // The relation is the quoted warehouse name, raw_payments, and not the last part of the unique
  // id, which is payments.
  EXPECT_EQ(by_name.at("source.shop.shop_raw.payments")->find("relation")->as_string()->view(), "\"main\".\"raw_payments\"");
  EXPECT_EQ(by_name.at("snapshot.shop.customers_snapshot")->find("kind")->as_string()->view(), "snapshot");

  // A target directory that does not exist must end with status 1 and an error that names the file
  // looked for.
  const auto missing = run(probe_ + " nodes --dialect generic no-such-target");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-target/manifest.json"), std::string::npos) << missing.err;
}

// Catalog names are kept as the warehouse stores them where the dialect keeps the case of quoted
// names, and lower-cased where names compare without case.
TEST_F(ShopProbe, NodesKeepCatalogNamesAsTheLoaderDoes) {
  const std::string catalog = nuv_testing::read_file(dir_ / "work/target/catalog.json");
  // Without this check a catalog lacking the name would leave the loop below with nothing to
  // rename, and the test would compare nothing useful.
  ASSERT_NE(catalog.find("\"customer_id\""), std::string::npos);
  std::filesystem::create_directories(dir_ / "mixed");
  // The manifest is copied unchanged, so the two directories differ only in the catalog's spelling
  // of this one column.
  std::filesystem::copy_file(dir_ / "work/target/manifest.json", dir_ / "mixed/manifest.json");
  std::string renamed = catalog;
  // The quoted old name is 13 characters long and the quoted new one 12, so 13 are replaced and
  // the search goes on 12 further, just past the replacement.
  for (std::size_t at = 0; (at = renamed.find("\"customer_id\"", at)) != std::string::npos; at += 12) {
    renamed.replace(at, 13, "\"CustomerID\"");
  }
  nuv_testing::write_file(dir_ / "mixed/catalog.json", renamed);

  // Returns the spelling the probe gave the renamed column. The two placeholder texts let a
  // failure show whether the column or the whole node was absent.
  const auto column_of = [&](const std::string& dialect) {
    const json::Value nodes = probe_json("nodes --dialect " + dialect + " ../mixed");
    for (const json::Value& node : *nodes.as_array()) {
      if (node.find("name")->as_string()->view() != "model.shop.stg_orders") continue;
      const std::vector<std::string> columns = texts(*node.find("columns"));
      const auto found = std::ranges::find_if(columns, [](const std::string& c) { return c == "CustomerID" || c == "customerid"; });
      return found != columns.end() ? *found : std::string("(none)");
    }
    return std::string("(no node)");
  };
  EXPECT_EQ(column_of("generic"), "CustomerID");
  EXPECT_EQ(column_of("postgres"), "CustomerID");
  EXPECT_EQ(column_of("duckdb"), "customerid");
}

TEST_F(ShopProbe, BuildsInWavesAndReusesWhatItStored) {
  // Both builds happen in one run of the probe, so the second can reuse the analyses the first one
  // stored.
  const json::Value built = probe_json("build --dialect generic --repeat 2 ../nodes.json");
  const json::Array& builds = *built.find("builds")->as_array();
  ASSERT_EQ(builds.size(), 2u);
  // The order is analyzed, cached, opaque, waves; the expected vectors below rely on it.
  auto counts = [](const json::Value& build) {
    return std::vector<std::uint64_t>{*build.find("analyzed")->as_uint(), *build.find("cached")->as_uint(),
                                      *build.find("opaque")->as_uint(), *build.find("waves")->as_uint()};
  };
  // Six models are analyzed, none comes from the store, and the snapshot is the one opaque node.
  // The chain raw_payments, stg_payments, fct_orders, dim_customers, customer_orders_wide is five
  // nodes long, the same as the number of waves.
  EXPECT_EQ(counts(builds[0]), (std::vector<std::uint64_t>{6, 0, 1, 5}));
  // The fact table reads its own relation (it is incremental), so its analysis is never stored.
  EXPECT_EQ(counts(builds[1]), (std::vector<std::uint64_t>{1, 5, 1, 5}));
  for (const json::Value& build : builds) EXPECT_EQ(compact(*build.find("unmatched_parents")), "[]");

  auto catalog = json::parse(nuv_testing::read_file(dir_ / "work/target/catalog.json"));
  ASSERT_TRUE(catalog);
  const auto columns = catalog_columns(*catalog);
  std::size_t models = 0;
  for (const json::Value& node : *built.find("nodes")->as_array()) {
    const std::string name = node.find("name")->as_string()->str();
    SCOPED_TRACE(name);
    // Only the snapshot may be opaque; sources and the seed have no SQL either but must not be
    // reported so.
    EXPECT_EQ(node.find("opaque")->as_bool(), name.starts_with("snapshot."));
    if (!name.starts_with("model.")) continue;
    ++models;
    std::vector<std::string> outputs;
    for (const json::Value& output : *node.find("lineage")->find("outputs")->as_array()) {
      outputs.push_back(output.find("name")->as_string()->str());
    }
    // Vectors are compared, so the columns traced from the SQL must match the warehouse in order
    // as well as in name.
    EXPECT_EQ(outputs, columns.at(name));
    EXPECT_EQ(texts(*node.find("columns")), columns.at(name));
  }
  // Keeps the loop from passing merely because it met no model.
  EXPECT_EQ(models, 6u);
}

TEST_F(ShopProbe, ImpactOfSourceColumns) {
  // Follows one source column down the graph: amount_cents becomes amount in staging, then
  // amount_paid and voucher_amount in the fact table, then lifetime_value in the dimension, and
  // the wide model shows all three.
  const json::Value cents = probe_json("impact --dialect generic ../nodes.json --change main.raw_payments.amount_cents");
  std::map<std::string, std::string> changed;
  for (const json::Member& node : cents.find("nodes")->as_object()->members()) {
    // A flag that is not a boolean falls back to true and so fails the check instead of passing
    // unnoticed.
    EXPECT_FALSE(node.value.find("rows_changed")->as_bool().value_or(true)) << node.key.view();
    changed[node.key.str()] = compact(*node.value.find("changed_columns"));
  }
  // Comparing whole maps also proves that no other node was reached.
  EXPECT_EQ(changed, (std::map<std::string, std::string>{
                         {"model.shop.customer_orders_wide", R"(["amount_paid","lifetime_value","voucher_amount"])"},
                         {"model.shop.dim_customers", R"(["lifetime_value"])"},
                         {"model.shop.fct_orders", R"(["amount_paid","voucher_amount"])"},
                         {"model.shop.stg_payments", R"(["amount"])"},
                     }));
  EXPECT_EQ(compact(*cents.find("pruned")), "[]");

  // Order status feeds the fact table's fulfilment flag, which the customer dimension never reads.
  const json::Value status = probe_json("impact --dialect generic ../nodes.json --change main.raw_orders.status");
  // dim_customers reads fct_orders but neither of its changed columns, so the walk stops there,
  // and the entry records which changed columns it left unused.
  EXPECT_EQ(compact(*status.find("pruned")),
            R"([{"node":"model.shop.dim_customers","upstream":["main","fct_orders"],)"
            R"("unused_changed_columns":["is_fulfilled","status"]}])");
  std::vector<std::string> reached;
  for (const json::Member& node : status.find("nodes")->as_object()->members()) reached.push_back(node.key.str());
  // The wide model is still reached, through its direct read of the fact table, although the
  // dimension beside it was pruned.
  EXPECT_EQ(reached, (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.fct_orders",
                                               "model.shop.stg_orders"}));
}

TEST_F(ShopProbe, RenamedColumnIsMissingDownstreamAndShowsInTheDiff) {
  // sed succeeds even when its pattern matches nothing, so grep confirms the edit. Only compile
  // follows, which rebuilds nothing in the warehouse: the new name has to come from the SQL.
  ASSERT_EQ(run("sed -i \"s/orders.customer_id,/orders.customer_id as buyer_id,/\" models/marts/fct_orders.sql && "
                "grep -q buyer_id models/marts/fct_orders.sql && dbt compile --quiet")
                .status,
            0);
  const auto made = run(probe_ + " nodes --dialect generic target");
  ASSERT_EQ(made.status, 0) << made.err;
  nuv_testing::write_file(dir_ / "renamed.json", made.out);

  // The dimension still asks for customer_id, which the edited fact table no longer gives;
  // buyer_id is offered as its new name.
  EXPECT_EQ(compact(probe_json("missing --dialect generic ../renamed.json model.shop.dim_customers")),
            R"([{"upstream":"model.shop.fct_orders","column":"customer_id","renamed_to":["buyer_id"]}])");
  // The same question about the unedited nodes must find nothing, which shows that the edit caused
  // the finding.
  EXPECT_EQ(compact(probe_json("missing --dialect generic ../nodes.json model.shop.dim_customers")), "[]");

  // One line per model whose analysis may differ and whose lineage did.
  const auto diffed = run(probe_ + " diff --dialect generic ../nodes.json ../renamed.json");
  ASSERT_EQ(diffed.status, 0) << diffed.err;
  std::map<std::string, std::string> changes;
  std::size_t start = 0;
  while (start < diffed.out.size()) {
    const std::size_t end = diffed.out.find('\n', start);
    // For a last line without a newline, end is npos and the length is huge; substr cuts it to
    // what is left, and the loop then breaks.
    auto line = json::parse(std::string_view(diffed.out).substr(start, end - start));
    ASSERT_TRUE(line.has_value()) << diffed.out;
    changes[line->find("node")->as_string()->str()] = compact(*line->find("changes"));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A rename is reported as one column added and one removed, not as a change of its own kind.
  EXPECT_EQ(changes["model.shop.fct_orders"],
            R"([{"change":"column","column":{"relation":["main","fct_orders"],"column":"buyer_id"},"kind":"added"},)"
            R"({"change":"column","column":{"relation":["main","fct_orders"],"column":"customer_id"},"kind":"removed"}])");
  // The dimension groups and joins on the column that went away.
  EXPECT_EQ(changes["model.shop.dim_customers"], R"([{"change":"rows","relation":["main","dim_customers"]}])");
  // The wide model selects everything of the fact table: the new name arrives, the joined key
  // now comes from the dimension alone, and the fact table's later columns move up one place.
  const std::string& wide = changes["model.shop.customer_orders_wide"];
  EXPECT_NE(wide.find(R"("column":"buyer_id"},"kind":"added")"), std::string::npos) << wide;
  EXPECT_NE(wide.find(R"("column":"customer_id"},"kind":"modified")"), std::string::npos) << wide;
  EXPECT_NE(wide.find(R"("column":"voucher_amount"},"kind":"modified")"), std::string::npos) << wide;
  // order_id neither moved nor changed its origin, so it must not appear among the changes.
  EXPECT_EQ(wide.find(R"("column":"order_id")"), std::string::npos) << wide;
  // Looking up a missing key with [] would have added it with an empty text and failed its own
  // check above, so a count of 3 means the diff named no further model.
  EXPECT_EQ(changes.size(), 3u) << diffed.out;
}

}  // namespace
