// The building state commands end to end: the built program on a temporary copy of the example
// project with the stand-in dbt first on PATH, every dbt call logged (STANDIN_DBT_CALLS).

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::call_argv;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::standin_calls;

const Value& result_of(const Value& envelope);
std::string text_at(const Value& value, std::string_view key);

class StateRunE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
  }

  // The envelope `nuv --json {args}` printed, with dbt's calls logged; the status is checked.
  Value json_of(const std::string& args, int expected_status, const std::string& env = "") {
    last_ = run("$NUV --json " + args, calls_env() + " " + env);
    EXPECT_EQ(last_.status, expected_status) << last_.out << last_.err;
    auto parsed = nuv_core::json::parse(last_.out);
    EXPECT_TRUE(parsed.has_value()) << last_.out << last_.err;
    return parsed ? std::move(*parsed) : Value();
  }

  std::string calls_env() const { return "STANDIN_DBT_CALLS='" + calls_file().string() + "'"; }
  fs::path calls_file() const { return dir_ / "calls.jsonl"; }
  fs::path state_db() const { return dir_ / "work/.nuv/state.db"; }
  fs::path journals() const { return dir_ / "work/.nuv/state.db.runs"; }

  // The first build of the example: everything is built and recorded as snapshot 1.
  void build_everything() {
    const Value envelope = json_of("state build --dbt-output capture", 0);
    ASSERT_EQ(text_at(result_of(envelope), "outcome"), "succeeded") << last_.err;
  }

  // Times are kept to the second: a version measured apart from a build in the second the last run
  // ended can't tell the data is newer (a build's own measurement can), and what reads it is built.
  // Tests that need a later second than the last run's wait into it first.
  void next_second() { ASSERT_EQ(run("sleep 1").status, 0); }

  // A freshness measurement a second after the last run, in a target directory of its own (dbt
  // rewrites the manifest it measures with, without the compiled code the plan fingerprints).
  void measure_sources() {
    ASSERT_EQ(run("sleep 1 && dbt source freshness --quiet --target-path ../fresh").status, 0);
  }

  // The file of the example at `relative`, with `from` replaced by `to` once.
  void edit(const std::string& relative, std::string_view from, std::string_view to) {
    const fs::path path = dir_ / "work" / relative;
    std::string text = read_file(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << relative << " has no " << from;
    text.replace(at, from.size(), to);
    nuv_testing::write_file(path, text);
  }

  // Builds the example with `files` added (path and text), then, after an edit of `edited`, builds
  // again; checks that only model.shop.orders.v2 was rebuilt and that the build's selectors select
  // it alone.
  void rebuild_orders_v2(const std::vector<std::pair<std::string, std::string>>& files, const std::string& edited);
  // What the stand-in's own selection makes of the selectors of the one build logged: the models
  // `dbt ls` lists for them.
  nuv_testing::Outcome models_the_build_selects();

  std::size_t journal_count() const {
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(journals())) count += entry.path().extension() == ".jsonl";
    return count;
  }

  Outcome last_;
};

const Value& result_of(const Value& envelope) {
  static const Value none;
  const Value* result = envelope.find("result");
  return result != nullptr ? *result : none;
}

std::string text_at(const Value& value, std::string_view key) {
  const Value* found = value.find(key);
  return found != nullptr && found->as_string() != nullptr ? *found->as_string() : "(absent)";
}

// The rows of the report's `dbt` member as "name value (source)".
std::vector<std::string> dbt_rows(const Value& result) {
  std::vector<std::string> rows;
  const Value* dbt = result.find("dbt");
  if (dbt == nullptr || dbt->as_array() == nullptr) return rows;
  for (const Value& row : *dbt->as_array()) {
    rows.push_back(text_at(row, "name") + " " + text_at(row, "value") + " (" + text_at(row, "source") + ")");
  }
  return rows;
}

std::vector<std::string> left_out_ids(const Value& result) {
  std::vector<std::string> ids;
  const Value* left = result.find("left_out");
  if (left == nullptr || left->as_array() == nullptr) return ids;
  for (const Value& node : *left->as_array()) ids.push_back(text_at(node, "node"));
  return ids;
}

std::vector<std::string> ids_at(const Value& value, std::string_view key) {
  std::vector<std::string> ids;
  const Value* found = value.find(key);
  if (found == nullptr || found->as_array() == nullptr) return ids;
  for (const Value& id : *found->as_array()) ids.push_back(id.as_string() != nullptr ? id.as_string()->str() : "?");
  return ids;
}

// The plan entries as "name action first-reason-code", in plan order.
std::vector<std::string> plan_rows(const Value& plan) {
  std::vector<std::string> rows;
  const Value* entries = plan.find("entries");
  if (entries == nullptr || entries->as_array() == nullptr) return rows;
  for (const Value& entry : *entries->as_array()) {
    const Value* reasons = entry.find("reasons");
    std::string code = "(none)";
    if (reasons != nullptr && reasons->as_array() != nullptr && !reasons->as_array()->empty()) {
      code = text_at((*reasons->as_array())[0], "code");
    }
    rows.push_back(text_at(entry, "name") + " " + text_at(entry, "action") + " " + code);
  }
  return rows;
}

// The keys of a JSON object in their written order.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  if (object.as_object() == nullptr) return keys;
  for (const nuv_core::json::Member& member : *object.as_object()) keys.push_back(member.key.str());
  return keys;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The logged calls whose first argument is `command` (e.g. "build", "show").
std::vector<std::vector<std::string>> calls_of(const fs::path& file, std::string_view command) {
  std::vector<std::vector<std::string>> found;
  for (const Value& call : standin_calls(file)) {
    std::vector<std::string> argv = call_argv(call);
    if (!argv.empty() && argv[0] == command) found.push_back(std::move(argv));
  }
  return found;
}

// The values that follow --select in one call, up to the next option.
std::vector<std::string> selectors_of(const std::vector<std::string>& argv) {
  std::vector<std::string> selectors;
  auto at = std::find(argv.begin(), argv.end(), "--select");
  if (at == argv.end()) return selectors;
  for (++at; at != argv.end() && !at->starts_with("--"); ++at) selectors.push_back(*at);
  return selectors;
}

void StateRunE2e::rebuild_orders_v2(const std::vector<std::pair<std::string, std::string>>& files,
                                    const std::string& edited) {
  for (const auto& [path, text] : files) nuv_testing::write_file(dir_ / "work" / path, text);
  build_everything();
  next_second();
  edit(edited, "amount_paid from", "amount_paid, 2 as version from");
  fs::remove(calls_file());
  const Value built = json_of("state build --dbt-output capture", 0);
  EXPECT_EQ(ids_at(*result_of(built).find("record"), "advanced"), std::vector<std::string>{"model.shop.orders.v2"})
      << last_.err;
  const nuv_testing::Outcome listed = models_the_build_selects();
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("shop.marts.orders.v2\n"), std::string::npos) << listed.out;
  EXPECT_EQ(count_of(listed.out, "\n"), 1U) << listed.out;
}

nuv_testing::Outcome StateRunE2e::models_the_build_selects() {
  const auto builds = calls_of(calls_file(), "build");
  EXPECT_EQ(builds.size(), 1U);
  std::string selectors;
  if (!builds.empty()) {
    for (const std::string& selector : selectors_of(builds[0])) selectors += " " + selector;
  }
  return run("dbt ls --quiet --resource-type model --select" + selectors);
}

const std::vector<std::string> k_shop_nodes = {
    "stg_customers", "stg_orders", "stg_payments", "country_codes",
    "fct_orders", "customers_snapshot", "dim_customers", "customer_orders_wide"};

TEST_F(StateRunE2e, CompilePlansAndCreatesNoStateDatabase) {
  const Value envelope = json_of("state compile", 0);
  EXPECT_EQ(text_at(envelope, "command"), "state.run");
  EXPECT_EQ(text_at(result_of(envelope), "outcome"), "compiled");
  EXPECT_NE(last_.err.find("nuv ▸ compiled: nothing is built or recorded\n"), std::string::npos) << last_.err;
  EXPECT_FALSE(fs::exists(state_db()));
}

