// The explainer end to end: the stand-in dbt builds a temporary copy of the example project
// through `dbt_bench step`, each run's events are journaled and its results recorded with
// `state_bench record`, and `state_bench` explains the failures, compares the snapshots, traces a
// plan decision to its causes, tells a node's history and rebuilds a run's plan.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Every node the example project builds; its ephemeral model is inlined into its readers.
constexpr std::string_view k_every_node =
    "--node seed.shop.country_codes --node model.shop.stg_customers --node model.shop.stg_orders "
    "--node model.shop.stg_payments --node snapshot.shop.customers_snapshot --node model.shop.fct_orders "
    "--node model.shop.dim_customers --node model.shop.customer_orders_wide";

constexpr std::string_view k_failing = "STANDIN_DBT_FAIL=\"stg_payments unique_stg_orders_order_id\"";

class StateExplainE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    state_bench_ = std::filesystem::path(std::getenv("NUV_BINARY_DIR")) / "bench/state_bench";
    if (!std::filesystem::exists(state_bench_)) GTEST_SKIP() << "no state_bench at " << state_bench_;
    // The build step's runner arrives with the executor's step; until then there is nothing to run.
    if (run("$DBT_BENCH --help | grep -q \"^  step \"").status != 0) GTEST_SKIP() << "dbt_bench has no step command";
    use_shop();
  }

  Outcome bench(const std::string& script, const std::string& env = "") {
    return run(script, "STATE_BENCH='" + state_bench_.string() + "' " + env);
  }

  // One build step of every node with its events journaled in `events`, recorded into `snapshot`
  // on top of `parent` (none for the first).
  void build_and_record(const std::string& events, const std::string& snapshot, const std::string& parent,
                        const std::string& env = "") {
    const Outcome step = bench("$DBT_BENCH step --mode build " + std::string(k_every_node) + " --events " + events, env);
    ASSERT_TRUE(step.status == 0 || step.status == 1) << step.err;
    ASSERT_TRUE(std::filesystem::exists(dir_ / "work" / events)) << step.err;
    const Outcome recorded = bench("$STATE_BENCH record target/manifest.json target/run_results.json" +
                                   (parent.empty() ? std::string() : " --snapshot " + parent) + " > " + snapshot);
    ASSERT_EQ(recorded.status, 0) << recorded.err;
  }

  // The JSON `$STATE_BENCH {args}` printed, expecting it to succeed.
  Value json_of(const std::string& args) {
    const Outcome outcome = bench("$STATE_BENCH " + args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    auto parsed = nuv_core::json::parse(outcome.out);
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    return parsed ? std::move(*parsed) : Value();
  }

  std::filesystem::path state_bench_;
};

std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

std::vector<std::string> texts_at(const Value* value) {
  std::vector<std::string> texts;
  if (value == nullptr || value->as_array() == nullptr) return texts;
  for (const Value& item : *value->as_array()) texts.push_back(item.as_string() != nullptr ? *item.as_string() : "?");
  return texts;
}

