/*
 * Checks the JSON text written for plans, targets, lineage columns, execution reports and retry
 * outcomes. Sample values are built in code, passed through their write function into a Writer,
 * and the text is compared with a golden file. One table holds these cases, and a single loop runs
 * them, so a new record shape needs only a row and its file. The remaining tests cover the retry
 * readers: what they restore, what they refuse, and how recorded command arguments are matched.
 */
#include <nuv_cli/present/execution_json.hpp>
#include <nuv_cli/present/record_json.hpp>

#include "commands/state/retry/outcome.hpp"

#include <nuv_core/lineage/edge_kind.hpp>
#include <nuv_core/lineage/relation_name.hpp>
#include <nuv_core/state/plan.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace {

using nuv_core::json::Writer;
namespace state = nuv_core::state;
namespace records = nuv_cli::present::records;
namespace retry = nuv_cli::commands::state_retry;

// Runs one write function on a fresh Writer and hands its text over for comparison. The newline is
// added here, so it is not part of what the write function produces, and the golden files must end
// with it.
std::string pretty(const std::function<void(Writer&)>& write) {
  Writer out(true);
  write(out);
  return out.take() + "\n";
}

// The parse result is dereferenced unchecked, so callers must pass a valid timestamp literal.
state::Timestamp at(std::string_view text) { return *state::Timestamp::parse(text); }

// Fills the optional parts of an entry so that the golden file shows their keys. Before and after
// hold the same hash, in line with the Reuse action and the Unchanged reason.
state::PlanEntry reused_entry() {
  state::PlanEntry entry;
  entry.node = "model.shop.orders";
  entry.name = "orders";
  entry.kind = "model";
  entry.action = state::PlanAction::Reuse;
  entry.reasons = {{state::ReasonCode::Unchanged, "code and upstream data unchanged"}};
  // The two items differ on purpose: one has a value and is Exact, the other has no value and is a
  // Proxy, so both forms reach the output.
  entry.evidence = {{"fingerprint", "model.shop.orders", "sha256:ab12", state::Exactness::Exact},
                    {"source_data_version", "source.shop.raw.orders", std::nullopt, state::Exactness::Proxy}};
  entry.depends_on = {"model.shop.stg_orders", "source.shop.raw.orders"};
  entry.before = "sha256:ab12";
  entry.after = "sha256:ab12";
  entry.policy.lag_tolerance_secs = 3600;
  entry.policy.origin = nuv_core::freshness::ConfiguredOrigin{{"state.lag_tolerance"}};
  entry.depth = 2;
  return entry;
}

// A first build: no evidence, nothing recorded before.
state::PlanEntry new_entry() {
  // Action, evidence, dependencies and the earlier fingerprint are left at their defaults, so the
  // golden file also depends on those defaults.
  state::PlanEntry entry;
  entry.node = "seed.shop.countries";
  entry.name = "countries";
  entry.kind = "seed";
  entry.reasons = {{state::ReasonCode::NeverBuilt, "no earlier build is recorded"}};
  entry.after = "sha256:77";
  entry.changed_components = {"body"};
  return entry;
}

// One row of the golden table. The name only labels a failure, golden is the path given to
// expect_golden, and write produces the record. The views point at string literals, which outlive
// the loop.
struct GoldenCase {
  std::string_view name;
  std::string_view golden;
  std::function<void(Writer&)> write;
};