TEST_F(StateRunE2e, ADryRunTakesFullRefreshFromItsVariableAndWithholdsTheVars) {
  const Value envelope =
      json_of("state run --dry-run --vars \"{password: hunter2}\" --dbt-output capture", 0, "DBT_FULL_REFRESH=true");
  const Value& result = result_of(envelope);
  EXPECT_EQ(text_at(result, "outcome"), "dry_run");
  EXPECT_EQ(dbt_rows(result), (std::vector<std::string>{"vars [value removed] (flag)", "target_dir target (default)",
                                                        "full_refresh true (DBT_FULL_REFRESH)"}));
  // `state run` builds models only: the seed and the snapshot stay to build.
  EXPECT_EQ(left_out_ids(result),
            (std::vector<std::string>{"seed.shop.country_codes", "snapshot.shop.customers_snapshot"}));
  EXPECT_EQ(last_.out.find("hunter2"), std::string::npos);
  EXPECT_EQ(last_.err.find("hunter2"), std::string::npos) << last_.err;
  EXPECT_NE(last_.err.find("nuv ▸ dry run: nothing is built or recorded\n"), std::string::npos) << last_.err;
  EXPECT_FALSE(fs::exists(state_db()));

  // dbt got the vars and the full refresh as NUV's own flags, never the variable.
  const std::vector<Value> calls = standin_calls(calls_file());
  ASSERT_FALSE(calls.empty());
  for (const Value& call : calls) {
    EXPECT_EQ(call.find("env")->find("DBT_FULL_REFRESH"), nullptr);
    const std::vector<std::string> argv = call_argv(call);
    EXPECT_NE(std::find(argv.begin(), argv.end(), "{password: hunter2}"), argv.end());
  }
}

struct Refusal {
  std::string_view name;
  std::string_view args;
  std::string_view env;
  std::string_view message;  // the start of standard error
};

TEST_F(StateRunE2e, OptionsAndVariablesThatCantWorkAreUsageErrorsBeforeDbtRuns) {
  const Refusal refusals[] = {
      {"compile has no --dry-run", "state compile --dry-run", "", "error: unexpected argument '--dry-run' found"},
      {"snapshot has no --full-refresh", "state snapshot --full-refresh", "",
       "error: unexpected argument '--full-refresh' found"},
      {"the type options are build's", "state run --resource-type model", "",
       "error: unexpected argument '--resource-type' found"},
      {"no type left", "state build --resource-type seed --exclude-resource-type seed", "",
       "error[NUV-E0403]: --resource-type and --exclude-resource-type leave no type to build\n"},
      {"every type excluded",
       "state build --exclude-resource-type model --exclude-resource-type seed "
       "--exclude-resource-type snapshot",
       "", "error[NUV-E0403]: --resource-type and --exclude-resource-type leave no type to build\n"},
      {"a full refresh that is neither true nor false", "state build", "DBT_FULL_REFRESH=1",
       "error: invalid value '1' for '--full-refresh'"},
      {"a sampled build can't be recorded", "state build", "DBT_SAMPLE=1",
       "error[NUV-E0403]: unset DBT_SAMPLE for NUV runs; DBT_SAMPLE: it makes dbt build something other than the real "
       "thing (empty, sampled or one time window), which NUV can't record as a build\n"
       "  hint: these dbt settings change what dbt builds in ways NUV can't record; see `docs/cli.md`\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    fs::remove(calls_file());
    const Outcome outcome = run("$NUV " + std::string(refusal.args), calls_env() + " " + std::string(refusal.env));
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(outcome.err.substr(0, refusal.message.size()), refusal.message) << outcome.err;
    EXPECT_FALSE(fs::exists(calls_file())) << "dbt never started";
    EXPECT_FALSE(fs::exists(state_db()));
  }
}


TEST_F(StateRunE2e, TheFirstBuildBuildsEverythingAndRecordsOneSnapshot) {
  const Value envelope = json_of("state build --dbt-output capture", 0);
  const Value& result = result_of(envelope);
  EXPECT_EQ(text_at(envelope, "command"), "state.run");
  EXPECT_EQ(text_at(result, "outcome"), "succeeded");
  EXPECT_EQ(result.find("build")->as_uint(), 8U);
  EXPECT_EQ(result.find("based_on")->kind(), nuv_core::json::Kind::Null);
  EXPECT_EQ(result.find("record")->find("snapshot")->as_uint(), 1U);
  EXPECT_EQ(ids_at(*result.find("record"), "advanced").size(), 8U);
  EXPECT_EQ(text_at(*result.find("target"), "name"), "dev");

  const std::string& err = last_.err;
  EXPECT_EQ(err.find("nuv ▸ 1/5 dbt source freshness: how new each source's data is\n"), 0U) << err;
  for (std::string_view line : {"nuv ▸ 2/5 dbt compile: the code as it is now, for the plan\n",
                                "nuv ▸ 3/5 dbt compile --inline: which target dbt builds in\n",
                                "nuv ▸ plan: 8 to build, 0 to reuse\n",
                                "nuv ▸ 4/5 dbt build: 8 nodes and their tests, and the tests of 2 sources\n",
                                "nuv ▸ 5/5 dbt compile: the code as built, for the next plan\n",
                                "nuv ▸ fct_orders built in "}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  for (const std::string& node : k_shop_nodes) {
    EXPECT_EQ(count_of(err, "nuv ▸ " + node + " built in "), 1U) << node << "\n" << err;
  }
  // Nothing recorded yet, so nothing to reuse and no table to look for.
  EXPECT_EQ(err.find("dbt show"), std::string::npos) << err;
  EXPECT_TRUE(calls_of(calls_file(), "show").empty());
  EXPECT_EQ(calls_of(calls_file(), "build").size(), 1U);
}

TEST_F(StateRunE2e, AnEditRebuildsWhatReadsItAndTheJournalTellsTheRun) {
  build_everything();
  measure_sources();
  const Value reused = json_of("state plan --sources ../fresh/sources.json", 0);
  std::vector<std::string> want;
  for (const std::string& node : k_shop_nodes) want.push_back(node + " reuse unchanged");
  EXPECT_EQ(plan_rows(*result_of(reused).find("plan")), want);

  // A real change of the code, compiled again: it and what reads it are built, each with why.
  edit("models/staging/stg_orders.sql", "    id as order_id,", "    cast(id as integer) as order_id,");
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  const Value edited = json_of("state plan --sources ../fresh/sources.json", 0);
  EXPECT_EQ(plan_rows(*result_of(edited).find("plan")),
            (std::vector<std::string>{"stg_customers reuse unchanged", "stg_orders build code_changed",
                                      "stg_payments reuse unchanged", "country_codes reuse unchanged",
                                      "fct_orders build upstream_code_changed", "customers_snapshot reuse unchanged",
                                      "dim_customers build upstream_code_changed",
                                      "customer_orders_wide build upstream_code_changed"}));
  for (const Value& entry : *result_of(edited).find("plan")->find("entries")->as_array()) {
    EXPECT_FALSE(entry.find("evidence")->as_array()->empty()) << text_at(entry, "name");
  }

  // On a terminal: styled lines, one relation check, one build of exactly the four.
  fs::remove(calls_file());
  last_ = run("script -qec \"$NUV --json state build --dbt-output capture >../tty.json\" ../tty.txt >/dev/null",
              calls_env() + " TERM=xterm");
  ASSERT_EQ(last_.status, 0) << read_file(dir_ / "tty.txt");
  const std::string tty = read_file(dir_ / "tty.txt");
  EXPECT_NE(tty.find("\x1b[1;36mnuv ▸\x1b[0m \x1b[1m1/6 \x1b[0mdbt source freshness: how new each source's data is\r\n"),
            std::string::npos)
      << tty;
  EXPECT_NE(tty.find("\x1b[1;36mnuv ▸\x1b[0m \x1b[1m\x1b[0mplan: 4 to build, 4 to reuse\r\n"), std::string::npos) << tty;
  EXPECT_NE(tty.find("\x1b[1;36mnuv ▸\x1b[0m \x1b[1m4/6 \x1b[0mdbt show: are the tables of 5 nodes NUV would reuse "
                     "still there?\r\n"),
            std::string::npos)
      << tty;
  EXPECT_EQ(calls_of(calls_file(), "show").size(), 1U);
  const nuv_testing::Outcome listed = models_the_build_selects();
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(count_of(listed.out, "\n"), 4U) << listed.out;
  for (std::string_view node : {"shop.staging.stg_orders\n", "shop.marts.fct_orders\n", "shop.marts.dim_customers\n",
                                "shop.marts.customer_orders_wide\n"}) {
    EXPECT_NE(listed.out.find(node), std::string::npos) << node << listed.out;
  }

  auto parsed = nuv_core::json::parse(read_file(dir_ / "tty.json"));
  ASSERT_TRUE(parsed.has_value());
  const Value& result = result_of(*parsed);
  EXPECT_EQ(text_at(result, "outcome"), "succeeded");
  EXPECT_EQ(result.find("based_on")->as_uint(), 1U);
  EXPECT_EQ(result.find("record")->find("snapshot")->as_uint(), 2U);
  EXPECT_EQ(ids_at(*result.find("record"), "advanced"),
            (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers",
                                      "model.shop.fct_orders", "model.shop.stg_orders"}));

  // The journal: compact lines from run_started to run_finished, which the report's stats fold.
  const std::string run_id = text_at(*result.find("execution"), "run_id");
  EXPECT_EQ(text_at(result, "journal"), ".nuv/state.db.runs/" + run_id + ".jsonl");
  const std::string journal = read_file(dir_ / "work" / text_at(result, "journal"));
  ASSERT_FALSE(journal.empty());
  std::vector<Value> lines;
  for (std::size_t start = 0; start < journal.size();) {
    const std::size_t end = journal.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "every line ends with a line feed";
    const std::string_view line = std::string_view(journal).substr(start, end - start);
    auto event = nuv_core::json::parse(line);
    ASSERT_TRUE(event.has_value()) << line;
    EXPECT_EQ(nuv_core::json::to_compact(*event), line) << "written compact";
    lines.push_back(std::move(*event));
    start = end + 1;
  }
  EXPECT_EQ(keys_of(lines.front()), (std::vector<std::string>{"schema_version", "run_id", "scope", "at", "kind",
                                                                "nodes", "mode", "live"}));
  EXPECT_EQ(text_at(lines.front(), "kind"), "run_started");
  EXPECT_EQ(text_at(lines.front(), "run_id"), run_id);
  EXPECT_EQ(text_at(lines.front(), "scope"), "shop/default");
  EXPECT_EQ(keys_of(lines.back()),
            (std::vector<std::string>{"schema_version", "run_id", "scope", "at", "kind", "outcome"}));
  EXPECT_EQ(text_at(lines.back(), "kind"), "run_finished");
  EXPECT_EQ(text_at(lines.back(), "outcome"), "succeeded");
  std::size_t finished = 0;
  for (const Value& line : lines) {
    if (text_at(line, "kind") != "node_finished") continue;
    ++finished;
    EXPECT_EQ(keys_of(line), (std::vector<std::string>{"schema_version", "run_id", "scope", "at", "kind", "node",
                                                         "stats"}));
  }
  EXPECT_EQ(finished, 4U);
  const Value& stats = *result.find("run_stats");
  EXPECT_EQ(text_at(stats, "run_id"), run_id);
  EXPECT_EQ(text_at(stats, "outcome"), "succeeded");
  EXPECT_EQ(stats.find("nodes")->as_array()->size(), 4U);
  EXPECT_EQ(stats.find("totals")->find("by_status")->find("success")->as_uint(), 4U);
}

TEST_F(StateRunE2e, AfterABuildThePlanReusesWhatItBuiltAndWhatItReused) {
  const auto all_reused = [&](std::string_view when) {
    SCOPED_TRACE(when);
    const Value planned = json_of("state plan --sources ../fresh/sources.json", 0);
    std::vector<std::string> want;
    for (const std::string& node : k_shop_nodes) want.push_back(node + " reuse unchanged");
    EXPECT_EQ(plan_rows(*result_of(planned).find("plan")), want) << last_.out;
  };
  // The incremental fct_orders was built from nothing; dbt now compiles it as an incremental
  // run, and that is the code recorded.
  build_everything();
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  measure_sources();
  all_reused("dbt compiled again after the build");

  // A build of part of the project leaves a manifest with the code of every node.
  edit("models/staging/stg_payments.sql", "from source", "from source where 1 = 1");
  next_second();
  const Value built = json_of("state build --dbt-output capture", 0);
  ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
  EXPECT_EQ(ids_at(*result_of(built).find("record"), "advanced"),
            (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers",
                                      "model.shop.fct_orders", "model.shop.stg_payments"}));
  EXPECT_NE(last_.err.find("nuv ▸ 6/6 dbt compile: the code as built, for the next plan\n"), std::string::npos)
      << last_.err;
  measure_sources();
  all_reused("right after a build of part of the project");

  // Without its table, dbt compiles the incremental branch no more: the plan says the table is
  // missing, not that the code changed.
  nuv_testing::write_file(dir_ / "drop.py", "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                                            "c.execute(\"drop table fct_orders\")\nc.commit()\n");
  ASSERT_EQ(run("python3 ../drop.py \"$SHOP_DB\"").status, 0);
  const Value dropped = json_of("state build --dry-run --dbt-output capture", 0);
  const std::vector<std::string> dropped_rows = plan_rows(*result_of(dropped).find("plan"));
  EXPECT_NE(std::find(dropped_rows.begin(), dropped_rows.end(), "fct_orders build relation_missing"), dropped_rows.end())
      << last_.out;
  ASSERT_EQ(json_of("state build --dbt-output capture", 0).kind(), nuv_core::json::Kind::Object);
  measure_sources();

  // A real edit of the incremental model is still a change of its code.
  edit("models/marts/fct_orders.sql", "coalesce(payments.payment_count, 0)", "coalesce(payments.payment_count, 0) + 0");
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  const Value edited = json_of("state plan --sources ../fresh/sources.json", 0);
  const std::vector<std::string> rows = plan_rows(*result_of(edited).find("plan"));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "fct_orders build code_changed"), rows.end()) << last_.out;
}