const Value* path_of(const Value& value, std::initializer_list<std::string_view> keys) {
  const Value* at = &value;
  for (std::string_view key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const nuv_core::json::Array& items(const Value& value) {
  static const nuv_core::json::Array none;
  return value.as_array() != nullptr ? *value.as_array() : none;
}

// The explanation whose subject (`node`) is the id, or a null value.
const Value& explanation_of(const Value& explanations, std::string_view subject) {
  static const Value none;
  for (const Value& explanation : items(explanations)) {
    if (text_at(explanation, "node") == subject) return explanation;
  }
  return none;
}

std::vector<std::string> all_commands(const Value& explanation) {
  std::vector<std::string> commands;
  const Value* suggestions = explanation.find("suggestions");
  if (suggestions == nullptr) return commands;
  for (const Value& suggestion : items(*suggestions)) {
    for (const std::string& command : texts_at(suggestion.find("commands"))) commands.push_back(command);
  }
  return commands;
}

std::vector<std::string> texts_of(const Value& list, std::string_view key) {
  std::vector<std::string> texts;
  for (const Value& item : items(list)) texts.push_back(text_at(item, key));
  return texts;
}

// The events of a journal, one per line.
std::vector<Value> journal_events(const std::filesystem::path& path) {
  std::vector<Value> events;
  const std::string text = read_file(path);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (auto event = nuv_core::json::parse(text.substr(start, end - start))) events.push_back(std::move(*event));
    start = end + 1;
  }
  return events;
}

// The nodes of the journal's events of that kind (and node status, for node_finished), ascending.
std::vector<std::string> journal_nodes(const std::filesystem::path& path, std::string_view kind,
                                       std::string_view status = "") {
  std::vector<std::string> nodes;
  for (const Value& event : journal_events(path)) {
    if (text_at(event, "kind") != kind) continue;
    if (!status.empty() && text_at(*event.find("stats"), "status") != status) continue;
    nodes.push_back(text_at(event, "node"));
  }
  return nodes;
}

// Each place the node takes in an explanation tree, depth first: whether it is repeated there, and
// its causes' nodes.
struct Place {
  bool repeated = false;
  std::vector<std::string> causes;
};
void places_of(const Value& explanation, std::string_view node, std::vector<Place>& places) {
  if (text_at(*explanation.find("entry"), "node") == node) {
    Place place;
    place.repeated = explanation.find("repeated") != nullptr && explanation.find("repeated")->as_bool() == true;
    for (const Value& cause : items(*explanation.find("causes"))) place.causes.push_back(text_at(*cause.find("entry"), "node"));
    places.push_back(std::move(place));
  }
  for (const Value& cause : items(*explanation.find("causes"))) places_of(cause, node, places);
}

// The first reason code of the node's first place in the tree.
std::string reason_in(const Value& explanation, std::string_view node) {
  if (text_at(*explanation.find("entry"), "node") == node) {
    return text_at(items(*path_of(explanation, {"entry", "reasons"})).front(), "code");
  }
  for (const Value& cause : items(*explanation.find("causes"))) {
    if (std::string code = reason_in(cause, node); !code.empty()) return code;
  }
  return "";
}

TEST_F(StateExplainE2e, FailuresDifferencesCausesAndHistoriesOfRealRuns) {
  build_and_record("e1.jsonl", "s1.json", "");
  build_and_record("e2.jsonl", "s2.json", "s1.json", std::string(k_failing));

  // The failed model, then the failed test.
  const Value explanations = json_of("failures target/manifest.json e2.jsonl --earlier e1.jsonl --snapshot s1.json --retry");
  ASSERT_EQ(items(explanations).size(), 2u) << read_file(dir_ / "out.txt");
  const Value& payments = explanation_of(explanations, "model.shop.stg_payments");
  EXPECT_EQ(text_at(payments, "category"), "database");
  EXPECT_NE(text_at(*path_of(payments, {"engine_message"}), "message").find("forced failure"), std::string::npos);
  const std::vector<std::string> commands = all_commands(payments);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "nuv state retry --failed"), commands.end());
  const std::vector<std::string> downstream = {"model.shop.customer_orders_wide", "model.shop.dim_customers",
                                               "model.shop.fct_orders"};
  EXPECT_EQ(texts_at(path_of(payments, {"impact", "blocked"})), downstream);
  EXPECT_EQ(texts_at(path_of(payments, {"impact", "kept"})), downstream);

  const Value& unique = items(explanations).back();
  EXPECT_EQ(text_at(unique, "headline"), "The `unique` test on `order_id` of `stg_orders` failed: 1 row doesn't pass");
  EXPECT_EQ(texts_of(*unique.find("evidence"), "text").front(), "dbt reported 1 row that fails the test.");
  const std::vector<std::string> test_commands = all_commands(unique);
  EXPECT_NE(std::find(test_commands.begin(), test_commands.end(), "nuv state build --select stg_orders"),
            test_commands.end());

  // Exactly the nodes that succeeded in the second run were rebuilt.
  const Value diff = json_of("diff s1.json s2.json");
  EXPECT_EQ(texts_at(diff.find("added")), std::vector<std::string>{});
  EXPECT_EQ(texts_at(diff.find("removed")), std::vector<std::string>{});
  std::vector<std::string> succeeded = journal_nodes(dir_ / "work/e2.jsonl", "node_finished", "success");
  std::sort(succeeded.begin(), succeeded.end());
  EXPECT_EQ(succeeded, (std::vector<std::string>{"model.shop.stg_customers", "model.shop.stg_orders",
                                                 "seed.shop.country_codes", "snapshot.shop.customers_snapshot"}));
  EXPECT_EQ(texts_of(*diff.find("changed"), "node"), succeeded);
  for (const Value& node : items(*diff.find("changed"))) EXPECT_EQ(node.find("rebuilt")->as_bool(), true);

  // An edit of stg_orders shows as a code change not built yet.
  write_file(dir_ / "work/models/staging/stg_orders.sql",
             read_file(dir_ / "work/models/staging/stg_orders.sql") + "\n-- counted again\nwhere id is not null\n");
  ASSERT_EQ(run("dbt compile --quiet --full-refresh").status, 0);
  const Value project = json_of("diff --project target/manifest.json s2.json");
  ASSERT_EQ(texts_of(*project.find("changed"), "node"), std::vector<std::string>{"model.shop.stg_orders"});
  const Value& stg_orders = items(*project.find("changed")).front();
  EXPECT_EQ(stg_orders.find("rebuilt")->as_bool(), false);
  EXPECT_EQ(text_at(items(*stg_orders.find("changes")).front(), "kind"), "code");
  EXPECT_EQ(texts_at(items(*stg_orders.find("changes")).front().find("changed")), std::vector<std::string>{"sql"});

  // The wide model is built for the edit, reached through fct_orders, which dim_customers reads too:
  // fct_orders is expanded at its first place and shown repeated at its second.
  const Value why = json_of("explain target/manifest.json model.shop.customer_orders_wide --snapshot s2.json");
  EXPECT_EQ(reason_in(why, "model.shop.customer_orders_wide"), "upstream_code_changed");
  EXPECT_EQ(reason_in(why, "model.shop.fct_orders"), "upstream_code_changed");
  EXPECT_EQ(reason_in(why, "model.shop.stg_orders"), "code_changed");
  std::vector<Place> fct_orders;
  places_of(why, "model.shop.fct_orders", fct_orders);
  ASSERT_EQ(fct_orders.size(), 2u) << read_file(dir_ / "out.txt");
  EXPECT_FALSE(fct_orders[0].repeated);
  EXPECT_EQ(fct_orders[0].causes, std::vector<std::string>{"model.shop.stg_orders"});
  EXPECT_TRUE(fct_orders[1].repeated);
  EXPECT_TRUE(fct_orders[1].causes.empty());
  std::vector<Place> stg_orders_places;
  places_of(why, "model.shop.stg_orders", stg_orders_places);
  EXPECT_EQ(stg_orders_places.size(), 1u);

  // A third run builds the edit: three builds of stg_orders, the newest with its code change.
  build_and_record("e3.jsonl", "s3.json", "s2.json");
  const Value history = json_of("history model.shop.stg_orders s1.json s2.json s3.json");
  EXPECT_EQ(texts_of(history, "event"), (std::vector<std::string>{"built", "built", "built"}));
  EXPECT_EQ(texts_of(history, "snapshot").size(), 3u);
  EXPECT_EQ(*items(history)[0].find("snapshot")->as_uint(), 3u);
  EXPECT_EQ(text_at(items(*items(history)[0].find("changes")).front(), "kind"), "code");
  EXPECT_EQ(items(history)[2].find("first")->as_bool(), true);
  EXPECT_EQ(items(history)[1].find("first")->as_bool(), false);

  // The second run's plan rebuilt from its states: one build entry per node, none changed.
  const Value replan = json_of("replan e2.jsonl --before s1.json --after s2.json");
  EXPECT_EQ(text_at(replan, "created_at"), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(replan.find("based_on")->is_null());
  EXPECT_EQ(texts_of(*replan.find("entries"), "node"), journal_nodes(dir_ / "work/e2.jsonl", "node_queued"));
  for (const Value& entry : items(*replan.find("entries"))) {
    EXPECT_EQ(text_at(entry, "kind"), "node");
    EXPECT_EQ(text_at(entry, "action"), "build");
    EXPECT_TRUE(items(*entry.find("reasons")).empty()) << text_at(entry, "node");
  }
}