TEST(RecordJson, MatchesGoldenFiles) {
  // Without the variable the golden cases are reported as skipped, not failed; the other tests in
  // the suite still run.
  if (std::getenv("NUV_SOURCE_DIR") == nullptr) GTEST_SKIP() << "NUV_SOURCE_DIR is not set";
  const GoldenCase cases[] = {
      {"plan entry with every key", "records/plan_entry.json",
       [](Writer& out) { state::write_json(out, reused_entry()); }},
      {"plan of two entries, one never built", "records/execution_plan.json",
       [](Writer& out) {
         // The never-built entry comes first, so the file shows a sparse entry followed by a full
         // one.
         state::ExecutionPlan plan;
         plan.based_on = state::SnapshotId{7};
         plan.created_at = at("2026-03-01T10:00:00Z");
         plan.entries = {new_entry(), reused_entry()};
         state::write_json(out, plan);
       }},
      {"plan without an earlier snapshot", "records/execution_plan_first.json",
       [](Writer& out) {
         // Neither based_on nor entries is set, which covers both a missing snapshot id and an
         // empty plan.
         state::ExecutionPlan plan;
         plan.created_at = at("2026-03-01T10:00:00Z");
         state::write_json(out, plan);
       }},
      {"target known by name only", "records/target_name_only.json",
       [](Writer& out) { state::write_json(out, state::TargetIdentity{"dev"}); }},
      {"target with every value", "records/target_full.json",
       [](Writer& out) {
         state::write_json(out, state::TargetIdentity{"prod", "shop", "duckdb", "/data/shop.duckdb",
                                                        "sha256:9f", "shop"});
       }},
      {"source test results", "records/source_tests.json",
       [](Writer& out) {
         records::write_json(out, records::SourceTestResults{{"source.shop.raw.orders"}, {}, {"source.shop.raw.x"}});
       }},
      {"record results inside a section", "records/record_results.json",
       [](Writer& out) {
         // write_members adds members to an object that is already open, so the caller must begin
         // and end it. Calling it alone would leave the members without enclosing braces.
         out.begin_object();
         records::write_members(out, records::RecordResults{
                                         {"model.shop.orders"},
                                         {{"model.shop.b", "its tests failed"}, {"model.shop.a", "not run"}},
                                         {}});
         out.end_object();
       }},
      {"outcome of a run with failures", "records/last_outcome.json",
       [](Writer& out) {
         retry::write_json(out, retry::LastOutcome{{"model.shop.orders"}, {"model.shop.revenue"}, {}});
       }},
      {"execution that read no sources", "records/execution_report.json",
       [](Writer& out) {
         namespace executor = nuv_sdk::contracts::executor;
         // started_at and sources stay unset here; the next report sets both, so the pair covers
         // each form.
         executor::ExecutionReport report;
         report.invocation_id = "inv-1";
         report.generated_at = at("2026-03-01T10:05:00Z");
         // One node per status. The succeeded node has a time and no message, while the failed and
         // not-run nodes have a message and no time. The check lists also differ, so swapped lists
         // would change the output.
         report.nodes = {
             executor::NodeExecution{"model.shop.orders", executor::NodeExecutionStatus::Succeeded,
                                     at("2026-03-01T10:04:00Z"), std::nullopt, {}, {}, {"test.shop.not_null_id"}},
             executor::NodeExecution{"model.shop.revenue", executor::NodeExecutionStatus::Failed, std::nullopt,
                                     "division by zero", {"test.shop.positive"}, {"test.shop.unique"}, {}},
             executor::NodeExecution{"model.shop.report", executor::NodeExecutionStatus::NotRun, std::nullopt,
                                     "skipped: upstream failed", {}, {}, {}},
         };
         // The first check also appears under model.shop.revenue; the second belongs to no node in
         // the report, so it can reach the output only through this list.
         report.checks_failed = {"test.shop.positive", "test.shop.unrelated"};
         report.command = "dbt build --select 'fqn:shop.orders,resource_type:model' --vars '[value removed]'";
         records::write_json(out, report);
       }},
      {"execution with sources", "records/execution_report_sources.json",
       [](Writer& out) {
         namespace executor = nuv_sdk::contracts::executor;
         executor::ExecutionReport report;
         report.invocation_id = "inv-2";
         report.started_at = at("2026-03-01T10:00:00Z");
         report.generated_at = at("2026-03-01T10:01:00Z");
         report.sources = {executor::NodeExecution{"source.shop.raw.orders", executor::NodeExecutionStatus::Failed,
                                                   std::nullopt, std::nullopt, {"test.shop.source_fresh"}, {}, {}}};
         // The same check is named by the source above and by the report as a whole, this time
         // with no model nodes present.
         report.checks_failed = {"test.shop.source_fresh"};
         report.unrequested = {"model.shop.extra"};
         records::write_json(out, report);
       }},
      {"preparation", "records/prepared.json",
       [](Writer& out) {
         records::write_json(out, nuv_sdk::contracts::executor::Preparation{{"freshness not configured"}, true});
       }},
      {"column of a relation", "records/column_ref.json",
       [](Writer& out) {
         auto relation = nuv_core::lineage::RelationName::make({"analytics", "orders"});
         nuv_core::lineage::write_json(out, nuv_core::lineage::ColumnRef{*relation, "id"});
       }},
  };
  // The trace adds the case name to a failure, since the cases share the same comparison line.
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    nuv_testing::expect_golden(c.golden, pretty(c.write));
  }
}