TEST_F(StateRunE2e, ASqlErrorKeepsTheFailedNodeAndWhatReadsIt) {
  build_everything();
  next_second();
  edit("models/marts/fct_orders.sql", "\nselect\n", "\nselec\n");
  const Value envelope = json_of("state build --dbt-output capture", 1);
  const Value& result = result_of(envelope);
  EXPECT_EQ(text_at(result, "outcome"), "failed");
  const Value& diagnostic = (*envelope.find("diagnostics")->as_array())[0];
  EXPECT_EQ(text_at(diagnostic, "code"), "NUV-E0404");
  EXPECT_EQ(text_at(diagnostic, "message"),
            "the run didn't fully succeed (3 nodes failed, were skipped or failed their tests; 0 checks failed)");
  EXPECT_EQ(text_at(diagnostic, "hint"),
            "nodes that built and passed their tests were recorded; the others keep their last successful state and "
            "are built (and tested) next run");
  const Value& kept = *result.find("record")->find("kept");
  EXPECT_EQ(keys_of(kept), (std::vector<std::string>{"model.shop.customer_orders_wide", "model.shop.dim_customers",
                                                       "model.shop.fct_orders"}));
  EXPECT_EQ(text_at(kept, "model.shop.fct_orders"), "failed; its last successful state is kept");
  EXPECT_EQ(text_at(kept, "model.shop.dim_customers"), "was skipped; its last successful state is kept");
  EXPECT_EQ(text_at(kept, "model.shop.customer_orders_wide"), "was skipped; its last successful state is kept");
  EXPECT_TRUE(ids_at(*result.find("record"), "advanced").empty());
  EXPECT_NE(last_.err.find("nuv ▸ fct_orders failed in "), std::string::npos) << last_.err;
  EXPECT_NE(last_.err.find("nuv ▸ dim_customers skipped\n"), std::string::npos) << last_.err;

  // In text the same error follows the report.
  const nuv_testing::Outcome shown = run("$NUV state build --dbt-output capture", calls_env());
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.err.find("error[NUV-E0404]: the run didn't fully succeed (3 nodes failed, were skipped or failed "
                           "their tests; 0 checks failed)\n  hint: nodes that built and passed their tests were "
                           "recorded; the others keep their last successful state and are built (and tested) next "
                           "run\n"),
            std::string::npos)
      << shown.err;
  EXPECT_NE(shown.out.find("outcome: failed\n"), std::string::npos) << shown.out;
}

// The lines under "What dbt said" in a plain report, up to the next empty line; empty without it.
std::vector<std::string> captured_block(const std::string& out) {
  const std::string heading = "\nWhat dbt said\n\n";
  const std::size_t at = out.find(heading);
  if (at == std::string::npos) return {};
  const std::size_t from = at + heading.size();
  return nuv_testing::lines_of(out.substr(from, out.find("\n\n", from) - from));
}

