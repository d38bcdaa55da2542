// Delta table versions end to end: the stand-in dbt's Delta mode names the adapter `databricks`
// and answers DESCRIBE DETAIL and DESCRIBE HISTORY from a file, so the state commands and the
// doctor read each source's table version through dbt as they would on Databricks.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_core::json::Value;

std::string text_of(const Value* value, std::string_view key) {
  const Value* found = value != nullptr ? value->find(key) : nullptr;
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

class DeltaE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    set_versions(7);
  }

  // The Delta mode's file: orders and customers are Delta tables, payments is left out.
  void set_versions(int orders_version) {
    nuv_testing::write_file(dir_ / "delta.json",
                            "{\"raw_orders\": {\"id\": \"tbl-orders\", \"format\": \"delta\", \"version\": " +
                                std::to_string(orders_version) +
                                ", \"timestamp\": \"2026-12-01T10:00:00Z\"},\n"
                                " \"raw_customers\": {\"id\": \"tbl-customers\", \"format\": \"DELTA\", \"version\": 3}}\n");
  }

  Value json_of(const std::string& args, int expected_status) {
    const nuv_testing::Outcome outcome =
        run("$NUV --json " + args, "STANDIN_DBT_DELTA='" + (dir_ / "delta.json").string() + "'");
    EXPECT_EQ(outcome.status, expected_status) << outcome.out << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    return parsed ? std::move(*parsed) : Value();
  }

  // "name action reason" per plan entry of a state build.
  static std::vector<std::string> decisions(const Value& envelope) {
    std::vector<std::string> rows;
    const Value* entries = envelope.find("result")->find("plan")->find("entries");
    for (const Value& entry : *entries->as_array()) {
      rows.push_back(text_of(&entry, "name") + " " + text_of(&entry, "action") + " " +
                     text_of(&(*entry.find("reasons")->as_array())[0], "code"));
    }
    return rows;
  }

  // The source evidence of one plan entry as "kind subject value".
  static std::vector<std::string> source_evidence(const Value& envelope, std::string_view name) {
    std::vector<std::string> rows;
    for (const Value& entry : *envelope.find("result")->find("plan")->find("entries")->as_array()) {
      if (text_of(&entry, "name") != name) continue;
      for (const Value& item : *entry.find("evidence")->as_array()) {
        if (!text_of(&item, "kind").starts_with("source_")) continue;
        rows.push_back(text_of(&item, "kind") + " " + text_of(&item, "subject") + " " + text_of(&item, "value") + " " +
                       text_of(&item, "exactness"));
      }
    }
    return rows;
  }
};

TEST_F(DeltaE2e, SourcesAreVersionedByTheirTablesAndReadersRebuildWhenOneMoves) {
  // The first build lands the raw tables (the example's start hook), so their versions are read
  // by the builds after it.
  json_of("state build --dbt-output capture", 0);
  const Value again = json_of("state build --dbt-output capture", 0);
  std::vector<std::string> reused;
  for (const std::string& row : decisions(again)) reused.push_back(row.substr(0, row.find(' ')) + " reuse unchanged");
  EXPECT_EQ(decisions(again), reused);
  EXPECT_EQ(source_evidence(again, "stg_orders"),
            (std::vector<std::string>{"source_data_version source.shop.shop_raw.orders tbl-orders/7 exact",
                                      "source_version_strategy source.shop.shop_raw.orders relation_versions exact",
                                      "source_version_origin source.shop.shop_raw.orders delta_history exact"}));
  EXPECT_EQ(source_evidence(again, "stg_customers")[0],
            "source_data_version source.shop.shop_raw.customers tbl-customers/3 exact");

  // Nothing changed: everything is reused again.
  EXPECT_EQ(decisions(json_of("state build --dbt-output capture", 0)), reused);

  // A write to the orders table: its readers are built for new upstream data, the rest reused.
  set_versions(8);
  EXPECT_EQ(decisions(json_of("state build --dbt-output capture", 0)),
            (std::vector<std::string>{
                "stg_customers reuse unchanged", "stg_orders build new_upstream_data", "stg_payments reuse unchanged",
                "country_codes reuse unchanged", "fct_orders build new_upstream_data",
                "customers_snapshot reuse unchanged", "dim_customers build new_upstream_data",
                "customer_orders_wide build new_upstream_data"}));

  // The doctor's table-version check names the table the file leaves out.
  const Value doctor = json_of("doctor --connect", 0);
  const Value* check = nullptr;
  for (const Value& item : *doctor.find("result")->find("checks")->as_array()) {
    if (text_of(&item, "id") == "connectivity.table_versions") check = &item;
  }
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(text_of(check, "message"), "the table-version probe ran: 2 of 3 sources have a version");
  std::string without;
  for (const Value& item : *check->find("evidence")->as_array()) {
    if (text_of(&item, "key") == "without_version") without = text_of(&item, "value");
  }
  EXPECT_TRUE(without.starts_with("shop_raw.payments (not a Delta table: ")) << without;
}

// `state diff` compares each recorded table version with the table's version now, read through
// dbt as a run reads it, not with the time in sources.json.
TEST_F(DeltaE2e, TheDiffComparesTableVersionsWithTableVersions) {
  json_of("state build --dbt-output capture", 0);
  json_of("state build --dbt-output capture", 0);
  const auto changes = [](const Value& envelope) {
    std::vector<std::string> rows;
    for (const Value& node : *envelope.find("result")->find("diff")->find("changed")->as_array()) {
      for (const Value& change : *node.find("changes")->as_array()) {
        rows.push_back(text_of(&node, "node") + " " + text_of(&change, "kind") + " " + text_of(&change, "before") +
                       " " + text_of(&change, "after"));
      }
    }
    return rows;
  };
  const Value same = json_of("state diff", 0);
  EXPECT_EQ(changes(same), std::vector<std::string>{});
  EXPECT_EQ(same.find("result")->find("warnings"), nullptr);

  set_versions(8);
  EXPECT_EQ(changes(json_of("state diff", 0)),
            (std::vector<std::string>{"model.shop.stg_orders data tbl-orders/7 tbl-orders/8"}));

  // Without dbt the table versions can't be read: nothing is compared with a sources.json time,
  // and the warning says so.
  const nuv_testing::Outcome without = run("$NUV --json state diff", "", false);
  ASSERT_EQ(without.status, 0) << without.err;
  auto parsed = nuv_core::json::parse(without.out);
  ASSERT_TRUE(parsed.has_value()) << without.out;
  EXPECT_EQ(changes(*parsed), std::vector<std::string>{});
  const Value* warnings = parsed->find("result")->find("warnings");
  ASSERT_NE(warnings, nullptr) << without.out;
  EXPECT_NE(without.out.find("the data of shop_raw.customers, shop_raw.orders was recorded as a version of another "
                             "kind than it has now"),
            std::string::npos)
      << without.out;
}

}  // namespace