// A default outcome has three empty lists, and the exact text "{}" shows that empty lists leave no
// key behind. This Writer is built without the pretty flag, so no layout is involved.
TEST(RecordJson, SuccessfulOutcomeIsEmptyObject) {
  Writer out;
  retry::write_json(out, retry::LastOutcome{});
  EXPECT_EQ(out.text(), "{}");
}

// Writing and then reading must give back an equal outcome, with each list in its own place; the
// lists have different contents so that a mix-up shows.
TEST(RecordJson, OutcomeReadsBackAndSkipsUnknownKeys) {
  const retry::LastOutcome outcome{{"a"}, {"b", "c"}, {"source.s.t"}};
  Writer out;
  retry::write_json(out, outcome);
  nuv_core::json::Cursor in(out.text());
  EXPECT_EQ(retry::read_last_outcome(in), outcome);

  // The unknown key holds a nested object and array, so the reader must step over the whole value
  // to reach "skipped". The absent keys read as empty lists.
  nuv_core::json::Cursor extra(R"({"later":{"x":[1]},"skipped":["b"]})");
  EXPECT_EQ(retry::read_last_outcome(extra), (retry::LastOutcome{{}, {"b"}, {}}));

  // A repeated key is an error; neither list wins and they are not merged.
  nuv_core::json::Cursor twice(R"({"failed":["a"],"failed":["b"]})");
  auto repeated = retry::read_last_outcome(twice);
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().kind, nuv_core::json::ErrorKind::DuplicateField);
}

// The reader takes a JSON string and parses it as a timestamp. A well-formed string with other
// text, such as "yesterday", gives InvalidValue rather than a default time.
TEST(RecordJson, RecordedAtMustBeRfc3339) {
  nuv_core::json::Cursor good(R"("2026-03-01T10:00:00Z")");
  EXPECT_EQ(retry::read_recorded_at(good), at("2026-03-01T10:00:00Z"));
  nuv_core::json::Cursor bad(R"("yesterday")");
  auto refused = retry::read_recorded_at(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, nuv_core::json::ErrorKind::InvalidValue);
}

// An argument counts only when it equals the flag exactly. "--state-db=x" is therefore not a match
// for names_state_db, while "--state-db" followed by a separate "x" is.
TEST(RecordJson, RecordedArgumentsAreMatchedWhole) {
  const std::vector<std::string> args = {"state", "run", "--state-db=x", "--dry-run"};
  EXPECT_FALSE(retry::names_state_db(args));
  EXPECT_TRUE(retry::names_dry_run(args));
  const std::vector<std::string> with_db = {"--state-db", "x"};
  EXPECT_TRUE(retry::names_state_db(with_db));
  EXPECT_FALSE(retry::names_dry_run(with_db));
}

}  // namespace