// With dbt's output captured, what dbt said of each failure follows the failure section, as dbt
// said it less literal values and SQL: of a model in a build, of a test in `state test`. Shown on
// standard error instead, it isn't repeated.
TEST_F(StateRunE2e, CapturedOutputOfTheFailuresFollowsTheirExplanations) {
  build_everything();
  next_second();
  edit("models/marts/fct_orders.sql", "select", "select 1 as edited,");
  const Outcome failed = run("STANDIN_DBT_FAIL=fct_orders $NUV --output plain state build --dbt-output capture");
  EXPECT_EQ(failed.status, 1) << failed.err;
  std::vector<std::string> said = captured_block(failed.out);
  ASSERT_EQ(said.size(), 5U) << failed.out;
  EXPECT_EQ(said[0], "fct_orders  Literal values and SQL removed.");
  EXPECT_TRUE(said[1].starts_with("  ") &&
              said[1].find(" ERROR creating sql incremental model main.fct_orders ") != std::string::npos)
      << said[1];
  EXPECT_EQ(std::vector<std::string>(said.begin() + 2, said.end()),
            (std::vector<std::string>{"  Database Error in model fct_orders (models/marts/fct_orders.sql)",
                                      "  forced failure (STANDIN_DBT_FAIL)",
                                      "  compiled code at target/run/shop/models/marts/fct_orders.sql"}));
  EXPECT_LT(failed.out.find("\ndbt said: forced failure"), failed.out.find("\nWhat dbt said\n")) << failed.out;
  EXPECT_EQ(failed.err.find("Database Error"), std::string::npos) << "captured, not shown: " << failed.err;

  const Outcome shown = run("STANDIN_DBT_FAIL=fct_orders $NUV --output plain state build --dbt-output stderr");
  EXPECT_EQ(shown.status, 1) << shown.err;
  EXPECT_NE(shown.err.find("  Database Error in model fct_orders (models/marts/fct_orders.sql)\n"), std::string::npos)
      << shown.err;
  EXPECT_EQ(shown.out.find("What dbt said"), std::string::npos) << shown.out;

  // Built without its tests, then tested: the failing test's lines.
  ASSERT_EQ(run("$NUV state run --select fct_orders --dbt-output capture").status, 0);
  const Outcome tested =
      run("STANDIN_DBT_FAIL=unique_fct_orders_order_id $NUV --output plain state test --dbt-output capture");
  EXPECT_EQ(tested.status, 1) << tested.err;
  said = captured_block(tested.out);
  ASSERT_EQ(said.size(), 5U) << tested.out;
  EXPECT_EQ(said[0], "unique on fct_orders.order_id  Literal values and SQL removed.");
  EXPECT_NE(said[1].find(" FAIL 1 unique_fct_orders_order_id "), std::string::npos) << said[1];
  EXPECT_EQ(std::vector<std::string>(said.begin() + 2, said.end()),
            (std::vector<std::string>{"  Failure in test unique_fct_orders_order_id (models/marts/marts.yml)",
                                      "  Got 1 result, configured to fail if != [value removed]",
                                      "  compiled code at target/compiled/shop/models/marts/marts.yml"}));
}

TEST_F(StateRunE2e, OldJournalsArePrunedAndASourceTestOnlyRunIsRecorded) {
  build_everything();
  next_second();
  // Sixty journals of an hour ago, and a file that is no journal.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int n = 0; n < 60; ++n) {
    const fs::path old = journals() / ("old-" + std::to_string(n) + ".jsonl");
    nuv_testing::write_file(old, "{}\n");
    fs::last_write_time(old, hour_ago);
  }
  nuv_testing::write_file(journals() / "notes.txt", "kept\n");
  fs::last_write_time(journals() / "notes.txt", hour_ago);

  // A new test on a source: nothing to build, one source to test, and its result is recorded.
  edit("models/staging/sources.yml",
       "        description: One row per payment; an order can be paid in several parts.\n",
       "        description: One row per payment; an order can be paid in several parts.\n"
       "        columns:\n          - name: id\n            data_tests:\n              - not_null\n");
  const Value tested = json_of("state build --dbt-output capture", 0);
  const Value& result = result_of(tested);
  EXPECT_EQ(text_at(result, "outcome"), "succeeded");
  EXPECT_EQ(result.find("build")->as_uint(), 0U);
  EXPECT_NE(last_.err.find("nuv ▸ 5/6 dbt build: 0 nodes and their tests, and the tests of 1 source\n"),
            std::string::npos)
      << last_.err;
  const Value& record = *result.find("record");
  EXPECT_EQ(record.find("snapshot")->as_uint(), 2U);
  EXPECT_TRUE(ids_at(record, "advanced").empty());
  EXPECT_EQ(ids_at(*record.find("source_tests"), "passed"), (std::vector<std::string>{"source.shop.shop_raw.payments"}));

  EXPECT_EQ(journal_count(), 50U);
  EXPECT_TRUE(fs::exists(journals() / "notes.txt"));
  EXPECT_FALSE(fs::exists(journals() / "old-0.jsonl")) << "the oldest went first";

  // Everything recorded: dbt prepares, checks the tables, and builds nothing.
  next_second();
  fs::remove(calls_file());
  const Value again = json_of("state build --dbt-output capture", 0);
  EXPECT_EQ(text_at(result_of(again), "outcome"), "nothing_to_build");
  EXPECT_NE(last_.err.find("nuv ▸ nothing to build, so dbt doesn't run again\n"), std::string::npos) << last_.err;
  EXPECT_TRUE(calls_of(calls_file(), "build").empty());
  EXPECT_EQ(journal_count(), 50U);
}

TEST_F(StateRunE2e, AfterATargetChangeOnlyWhatWasBuiltThereIsRecorded) {
  build_everything();
  // Another warehouse is another target; `state run` builds the models only, and dim_customers
  // fails there without the seed it reads.
  const std::string other = "SHOP_DB='" + (dir_ / "other.db").string() + "'";
  next_second();
  const Value ran = json_of("state run --dbt-output capture", 1, other);
  const Value& result = result_of(ran);
  EXPECT_EQ(text_at(result, "outcome"), "failed");
  EXPECT_EQ(result.find("based_on")->as_uint(), 1U);
  EXPECT_EQ(ids_at(*result.find("record"), "advanced"),
            (std::vector<std::string>{"model.shop.fct_orders", "model.shop.stg_customers", "model.shop.stg_orders",
                                      "model.shop.stg_payments"}));
  // Nothing recorded in the first target is carried into the second: the seed, the snapshot and
  // the nodes that didn't build there were never built in it.
  next_second();
  const Value planned = json_of("state build --dry-run --dbt-output capture", 0, other);
  EXPECT_EQ(plan_rows(*result_of(planned).find("plan")),
            (std::vector<std::string>{"stg_customers reuse unchanged", "stg_orders reuse unchanged",
                                      "stg_payments reuse unchanged", "country_codes build never_built",
                                      "fct_orders reuse unchanged", "customers_snapshot build never_built",
                                      "dim_customers build never_built", "customer_orders_wide build never_built"}));
}


TEST_F(StateRunE2e, ALoadWithinTheSameSecondIsNewData) {
  build_everything();
  // The loader lands the orders again, first at .100 of a second and then 0.8 s later: the
  // second load is new data, however close to the first.
  auto land_orders_at = [&](std::string_view loaded_at) {
    nuv_testing::write_file(dir_ / "land.py",
                            "import sqlite3, sys\nc = sqlite3.connect(sys.argv[1])\n"
                            "c.execute(\"update raw_orders set _loaded_at = ?\", (sys.argv[2],))\nc.commit()\n");
    ASSERT_EQ(run("python3 ../land.py \"$SHOP_DB\" " + std::string(loaded_at)).status, 0);
  };
  land_orders_at("2026-03-01T09:00:00.100Z");
  next_second();
  const Value first = json_of("state build --dbt-output capture", 0);
  ASSERT_EQ(text_at(result_of(first), "outcome"), "succeeded") << last_.err;
  land_orders_at("2026-03-01T09:00:00.900Z");
  next_second();
  const Value planned = json_of("state build --dry-run --dbt-output capture", 0);
  const std::vector<std::string> rows = plan_rows(*result_of(planned).find("plan"));
  for (std::string_view row : {"stg_orders build new_upstream_data", "stg_customers reuse unchanged"}) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << "\n" << last_.err;
  }
}