TEST_F(StateExplainE2e, AnUnreadableJournalLineOrSnapshotFile) {
  build_and_record("e1.jsonl", "s1.json", "");
  build_and_record("e2.jsonl", "s2.json", "s1.json", std::string(k_failing));
  const std::string args = " --earlier e1.jsonl --snapshot s1.json --retry";
  const Outcome whole = bench("$STATE_BENCH failures target/manifest.json e2.jsonl" + args);
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");

  const std::string journal = read_file(dir_ / "work/e2.jsonl");
  write_file(dir_ / "work/damaged.jsonl", journal.substr(0, journal.find('\n') + 1) + "{\"schema_version\": \n" +
                                              journal.substr(journal.find('\n') + 1));
  const Outcome damaged = bench("$STATE_BENCH failures target/manifest.json damaged.jsonl" + args);
  EXPECT_EQ(damaged.status, 0);
  EXPECT_EQ(damaged.out, whole.out);
  EXPECT_EQ(damaged.err, "state_bench: damaged.jsonl: 1 unreadable line\n");

  write_file(dir_ / "work/broken.json", "{\"schema_version\": {\"major\": 1");
  const Outcome broken = bench("$STATE_BENCH diff s1.json broken.json");
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("state_bench: broken.json: not a snapshot document: ")) << broken.err;
  const Outcome missing = bench("$STATE_BENCH history model.shop.stg_orders s1.json absent.json");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "state_bench: absent.json: can't read the snapshot: No such file or directory\n");
  const Outcome no_journal = bench("$STATE_BENCH replan absent.jsonl");
  EXPECT_EQ(no_journal.status, 1);
  EXPECT_EQ(no_journal.err, "state_bench: absent.jsonl: there is no such run journal\n");
  const Outcome no_entry = bench("$STATE_BENCH explain target/manifest.json source.shop.shop_raw.orders");
  EXPECT_EQ(no_entry.status, 1);
  EXPECT_EQ(no_entry.err, "state_bench: no plan entry for source.shop.shop_raw.orders\n");
}

}  // namespace