// A build measures its sources itself while it holds the run lock, after every recorded build
// has ended: a measurement that falls in the second the last build ended is after it. The wrapped
// dbt makes that second certain: every node of a build ends at the last node's end, and the next
// measurement is dated then. The same file read without measuring proves nothing of the kind.
TEST_F(StateRunE2e, ABuildsOwnMeasurementInTheSecondTheLastBuildEndedIsAfterIt) {
  const std::string target = (dir_ / "work/target").string();
  const std::string ended = (dir_ / "last-build-ended").string();
  nuv_testing::write_file(
      dir_ / "same_second.py",
      "import json, sys\n"
      "def rewrite(path, change):\n"
      "    with open(path) as f: doc = json.load(f)\n"
      "    change(doc)\n"
      "    with open(path, \"w\") as f: json.dump(doc, f)\n"
      "def end_together(doc):\n"
      "    last = max(t[\"completed_at\"] for r in doc[\"results\"] for t in r[\"timing\"])\n"
      "    for r in doc[\"results\"]:\n"
      "        for t in r[\"timing\"]: t[\"completed_at\"] = last\n"
      "    with open(\"" + ended + "\", \"w\") as f: f.write(last)\n"
      "def dated_then(doc):\n"
      "    with open(\"" + ended + "\") as f: doc[\"metadata\"][\"generated_at\"] = f.read()\n"
      "if sys.argv[1] == \"build\": rewrite(\"" + target + "/run_results.json\", end_together)\n"
      "else: rewrite(\"" + target + "/sources.json\", dated_then)\n");
  nuv_testing::write_file(dir_ / "work/same-second-dbt",
                          "#!/bin/sh\n"
                          "case \"$1\" in\n"
                          "  build|source) dbt \"$@\"; status=$?; python3 ../same_second.py \"$1\" || exit 99\n"
                          "    exit $status;;\n"
                          "esac\n"
                          "exec dbt \"$@\"\n");
  fs::permissions(dir_ / "work/same-second-dbt", fs::perms::owner_all);
  const std::string dbt = " --dbt \"$PWD/same-second-dbt\" --dbt-output capture";
  const Value first = json_of("state build" + dbt, 0);
  ASSERT_EQ(text_at(result_of(first), "outcome"), "succeeded") << last_.err;

  std::vector<std::string> reused;
  for (const std::string& node : k_shop_nodes) reused.push_back(node + " reuse unchanged");
  const Value measured = json_of("state build --dry-run" + dbt, 0);
  EXPECT_EQ(plan_rows(*result_of(measured).find("plan")), reused) << last_.out;

  const Value apart = json_of("state build --dry-run --no-source-freshness" + dbt, 0);
  EXPECT_EQ(plan_rows(*result_of(apart).find("plan")),
            (std::vector<std::string>{
                "stg_customers build missing_data_evidence", "stg_orders build missing_data_evidence",
                "stg_payments build missing_data_evidence", "country_codes reuse unchanged",
                "fct_orders build new_upstream_data", "customers_snapshot build new_upstream_data",
                "dim_customers build new_upstream_data", "customer_orders_wide build new_upstream_data"}))
      << last_.out;
  EXPECT_NE(last_.out.find("no usable evidence of the data in shop_raw.payments (its version was measured before "
                           "the last build)"),
            std::string::npos)
      << last_.out;
}

TEST_F(StateRunE2e, ADottedModelNameIsBuiltInPart) {
  rebuild_orders_v2({{"models/marts/orders.v2.sql", "select order_id, amount_paid from {{ ref(\"fct_orders\") }}\n"}},
                    "models/marts/orders.v2.sql");
}

TEST_F(StateRunE2e, OneVersionOfAVersionedModelIsBuiltInPart) {
  rebuild_orders_v2({{"models/marts/orders.yml", "version: 2\nmodels:\n  - name: orders\n    latest_version: 2\n"
                                                 "    versions:\n      - v: 1\n      - v: 2\n"},
                     {"models/marts/orders_v1.sql", "select order_id from {{ ref(\"fct_orders\") }}\n"},
                     {"models/marts/orders_v2.sql", "select order_id, amount_paid from {{ ref(\"fct_orders\") }}\n"}},
                    "models/marts/orders_v2.sql");
}

TEST_F(StateRunE2e, FullRefreshReachesThePlanAndDbt) {
  build_everything();
  fs::remove(calls_file());
  const Value envelope = json_of("state seed --full-refresh --dbt-output capture", 0);
  const Value& result = result_of(envelope);
  EXPECT_EQ(text_at(result, "outcome"), "succeeded");
  EXPECT_EQ(result.find("build")->as_uint(), 1U);
  const std::vector<std::string> rows = plan_rows(*result.find("plan"));
  EXPECT_NE(std::find(rows.begin(), rows.end(), "country_codes build full_refresh_requested"), rows.end());
  const auto seeds = calls_of(calls_file(), "seed");
  ASSERT_EQ(seeds.size(), 1U);
  EXPECT_NE(std::find(seeds[0].begin(), seeds[0].end(), "--full-refresh"), seeds[0].end());
}


// The compile after a build, with dbt wrapped: `after-build` (a shell line) runs once the build
// step's dbt has exited, the one window where a file saved while dbt ran changes what the compile
// after it reads; `compile-after-build` runs before that compile's dbt (and may end the call).
class PostBuildCompileE2e : public StateRunE2e {
 protected:
  void wrap_dbt(const std::string& after_build, const std::string& compile_after_build = "") {
    nuv_testing::write_file(dir_ / "work/wrapped-dbt",
                            "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  build) dbt \"$@\"; status=$?; " + after_build + "\n    exit $status;;\n"
                            "  compile) case \"$*\" in *nuv-compiled*) " + compile_after_build + "\n    ;; esac;;\n"
                            "esac\n"
                            "exec dbt \"$@\"\n");
    fs::permissions(dir_ / "work/wrapped-dbt", fs::perms::owner_all);
    fs::create_directories(dir_ / "marks");
  }
  std::string wrapped() const { return "--dbt \"$PWD/wrapped-dbt\""; }

  // The plan against sources measured after the last run, as "name action reason".
  std::vector<std::string> plan_now() {
    measure_sources();
    return plan_rows(*result_of(json_of("state plan --sources ../fresh/sources.json", 0)).find("plan"));
  }

  static std::vector<std::string> all_reused() {
    std::vector<std::string> rows;
    for (const std::string& node : k_shop_nodes) rows.push_back(node + " reuse unchanged");
    return rows;
  }
};

TEST_F(PostBuildCompileE2e, AnEditSavedWhileTheBuildRunsIsBuiltByTheNextBuild) {
  struct Case {
    std::string file, from, to;
    std::vector<std::string> built;  // "name reason" of what the next plan builds, in plan order
  };
  const Case cases[] = {
      {"models/marts/customer_orders_wide.sql", "select *", "select distinct *",
       {"customer_orders_wide code_changed"}},
      // An incremental model, whose compile after the build differs from its build's code anyway.
      {"models/marts/fct_orders.sql", "coalesce(payments.payment_count, 0) as payment_count",
       "coalesce(payments.payment_count, 0) + 0 as payment_count",
       {"fct_orders code_changed", "dim_customers upstream_code_changed", "customer_orders_wide upstream_code_changed"}},
      // An ephemeral model is compiled into its reader: the reader's own file is unchanged.
      {"models/intermediate/int_order_payments.sql", "count(*) as payment_count", "count(*) + 0 as payment_count",
       {"fct_orders code_changed", "dim_customers upstream_code_changed", "customer_orders_wide upstream_code_changed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(run("rm -rf .nuv target \"$SHOP_DB\" && dbt parse --quiet").status, 0);
    const std::string quoted_from = c.from, quoted_to = c.to;
    wrap_dbt("/usr/bin/python3 -c \"import sys; p, a, b = sys.argv[1:]; t = open(p).read(); "
             "open(p, \\\"w\\\").write(t.replace(a, b, 1))\" \"" + c.file + "\" \"" + quoted_from + "\" \"" +
             quoted_to + "\"");
    const Value built = json_of("state build " + wrapped() + " --dbt-output capture", 0);
    ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
    ASSERT_NE(read_file(dir_ / "work" / c.file).find(c.to), std::string::npos) << "the wrapper made the edit";

    std::vector<std::string> want;
    for (const std::string& node : k_shop_nodes) {
      std::string row = node + " reuse unchanged";
      for (const std::string& changed : c.built) {
        if (changed.starts_with(node + " ")) row = node + " build " + changed.substr(node.size() + 1);
      }
      want.push_back(row);
    }
    EXPECT_EQ(plan_now(), want) << last_.out;

    // The next build builds the edit, and then there is nothing left to build.
    next_second();
    ASSERT_EQ(text_at(result_of(json_of("state build --dbt-output capture", 0)), "outcome"), "succeeded") << last_.err;
    EXPECT_EQ(plan_now(), all_reused()) << last_.out;
    // The next case starts from the example as it was.
    edit(c.file, c.to, c.from);
  }
}

TEST_F(PostBuildCompileE2e, ABuildOfOneNodeCompilesOnlyThatNodeAfterwardsAndKeepsEveryNodesCode) {
  build_everything();
  edit("models/marts/customer_orders_wide.sql", "select *", "select distinct *");
  next_second();
  fs::remove(calls_file());
  const Value built = json_of("state build --dbt-output capture", 0);
  ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
  EXPECT_EQ(ids_at(*result_of(built).find("record"), "advanced"),
            (std::vector<std::string>{"model.shop.customer_orders_wide"}));
  std::vector<std::vector<std::string>> after;
  for (const std::vector<std::string>& call : calls_of(calls_file(), "compile")) {
    if (std::any_of(call.begin(), call.end(), [](const std::string& arg) { return arg.ends_with("/nuv-compiled"); })) {
      after.push_back(call);
    }
  }
  ASSERT_EQ(after.size(), 1U);
  const std::vector<std::string> selectors = selectors_of(after[0]);
  ASSERT_EQ(selectors.size(), 1U);
  EXPECT_NE(selectors[0].find("customer_orders_wide"), std::string::npos) << selectors[0];
  EXPECT_EQ(selectors, selectors_of(calls_of(calls_file(), "build").at(0)));

  // The manifest the next plan reads still holds every model's and snapshot's code.
  auto manifest = nuv_core::json::parse(read_file(dir_ / "work/target/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  std::size_t with_code = 0;
  for (const auto& member : manifest->find("nodes")->as_object()->members()) {
    const std::string type = text_at(member.value, "resource_type");
    if (type != "model" && type != "snapshot") continue;
    EXPECT_NE(text_at(member.value, "compiled_code"), "(absent)") << member.key.view();
    ++with_code;
  }
  EXPECT_EQ(with_code, 8U);
  EXPECT_EQ(plan_now(), all_reused()) << last_.out;
}

TEST_F(PostBuildCompileE2e, ACompileAfterTheBuildThatFailsRecordsTheBuildsOwnCode) {
  wrap_dbt("", "echo \"Compilation Error: the disk is full\" >&2; exit 2");
  const Value built = json_of("state build " + wrapped() + " --dbt-output capture", 0);
  const Value& result = result_of(built);
  ASSERT_EQ(text_at(result, "outcome"), "succeeded") << last_.err;
  EXPECT_EQ(result.find("record")->find("advanced")->as_array()->size(), 8U);
  EXPECT_NE(last_.out.find("the code couldn't be compiled after the build ("), std::string::npos) << last_.out;
  EXPECT_NE(last_.out.find("the run is recorded with the code the build compiled, so an incremental model built from "
                           "scratch here is built once more by the next `nuv state build`"),
            std::string::npos)
      << last_.out;
  // What the warning says: the plan from the build's own code reuses everything, and once dbt
  // compiles the incremental model's other branch, that model (and what reads it) is built again.
  EXPECT_EQ(plan_now(), all_reused()) << last_.out;
  ASSERT_EQ(run("dbt compile --quiet").status, 0);
  const std::vector<std::string> rows = plan_now();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "fct_orders build code_changed"), rows.end()) << last_.out;
  next_second();
  ASSERT_EQ(text_at(result_of(json_of("state build --dbt-output capture", 0)), "outcome"), "succeeded") << last_.err;
  EXPECT_EQ(plan_now(), all_reused()) << last_.out;
}

// A compile after the build that fails, or whose dbt is killed, leaves the run's journal ending
// with one more run_finished: the build's outcome, with what the compile did.
TEST_F(PostBuildCompileE2e, ACompileAfterTheBuildThatFailsOrIsKilledIsToldByTheJournal) {
  struct Case {
    std::string_view name;
    std::string compile;  // the shell line run in place of the compile's dbt
    std::string_view error;
  };
  const Case cases[] = {
      {"failed", "echo \"Compilation Error in model fct_orders (models/marts/fct_orders.sql)\" >&2; "
                 "echo \"  the disk is full\" >&2; exit 2",
       R"("error":{"kind":"Compilation Error","message":"the compile after the build failed: the disk is full",)"
       R"J("details_at":"dbt's log file (logs/dbt.log in the project, unless --log-path)"}})J"},
      {"killed", "kill -KILL $$",
       R"J("error":{"kind":null,"message":"the compile after the build failed",)J"
       R"J("details_at":"dbt's log file (logs/dbt.log in the project, unless --log-path)"}})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run("rm -rf .nuv target \"$SHOP_DB\" && dbt parse --quiet").status, 0);
    wrap_dbt("", c.compile);
    const Value built = json_of("state build " + wrapped() + " --dbt-output capture", 0);
    ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
    const std::vector<std::string> lines = nuv_testing::lines_of(run("cat .nuv/state.db.runs/*.jsonl").out);
    ASSERT_GE(lines.size(), 2U);
    // The build's own end, then the compile's.
    EXPECT_NE(lines[lines.size() - 2].find(R"("kind":"run_finished","outcome":"succeeded"})"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find(std::string(R"("kind":"run_finished","outcome":"succeeded",)") + std::string(c.error)),
              std::string::npos)
        << lines.back();
    // Readers that fold the journal still read a succeeded run.
    const Outcome history = run("$NUV --json state history");
    EXPECT_NE(history.out.find("\"outcome\": \"succeeded\""), std::string::npos) << history.out << history.err;
  }
}

TEST_F(PostBuildCompileE2e, AnInterruptDuringTheCompileAfterTheBuildRecordsTheBuildAndEndsItsJournalStopped) {
  wrap_dbt("", "echo $$ > \"$MARKS/compiling\"; STANDIN_DBT_SLEEP=120 exec dbt \"$@\"");
  const Outcome outcome = run(
      "set -m; $NUV state build " + wrapped() + " --dbt-output capture >nuv.out 2>nuv.err & nuv=$!; " +
      // The compile after the build has started: its dbt wrote its pid.
      nuv_testing::wait_until("[ -s \"$MARKS/compiling\" ]", "the compile after the build",
                              "echo \"the compile never started\"") +
      "kill -INT $nuv; wait $nuv; echo \"status $?\"; dbt=$(cat \"$MARKS/compiling\"); " +
      nuv_testing::wait_until("! kill -0 $dbt 2>/dev/null", "dbt to end", "echo \"dbt $dbt is still running\"") +
      "cat nuv.err; cat nuv.out",
      "MARKS='" + (dir_ / "marks").string() + "'");
  EXPECT_NE(outcome.out.find("status 130\n"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("still running"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.out.find("never started"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("error[NUV-E0404]: interrupted by SIGINT during the compile after the build: dbt was "
                             "stopped; the build's results were recorded\n"),
            std::string::npos)
      << outcome.out;
  // The journal's last word is the stop, whatever the build's own end said before it.
  const Outcome journal = run("tail -n 1 .nuv/state.db.runs/*.jsonl");
  EXPECT_NE(journal.out.find(R"("kind":"run_finished","outcome":"unknown","error":{"kind":null,"message":"the )"
                             R"(compile after the build was stopped; the build's results were recorded")"),
            std::string::npos)
      << journal.out;
  // The build was recorded with its own code: reused while nothing changed.
  EXPECT_EQ(plan_now(), all_reused()) << last_.out;
}

// Edits that reach a node's compiled code, by every way one can: its own file, an ephemeral model
// inlined into it, a macro it calls (directly, through an ephemeral parent, through another
// macro), a project var, a source's identifier and a config in yml, a ref's alias. Each probe
// model reads one of them (and the seed, so it has data evidence to be reused on). `p_last` reads
// every probe, so a build held at it has built them all.
const std::pair<std::string_view, std::string_view> k_probe_files[] = {
    {"macros/probes.sql",
     "{% macro probe_direct() %}'direct-1'{% endmacro %}\n"
     "{% macro probe_outer() %}{{ probe_inner() }}{% endmacro %}\n"
     "{% macro probe_inner() %}'inner-1'{% endmacro %}\n"
     "{% macro probe_eph() %}'eph-1'{% endmacro %}\n"},
    {"models/probes/probes.yml",
     "version: 2\n"
     "sources:\n"
     "  - name: probe_raw\n"
     "    schema: main\n"
     "    loaded_at_field: _loaded_at\n"
     "    freshness:\n"
     "      warn_after: {count: 12, period: hour}\n"
     "      error_after: {count: 7, period: day}\n"
     "    tables:\n"
     "      - name: things\n"
     "        identifier: raw_orders\n"
     "models:\n"
     "  - name: p_config\n"
     "    config:\n"
     "      meta:\n"
     "        label: one\n"
     "  - name: p_ref_target\n"
     "    config:\n"
     "      alias: p_ref_target_one\n"},
    {"models/probes/p_own.sql", "select 'own-1' as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_eph_parent.sql",
     "{{ config(materialized='ephemeral') }}\nselect 'eph-parent-1' as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_via_eph.sql", "select x from {{ ref('p_eph_parent') }}\n"},
    {"models/probes/p_macro.sql", "select {{ probe_direct() }} as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_eph_macro_parent.sql",
     "{{ config(materialized='ephemeral') }}\nselect {{ probe_eph() }} as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_via_eph_macro.sql", "select x from {{ ref('p_eph_macro_parent') }}\n"},
    {"models/probes/p_nested.sql", "select {{ probe_outer() }} as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_var.sql", "select '{{ var(\"probe_value\") }}' as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_source.sql", "select count(*) as x from {{ source('probe_raw', 'things') }}\n"},
    {"models/probes/p_config.sql",
     "select '{{ config.get(\"meta\", {}).get(\"label\", \"none\") }}' as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_ref_target.sql", "select 1 as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_ref.sql", "select x from {{ ref('p_ref_target') }}\n"},
    {"models/probes/p_trigger.sql", "select 'trigger-1' as x from {{ ref('country_codes') }}\n"},
    {"models/probes/p_last.sql",
     "select 1 as x from {{ ref('p_own') }}, {{ ref('p_via_eph') }}, {{ ref('p_macro') }}, "
     "{{ ref('p_via_eph_macro') }}, {{ ref('p_nested') }}, {{ ref('p_var') }}, {{ ref('p_source') }}, "
     "{{ ref('p_config') }}, {{ ref('p_ref') }}, {{ ref('fct_orders') }}\n"},
};

// When the edit is saved: after the compile before the build and before the build's dbt parsed
// the project (the node is then not built by that run), or once the node was built, while the
// build still runs.
enum class Moment { BeforeTheBuildParsed, AfterTheNodeWasBuilt };

struct CompileInputCase {
  std::string_view name;
  std::string_view file, from, to;  // the edit; no file: nothing is edited
  std::string_view node;            // whose plan row is looked at
  // "action reason" the next plan gives the node after an edit at each moment.
  std::string_view after_built = "build code_changed";
  std::string_view before_parsed = "build code_changed";
  bool settings = false;  // the edit is in a settings file, which no manifest records
};

const CompileInputCase k_compile_input_cases[] = {
    {"its own SQL", "models/probes/p_own.sql", "own-1", "own-2", "p_own"},
    {"an ephemeral parent", "models/probes/p_eph_parent.sql", "eph-parent-1", "eph-parent-2", "p_via_eph"},
    {"a macro it calls", "macros/probes.sql", "direct-1", "direct-2", "p_macro"},
    {"a macro an ephemeral parent calls", "macros/probes.sql", "eph-1", "eph-2", "p_via_eph_macro"},
    {"a macro another macro calls", "macros/probes.sql", "inner-1", "inner-2", "p_nested"},
    {"a project var", "dbt_project.yml", "probe_value: one", "probe_value: two", "p_var", "build code_changed",
     "build code_changed", true},
    // Built from scratch, the incremental model read the var in its full branch; the compile after
    // the build can't show it stands for that build, so it is built once more. Not built, it keeps
    // its incremental branch, which doesn't read the var.
    {"a project var an incremental model's first build read", "dbt_project.yml", "order_history_days: 3650",
     "order_history_days: 3651", "fct_orders", "build code_changed", "reuse unchanged", true},
    {"a source's identifier in yml", "models/probes/probes.yml", "identifier: raw_orders", "identifier: raw_payments",
     "p_source"},
    {"a config in yml", "models/probes/probes.yml", "label: one", "label: two", "p_config"},
    {"a ref's alias in yml", "models/probes/probes.yml", "p_ref_target_one", "p_ref_target_two", "p_ref"},
    {"nothing: the incremental model built from scratch is reused", "", "", "", "fct_orders", "reuse unchanged",
     "reuse unchanged"},
};

class CompileInputsE2e : public PostBuildCompileE2e,
                         public ::testing::WithParamInterface<std::tuple<CompileInputCase, Moment>> {
 protected:
  void SetUp() override {
    PostBuildCompileE2e::SetUp();
    if (IsSkipped()) return;
    for (const auto& [file, text] : k_probe_files) {
      fs::create_directories((dir_ / "work" / file).parent_path());
      nuv_testing::write_file(dir_ / "work" / file, text);
    }
    edit("dbt_project.yml", "order_history_days: 3650\n", "order_history_days: 3650\n  probe_value: one\n");
    // The edit, as a script any shell line can run: a JSON file says what to replace.
    const CompileInputCase& c = std::get<0>(GetParam());
    nuv_core::json::Writer change;
    change.begin_object();
    change.key("file").string(c.file);
    change.key("from").string(c.from);
    change.key("to").string(c.to);
    change.end_object();
    nuv_testing::write_file(dir_ / "edit.json", change.take());
    nuv_testing::write_file(dir_ / "edit.py",
                            "import json, sys\n"
                            "change = json.load(open(sys.argv[1]))\n"
                            "if change['file']:\n"
                            "    text = open(change['file']).read()\n"
                            "    assert change['from'] in text, change\n"
                            "    open(change['file'], 'w').write(text.replace(change['from'], change['to'], 1))\n");
    ASSERT_EQ(run("dbt parse --quiet").status, 0);
  }

  static std::string apply_edit() { return "/usr/bin/python3 ../edit.py ../edit.json"; }

  // The plan row of a node, as "action reason".
  static std::string row_of(const std::vector<std::string>& rows, std::string_view node) {
    for (const std::string& row : rows) {
      if (row.starts_with(std::string(node) + " ")) return row.substr(node.size() + 1);
    }
    return "(no row)";
  }
};

std::string name_of_case(const ::testing::TestParamInfo<std::tuple<CompileInputCase, Moment>>& info) {
  std::string name =
      std::get<1>(info.param) == Moment::BeforeTheBuildParsed ? "BeforeTheBuildParsed_" : "AfterItWasBuilt_";
  for (const char c : std::get<0>(info.param).name) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
  }
  return name;
}

TEST_P(CompileInputsE2e, TheNextPlanBuildsTheEditWithACodeReason) {
  const auto& [c, moment] = GetParam();
  SCOPED_TRACE(c.name);
  std::string_view want = c.after_built;
  if (moment == Moment::AfterTheNodeWasBuilt) {
    // The first build, held once every probe is built: then the edit, then the rest of the build.
    const Outcome held = run(
        "touch hold; STANDIN_DBT_HOLD=\"$PWD/hold\" STANDIN_DBT_HOLD_AT=p_last $NUV --json state build "
        "--dbt-output capture >build.json 2>build.err & nuv=$!; " +
            nuv_testing::wait_until("grep -qs \"node_started\\\",\\\"node\\\":\\\"model.shop.p_last\\\"\" "
                                    ".nuv/state.db.runs/*.jsonl",
                                    "the build to reach p_last", "rm -f hold; kill $nuv; wait $nuv; exit 124") +
            apply_edit() + " || echo \"the edit failed\"; rm hold; wait $nuv; echo \"status $?\"; cat build.err",
        calls_env());
    ASSERT_NE(held.out.find("status 0\n"), std::string::npos) << held.out << held.err;
    EXPECT_EQ(held.out.find("the edit failed"), std::string::npos) << held.out << held.err;
  } else {
    want = c.before_parsed;
    build_everything();
    // The next build builds p_trigger alone; the edit lands once dbt compiled for the plan,
    // before the build's own dbt reads the project.
    next_second();
    edit("models/probes/p_trigger.sql", "trigger-1", "trigger-2");
    nuv_testing::write_file(dir_ / "work/wrapped-dbt",
                            "#!/bin/sh\n"
                            "case \"$1\" in\n"
                            "  build) " + apply_edit() + " || exit 99;;\n"
                            "esac\n"
                            "exec dbt \"$@\"\n");
    fs::permissions(dir_ / "work/wrapped-dbt", fs::perms::owner_all);
    const Value built = json_of("state build " + wrapped() + " --dbt-output capture", 0);
    ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
    EXPECT_EQ(ids_at(*result_of(built).find("record"), "advanced"),
              std::vector<std::string>{"model.shop.p_trigger"});
  }
  if (!c.file.empty()) {
    ASSERT_NE(read_file(dir_ / "work" / c.file).find(c.to), std::string::npos) << "the edit was made";
  }
  const std::vector<std::string> rows = plan_now();
  EXPECT_EQ(row_of(rows, c.node), want) << last_.out;
  // What the edit doesn't reach is still reused: the incremental model built from scratch keeps
  // the code compiled after its build, unless the settings changed under it.
  if (c.node != "fct_orders" && (!c.settings || moment == Moment::BeforeTheBuildParsed)) {
    EXPECT_EQ(row_of(rows, "fct_orders"), "reuse unchanged") << last_.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EditKinds, CompileInputsE2e,
                         ::testing::Combine(::testing::ValuesIn(k_compile_input_cases),
                                            ::testing::Values(Moment::BeforeTheBuildParsed,
                                                              Moment::AfterTheNodeWasBuilt)),
                         name_of_case);

// The environment dbt reads is the one NUV runs in, the same for each dbt call of one run, so
// `env_var` can't change between the build and the compile after it; a change between runs
// reaches the next plan through its compile.
TEST_F(PostBuildCompileE2e, AnEnvironmentChangeBetweenRunsIsBuiltByTheNextBuild) {
  nuv_testing::write_file(dir_ / "work/models/marts/p_env.sql",
                          "select '{{ env_var(\"PROBE_ENV\", \"one\") }}' as x from {{ ref('country_codes') }}\n");
  ASSERT_EQ(run("dbt parse --quiet").status, 0);
  const Value built = json_of("state build --dbt-output capture", 0, "PROBE_ENV=one");
  ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
  next_second();
  const auto plan_with = [&](std::string_view value) {
    const Value planned = json_of("state build --dry-run --dbt-output capture", 0, "PROBE_ENV=" + std::string(value));
    for (const std::string& row : plan_rows(*result_of(planned).find("plan"))) {
      if (row.starts_with("p_env ")) return row;
    }
    return std::string("(no row)");
  };
  EXPECT_EQ(plan_with("one"), "p_env reuse unchanged") << last_.out;
  EXPECT_EQ(plan_with("two"), "p_env build code_changed") << last_.out;
}

// A location that carries a password (in its user part, or among its parameters) or names a file:
// nothing of the password is printed or stored, and another host or file is another target whose
// recorded state is not reused.
TEST_F(StateRunE2e, APasswordInTheLocationStaysOutOfTheStateAndAnotherHostIsAnotherTarget) {
  const std::string profile = read_file(dir_ / "work/profiles.yml");
  const auto with_location = [&](std::string_view key, std::string_view value) {
    const std::string path = key == "path" ? std::string(value) : "{{ env_var('SHOP_DB', 'shop.db') }}";
    std::string target = "    pw:\n      type: sqlite\n      path: \"" + path + "\"\n      schema: main\n";
    if (key == "host") target += "      host: \"" + std::string(value) + "\"\n";
    nuv_testing::write_file(dir_ / "work/profiles.yml", profile + target);
  };
  const auto named = [](std::string_view pattern, std::string_view host) {
    std::string text(pattern);
    for (std::size_t at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + host.size())) {
      text.replace(at, 2, host);
    }
    return text;
  };
  struct Case {
    std::string key;                  // "host" or "path"
    std::string value;                // {}: db1, then db2
    std::string location;             // as stored and shown
    std::vector<std::string> secret;  // the password and its pieces
  };
  const std::string project = fs::weakly_canonical(dir_ / "work").string();
  const Case cases[] = {
      {"host", "user:s3cr3t/pw#1@{}", "{}", {"s3cr3t"}},
      {"host",
       "postgresql://{}.example/shop?user=alice&password=Zq9@Xy7",
       "postgresql://{}.example/shop",
       {"Zq9", "Xy7", "alice"}},
      {"host", "{}.example;password=se/cr@et", "{}.example", {"se/cr", "cr@et"}},
      {"path", "d{}@x/wh.db", project + "/d{}@x/wh.db", {}},
  };
  fs::create_directories(dir_ / "work/ddb1@x");
  fs::create_directories(dir_ / "work/ddb2@x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(dir_ / "work/.nuv");
    with_location(c.key, named(c.value, "db1"));
    const Value built = json_of("state build --target pw --dbt-output capture", 0);
    ASSERT_EQ(text_at(result_of(built), "outcome"), "succeeded") << last_.err;
    EXPECT_EQ(text_at(*result_of(built).find("target"), "location"), named(c.location, "db1"));
    const Outcome shown = run("$NUV state build --target pw --dry-run");
    EXPECT_NE(shown.out.find("target: pw (shop, sqlite, " + named(c.location, "db1") + ", main)"), std::string::npos)
        << shown.out;
    for (const std::string& piece : c.secret) {
      EXPECT_EQ((last_.out + last_.err).find(piece), std::string::npos) << piece;
      EXPECT_EQ((shown.out + shown.err).find(piece), std::string::npos) << piece;
      // Every file NUV keeps, the state database's rows with them.
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_ / "work/.nuv")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(read_file(entry.path()).find(piece), std::string::npos) << entry.path() << ": " << piece;
      }
      const Outcome rows = run("sqlite3 .nuv/state.db .dump");
      EXPECT_EQ(rows.out.find(piece), std::string::npos) << piece;
    }

    // The same password on another host, or another file: nothing recorded on the first is reused.
    with_location(c.key, named(c.value, "db2"));
    const Value moved = json_of("state build --target pw --dry-run --dbt-output capture", 0);
    const std::vector<std::string> rows = plan_rows(*result_of(moved).find("plan"));
    ASSERT_EQ(rows.size(), 8U);
    for (const std::string& row : rows) EXPECT_NE(row.find(" build "), std::string::npos) << row;
    EXPECT_EQ(text_at(*result_of(moved).find("target"), "location"), named(c.location, "db2"));
  }
}

// A model whose name holds a dot is named as the plan names it wherever a run shows it: its
// progress line, the run report's table and the impact line of the failure that skipped it.
TEST_F(StateRunE2e, ADottedModelIsNamedAsThePlanNamesIt) {
  nuv_testing::write_file(dir_ / "work/models/marts/daily.totals.sql",
                          "select customer_id, count(*) as orders from {{ ref('stg_orders') }} group by 1\n");
  ASSERT_EQ(run("dbt parse --quiet").status, 0);
  build_everything();
  edit("models/staging/stg_orders.sql", "select", "select 1 as edited,");
  const Outcome failed = run("STANDIN_DBT_FAIL=stg_orders $NUV state build --dbt-output capture");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("nuv ▸ daily.totals skipped"), std::string::npos) << failed.err;
  EXPECT_NE(failed.out.find("\ndaily.totals\tskipped"), std::string::npos) << failed.out;
  const std::size_t impact = failed.out.find("impact: blocks ");
  ASSERT_NE(impact, std::string::npos) << failed.out;
  const std::string line = failed.out.substr(impact, failed.out.find('\n', impact) - impact);
  EXPECT_NE(line.find("daily.totals"), std::string::npos) << line;
  EXPECT_EQ(failed.out.find("\ntotals\t"), std::string::npos) << failed.out;
}

}  // namespace
