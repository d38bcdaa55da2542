// The failure sections of the run, test and history reports: headings, the "where" and "impact"
// texts, the names of checks, the execution as shown, earlier runs read from the journals, and the
// explanation document the reports write.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/state/failures/failures.hpp"

#include <nuv_core/failure/builder.hpp>
#include <nuv_core/failure/code.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nuv_cli::commands::failures {
namespace {

namespace fs = std::filesystem;
namespace events = nuv_sdk::contracts::run_events;
namespace executor = nuv_sdk::contracts::executor;
using nuv_core::failure::Category;
using nuv_core::failure::EngineMessage;
using nuv_core::failure::ErrorExplanation;
using nuv_core::failure::EvidenceItem;
using nuv_core::failure::EvidenceSource;
using nuv_core::failure::ExplanationBuilder;
using nuv_core::failure::FailedCheck;
using nuv_core::failure::Location;
using nuv_core::failure::Suggestion;
using nuv_core::failure::Symptom;
using nuv_core::failure::Text;
using present::view::Spans;
using present::view::SpanStyle;

const nuv_core::failure::RecognisedPattern k_pattern{"dbt", "5", "dbt-missing-column"};

// Wraps the nodes in one Stack, so they are rendered as a single view with the spacing they have
// in a report.
std::string plain(const std::vector<present::view::ViewNode>& nodes) {
  std::string out;
  present::backend::plain::render({present::view::Stack{nodes}}, out);
  return out;
}

// The spans as "text" or "text{style}" joined with "|", so a case states styles too.
std::string marked(const Spans& spans) {
  // A styled span gives its theme name in braces, so a code span `orders` comes out as
  // `orders{nuv.code}`; a span without a style is its bare text.
  std::string out;
  for (const present::view::Span& span : spans) {
    if (!out.empty()) out += "|";
    out += span.text;
    if (span.style) out += "{" + std::string(present::view::theme_name(*span.style)) + "}";
  }
  return out;
}

// The smallest explanation of a failed node. No pattern is recognised, which is why the texts
// below say `not recognised`; the Database category gives the `what` and `kind` rows.
ErrorExplanation node_failure(std::string node) {
  return ExplanationBuilder(std::move(node), Category::Database).build();
}
// The explanation's node is the check's handle, not its name, so code that looks for this failure
// by name has to turn the name into a handle first. The check covers orders but names no test.
ErrorExplanation check_failure(std::string name) {
  return ExplanationBuilder(nuv_core::failure::check_handle(name), Category::TestFailure)
      .check(FailedCheck::make({"model.shop.orders"}))
      .build();
}

TEST(FailureSection, HeadingByWhatFailed) {
  struct Case {
    std::size_t nodes;
    std::size_t tests;
    std::string_view want;
  };
  // One failure of either kind has no number in its heading. From two on the counts appear, a kind
  // with none is left out, and each noun follows its own count, as in `2 nodes and 1 test`.
  const Case cases[] = {
      {1, 0, "Why it failed"},        {0, 1, "Why it failed"},          {3, 0, "Why 3 nodes failed"},
      {0, 2, "Why 2 tests failed"},   {2, 1, "Why 2 nodes and 1 test failed"},
      {1, 1, "Why 1 node and 1 test failed"}, {1, 3, "Why 1 node and 3 tests failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<ErrorExplanation> failures;
    for (std::size_t n = 0; n < c.nodes; ++n) failures.push_back(node_failure("model.shop.m" + std::to_string(n)));
    for (std::size_t n = 0; n < c.tests; ++n) failures.push_back(check_failure("test.shop.t" + std::to_string(n)));
    const std::vector<present::view::ViewNode> nodes = section(failures);
    // One heading for the whole section and then one view node per failure. This is an ASSERT
    // because the next line reads the front element.
    ASSERT_EQ(nodes.size(), failures.size() + 1);
    EXPECT_EQ(std::get<present::view::Heading>(nodes.front().node).text, c.want);
  }
  // Without failures the heading goes too, so a report can add the section without testing for
  // failures first.
  EXPECT_TRUE(section({}).empty());
}

TEST(FailureSection, ABareExplanationIsItsFirstFieldsAlone) {
  // The node is shown by its last name part, `orders`. Rows for location, impact, evidence and
  // suggestions don't appear at all when they hold nothing.
  EXPECT_EQ(plain(section(std::vector{node_failure("model.shop.orders")})),
            "Why it failed\n\n"
            "failed: orders\n"
            "what: The warehouse rejected the query\n"
            "kind: database error\n"
            "confidence: not recognised\n");
}

TEST(FailureSection, EveryPartInOrder) {
  // This suggestion has a command and the one built further down has text alone, so the golden
  // file shows both forms.
  Suggestion rerun{Text().plain("Build ").code("orders").plain(" again:")};
  rerun.with_command("nuv state retry --failed", {});
  Location location = Location::in_file("models/orders.sql");
  location.line = 12;
  location.compiled("target/compiled/shop/models/orders.sql", 3);
  const ErrorExplanation explanation =
      ExplanationBuilder("model.shop.orders", Category::Database)
          .recognised(k_pattern, Symptom::MissingColumn)
          .detail(Text().plain("It reads ").code("amount").plain(", which is gone."))
          .evidence(EvidenceItem{EvidenceSource::RunHistory, Text().plain("It passed last time."), false, {}})
          .evidence(EvidenceItem{EvidenceSource::ColumnLineage, Text().code("amount").plain(" is missing."), true, {}})
          .location(location)
          .suggest(rerun)
          .suggest(Suggestion{Text().plain("Read the log.")})
          .impact({"model.shop.report"}, {"model.shop.report"})
          .engine_message(EngineMessage::make("dbt", "Database Error", "no such column: amount", "logs/dbt.log"))
          .build();
  // One explanation with all these parts set pins their order and spacing, which the smaller tests
  // don't see together.
  nuv_testing::expect_golden("state/failures/section.txt", plain(section(std::vector{explanation})));
}

TEST(FailureSection, WhereTexts) {
  struct Case {
    std::string_view name;
    Location location;
    std::string want;  // "" when there is no "where" row
  };
  // Sets the four fields one by one, so a case can have combinations such as a reported line
  // without a file.
  const auto with = [](std::optional<std::string> file, std::optional<std::uint32_t> line,
                       std::optional<std::string> compiled, std::optional<std::uint32_t> reported) {
    Location location;
    location.file = std::move(file);
    location.line = line;
    location.compiled_file = std::move(compiled);
    location.reported_line = reported;
    return location;
  };
  // The first four cases show parts on their own and the last shows how they join: two spaces
  // after the file and line, and a middle dot between the reported line and the compiled file.
  const Case cases[] = {
      {"file and line", with("m.sql", 4, std::nullopt, std::nullopt), "where: m.sql:4\n"},
      {"file alone", with("m.sql", std::nullopt, std::nullopt, std::nullopt), "where: m.sql\n"},
      {"compiled file alone", with(std::nullopt, std::nullopt, "c/m.sql", std::nullopt), "where: compiled: c/m.sql\n"},
      {"reported line alone", with(std::nullopt, std::nullopt, std::nullopt, 7),
       "where: reported at line 7 of the code it ran\n"},
      {"everything", with("m.sql", 4, "c/m.sql", 7),
       "where: m.sql:4  reported at line 7 of the code it ran \u00b7 compiled: c/m.sql\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorExplanation explanation = node_failure("model.shop.orders");
    explanation.location = c.location;
    const std::string text = plain(section(std::vector{explanation}));
    // 27 is the length of `confidence: not recognised` with its line feed. What follows must be an
    // empty line and then the `where` row, with nothing after it.
    EXPECT_EQ(text.substr(text.find("confidence: not recognised\n") + 27), "\n" + c.want);
  }
}

TEST(FailureSection, ImpactTexts) {
  struct Case {
    std::vector<std::string> blocked;
    std::vector<std::string> kept;
    std::string_view want;
  };
  // The wording depends on how `kept` compares with `blocked`. When they are equal the text needs
  // no names; when just some are kept it names them, as with `b`; when none are, the sentence is
  // dropped. The number of blocked nodes decides between `was` and `were`, and `build` and
  // `builds`.
  const Case cases[] = {
      {{"model.shop.orders"}, {"model.shop.orders"},
       "blocks 1 downstream node (orders was skipped). Its last good build is kept."},
      {{"model.shop.a", "model.shop.b"}, {"model.shop.a", "model.shop.b"},
       "blocks 2 downstream nodes (a, b were skipped). Their last good builds are kept."},
      {{"model.shop.a", "model.shop.b"}, {"model.shop.b"},
       "blocks 2 downstream nodes (a, b were skipped). Last good builds are kept for b."},
      {{"model.shop.a"}, {}, "blocks 1 downstream node (a was skipped)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ErrorExplanation explanation = node_failure("model.shop.x");
    explanation.impact = nuv_core::failure::Impact{c.blocked, c.kept};
    const std::string text = plain(section(std::vector{explanation}));
    // 8 is the length of `impact: `. The comparison runs to the end of the text, so the row must
    // also be the last one.
    EXPECT_EQ(text.substr(text.find("impact: ") + 8), std::string(c.want) + "\n");
  }
}

// What dbt said of the failures, when its output was captured: the explained nodes' lines in the
// explanations' order (a check found by its handle), nothing for the others.
TEST(FailureSection, WhatDbtSaid) {
  nuv_provider_dbt::executor::NodeOutput output;
  // Adds one captured line as dbt's log would give it. The text may hold line feeds, as the orders
  // message does.
  const auto said = [&](std::string text, std::string node) {
    output.add(nuv_provider_dbt::events::DbtLine{std::move(text), std::nullopt, std::move(node),
                                                 nuv_provider_dbt::events::LogLevel::Error});
  };
  said("ERROR creating model orders\n  it broke", "model.shop.orders");
  said("FAIL 1 not_null_orders_id", "test.shop.not_null_orders_id");
  std::string many;
  // As many lines as a node may keep. The test already has its `FAIL 1` line, so it ends up one
  // line over the limit.
  for (std::size_t line = 0; line < nuv_provider_dbt::executor::k_node_output_lines; ++line) many += "more\n";
  said(many, "test.shop.not_null_orders_id");
  said("ERROR of a node that wasn't explained", "model.shop.other");

  // The order differs from the order in which the lines were captured, and the section must follow
  // this one. The check is listed under its handle although its lines were captured under its
  // name.
  const std::vector<ErrorExplanation> failures = {check_failure("test.shop.not_null_orders_id"),
                                                  node_failure("model.shop.silent"), node_failure("model.shop.orders")};
  const CapturedOutput captured = captured_output(failures, &output);
  // Two of the three: `model.shop.silent` said nothing, and `model.shop.other` spoke but isn't
  // among the failures.
  EXPECT_EQ(captured.size(), 2U);
  std::string want =
      "What dbt said\n\na test on orders  Literal values and SQL removed.\n  FAIL 1 not_null_orders_id\n";
  // Starts at 1 because the `FAIL 1` line takes the first of the kept places. With a limit of k, k
  // - 1 of the `more` lines are shown and the one left over is reported as `1 more line`.
  for (std::size_t line = 1; line < nuv_provider_dbt::executor::k_node_output_lines; ++line) want += "  more\n";
  want +=
      "  \u2026 1 more line in dbt's log\n\norders  Literal values and SQL removed.\n  ERROR creating model orders\n  "
      "it "
      "broke\n";
  EXPECT_EQ(plain(captured_section(failures, captured)), want);

  // A null output stands for a run whose output wasn't captured; it gives an empty result rather
  // than an error.
  EXPECT_TRUE(captured_output(failures, nullptr).empty());
  EXPECT_TRUE(captured_section(failures, {}).empty());
}

TEST(CheckNames, FailedCheckSpans) {
  struct Case {
    std::string_view name;
    FailedCheck check;
    std::string want;
  };
  const auto check = [](std::vector<std::string> covers, std::optional<std::string> test,
                        std::optional<std::string> column) {
    return FailedCheck::make(covers).testing(test, column);
  };
  // A column is joined to the node when there is exactly one, as in `orders.id`. With two nodes it
  // is dropped, since it couldn't be said whose it is, and the names come out sorted: `b, a`
  // becomes `a, b`. With no node the column stands alone, and an unknown test is called `a test`
  // without a style.
  const Case cases[] = {
      {"one node and a column", check({"model.shop.orders"}, "not_null", "id"),
       "not_null{nuv.code}| on |orders.id{nuv.code}"},
      {"two nodes: no column", check({"model.shop.b", "model.shop.a"}, "relationships", "id"),
       "relationships{nuv.code}| on |a, b{nuv.code}"},
      {"no node: the column", check({}, "unique", "id"), "unique{nuv.code}| on |id{nuv.code}"},
      {"nothing known", check({}, std::nullopt, std::nullopt), "a test"},
      {"no test", check({"model.shop.orders"}, std::nullopt, std::nullopt), "a test| on |orders{nuv.code}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marked(failed_check_spans(c.check)), c.want);
  }
}

TEST(CheckNames, LinesFromTheLookup) {
  CheckLookup lookup;
  lookup.emplace("test.shop.not_null_orders_id",
                 nuv_state::failure::CheckDescription{"check-1", "not_null", "id", "model.shop.orders", std::nullopt});
  // This check has no test name and no column, so its last field, `assert_paid`, supplies the name
  // shown.
  lookup.emplace("test.shop.assert_paid",
                 nuv_state::failure::CheckDescription{"check-2", std::nullopt, std::nullopt, "model.shop.orders",
                                                      "assert_paid"});
  const std::vector<std::string> names = {"test.shop.not_null_orders_id", "test.shop.assert_paid", "test.shop.other"};
  // The checks keep the order of `names`. The third isn't in the lookup, so it falls back to `a
  // test` with its handle in muted style; its raw name isn't shown.
  EXPECT_EQ(marked(check_lines(names, lookup)),
            "not_null{nuv.code}| on |orders.id{nuv.code}|, |assert_paid{nuv.code}| on |orders{nuv.code}|, |a test| (" +
                nuv_core::failure::check_handle("test.shop.other") + "){nuv.muted}");
}

// A node execution with just an id and a status; the tests attach the checks they need.
executor::NodeExecution ran(std::string id, executor::NodeExecutionStatus status) {
  executor::NodeExecution node;
  node.unique_id = std::move(id);
  node.status = status;
  return node;
}

TEST(CheckNames, DescribedFromTheExecution) {
  executor::ExecutionReport execution;
  // Failed for the execution as a whole but attached to no node, so its description can't name a
  // model.
  execution.checks_failed = {"test.shop.lonely"};
  execution.nodes = {ran("model.shop.orders", executor::NodeExecutionStatus::Succeeded)
                         .with_checks_failed({"test.shop.not_null_orders_id"})
                         .with_checks_skipped({"test.shop.unique_orders_id"})
                         .with_checks_passed({"test.shop.passed"})};
  const CheckLookup lookup = describe_checks(execution, ".", "target", nullptr);
  std::vector<std::string> described;
  // Reduces each description to its name and model, with `-` for no model, so the whole lookup can
  // be compared at once.
  for (const auto& [name, description] : lookup) {
    described.push_back(name + " -> " + description.model.value_or("-"));
  }
  // The passed check is absent: just failed and skipped checks are described.
  EXPECT_EQ(described, (std::vector<std::string>{"test.shop.lonely -> -",
                                                 "test.shop.not_null_orders_id -> model.shop.orders",
                                                 "test.shop.unique_orders_id -> model.shop.orders"}));
  EXPECT_TRUE(describe_checks(executor::ExecutionReport{}, ".", "target", nullptr).empty());
}

TEST(ShownExecution, ChecksByHandle) {
  executor::ExecutionReport execution;
  // `test.a` stands both here and under the orders node, and must get the same handle in both
  // places.
  execution.checks_failed = {"test.a"};
  execution.unrequested = {"model.shop.extra"};
  execution.nodes = {ran("model.shop.orders", executor::NodeExecutionStatus::Succeeded)
                         .with_checks_failed({"test.a"})
                         .with_checks_skipped({"test.b"})
                         .with_checks_passed({"test.c"})};
  execution.sources = {
      ran("source.shop.raw.x", executor::NodeExecutionStatus::Failed).with_checks_failed({"test.d"})};
  // Starts as a full copy, and then just the check names are replaced. Comparing whole reports
  // therefore also shows that node ids, statuses and `unrequested` are left as they were.
  executor::ExecutionReport want = execution;
  const auto handle = [](std::string_view name) { return nuv_core::failure::check_handle(name); };
  want.checks_failed = {handle("test.a")};
  want.nodes[0].checks_failed = {handle("test.a")};
  want.nodes[0].checks_skipped = {handle("test.b")};
  want.nodes[0].checks_passed = {handle("test.c")};
  want.sources[0].checks_failed = {handle("test.d")};
  EXPECT_EQ(shown_execution(execution), want);
}

class EarlierRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("nuv-cli-earlier-" + std::to_string(::getpid()));
    // Process ids come round again, so a directory left by an earlier run that was cut short is
    // cleared first.
    fs::remove_all(dir_);
    // The journals live beside the state database, in a directory with its name and `.runs` added.
    // The database file itself isn't created.
    fs::create_directories(dir_ / "state.db.runs");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A journal of one run started at `started` seconds, last changed at `modified` seconds.
  void journal(const std::string& run_id, std::int64_t started, std::int64_t modified) const {
    events::RunEvent event;
    event.run_id = run_id;
    // The parameters are in seconds and the event's time is in milliseconds.
    event.at = *nuv_core::state::TimestampMs::from_millis(started * 1000);
    event.kind.value = events::RunStarted{{"model.shop.a"}, nuv_sdk::contracts::executor::ExecutionMode::Build, true};
    const fs::path path = dir_ / "state.db.runs" / (run_id + ".jsonl");
    // The stream is a temporary, so it is flushed and closed at the end of this statement. If it
    // stayed open past the `utimes` call, a later flush would set the modification time anew.
    std::ofstream(path) << events::to_json_line(event) << "\n";
    const timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }

  fs::path dir_;
};

TEST_F(EarlierRunsTest, AtMostTwentyOthersNewestFirst) {
  // 25 journals, the current run's the newest; run r3 started after the current one.
  for (int n = 1; n <= 24; ++n) journal("r" + std::to_string(n), n == 3 ? 5000 : 1000 + n, 2000 + n);
  journal("current", 3000, 3000);
  events::RunSummary current;
  current.run_id = "current";
  current.started_at = *nuv_core::state::TimestampMs::from_millis(3000 * 1000);
  std::vector<std::string> ids;
  for (const events::RunSummary& run : earlier_runs(dir_ / "state.db", current)) ids.push_back(*run.run_id);
  // r24 down to r5 are the twenty looked at, newest first; r1 to r4 are never read.
  std::vector<std::string> want;
  // Twenty runs, 24 down to 5. The current run's journal is the newest file and yet takes none of
  // the twenty places.
  for (int n = 24; n >= 5; --n) want.push_back("r" + std::to_string(n));
  EXPECT_EQ(ids, want);

  // Without a start time there is nothing to call earlier, so the result is empty even though
  // journals exist.
  events::RunSummary unstarted;
  unstarted.run_id = "current";
  EXPECT_TRUE(earlier_runs(dir_ / "state.db", unstarted).empty());
  // No `.runs` directory stands beside this path; that counts as no earlier runs, not as a
  // failure.
  EXPECT_TRUE(earlier_runs(dir_ / "elsewhere.db", current).empty());
}

TEST(ExplainFailures, NothingFailedNothingToExplain) {
  events::RunSummary run;
  run.nodes.push_back({"model.shop.a", true, {}});
  FailureContext context;
  // A path that doesn't exist: with no failure to explain, its absence has no effect on the
  // result.
  context.state_db = "/nonexistent/state.db";
  EXPECT_TRUE(explain_failures(run, context).empty());
}

TEST(ExplainFailures, ProjectFailuresNeedAnErrorDbtPrints) {
  FailureContext context;
  // The message says that dbt failed but quotes none of its output, so there is nothing to
  // recognise and no explanation is given.
  EXPECT_FALSE(explain_project_failure("`dbt compile` failed; see dbt's output above", context));
  // The same failure with dbt's output included. The text names a dependency that was not found,
  // which is what leads to `MissingRef`.
  const auto explained = explain_project_failure(
      "`dbt compile` failed:\n10:00:00  Encountered an error:\nCompilation Error\n  Model 'model.shop.fct_orders' "
      "(models/marts/fct_orders.sql) depends on a node named 'missing' which was not found",
      context);
  ASSERT_TRUE(explained);
  // No single node failed, so the explanation is given to the name `project`.
  EXPECT_EQ(explained->node, "project");
  EXPECT_EQ(explained->symptom, Symptom::MissingRef);
  // An ASSERT, because calling `back()` on an empty list is undefined.
  ASSERT_FALSE(explained->suggestions.empty());
  EXPECT_EQ(explained->suggestions.back().text.str(), "Then run the same command again: nothing was built or recorded.");
}

TEST(ExplainFailures, ProfileFailuresCarryTheSetupChecks) {
  DbtSettings settings;
  // The two settings come from different origins, a flag and an environment variable, and
  // `profile` is left unset, so one message shows all three wordings.
  settings.profiles_dir = Resolved{"/nonexistent/profiles", origin::Flag{}};
  settings.target = Resolved{"prod", origin::Env{"DBT_TARGET"}};
  FailureContext context;
  // The context holds a pointer, so `settings` must outlive it.
  context.settings = &settings;
  nuv_sdk::contracts::error_catalogue::PatternMatch match;
  match.symptom = Symptom::ProfileNotFound;
  const std::vector<nuv_state::failure::DoctorFinding> lines =
      config_lines(context, {nuv_sdk::contracts::error_catalogue::Recognised{match}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].check, "config.resolution");
  EXPECT_EQ(lines[0].status, nuv_core::diagnostic::Status::Warning);
  EXPECT_EQ(lines[0].bears_on, Symptom::ProfileNotFound);
  // The first sentence is the finding, that the directory has no `profiles.yml`, with the origin
  // of that path. The rest lists the three settings with their origins, so a reader sees which one
  // to change.
  EXPECT_EQ(lines[0].message.str(),
            "no `profiles.yml` in the profiles directory `/nonexistent/profiles` (flag): dbt finds no profile there. "
            "dbt's `profiles_dir` `/nonexistent/profiles` (`flag`), `profile` unset (dbt's default), `target` `prod` "
            "(`DBT_TARGET`).");
  // An unrecognised error gives no reason to look at the configuration, so no finding is made.
  EXPECT_TRUE(config_lines(context, {nuv_sdk::contracts::error_catalogue::Unrecognised{}}).empty());
  FailureContext without;
  // The error is recognised here, but without settings in the context there is nothing to report
  // on.
  EXPECT_TRUE(config_lines(without, {nuv_sdk::contracts::error_catalogue::Recognised{match}}).empty());
}

// The explanation document as the reports write it, pretty and in full.
TEST(ExplanationDocument, GoldenForms) {
  struct Case {
    std::string_view golden;
    ErrorExplanation explanation;
  };
  // The file name holds a space, as does the node's name in the case that uses it, so the golden
  // file shows how such names are written.
  Location bare_location = Location::in_file("models/my orders.sql");
  EvidenceItem rows{EvidenceSource::RunStats, Text().plain("dbt reported 3 rows that fail the test."), true, {}};
  // The count is attached as data too, so the document gives 3 as a value and not just inside the
  // sentence.
  rows.with_data(nuv_core::failure::FailingRows{3});
  Suggestion again{Text().plain("Test it again:")};
  // The argument is passed apart from the `{}` in the command, not pasted into the text by the
  // caller.
  again.with_command("nuv state test --select {}", {"orders"});
  // The cases go from an explanation with nothing recognised to one with most parts filled. The
  // last one passes its blocked nodes out of order, and an engine name and message that contain a
  // line feed and a tab.
  const Case cases[] = {
      {"state/failures/unrecognised.json", ExplanationBuilder("model.shop.orders", Category::Unknown).build()},
      {"state/failures/hidden_node.json",
       ExplanationBuilder("model.shop.my orders", Category::Database).location(bare_location).build()},
      {"state/failures/failed_check.json",
       ExplanationBuilder(nuv_core::failure::check_handle("test.shop.unique_orders_id"), Category::TestFailure)
           .check(FailedCheck::make({"model.shop.orders"}))
           .recognised({"dbt", "5", "dbt-test-failed"}, Symptom::TestFailed)
           .evidence(EvidenceItem{EvidenceSource::Project, Text().plain("It is declared in the project."), false, {}})
           .evidence(rows)
           .suggest(again)
           .suggest(Suggestion{Text().plain("Look at the data.")})
           .build()},
      {"state/failures/known_pattern.json",
       ExplanationBuilder("model.shop.orders", Category::Database)
           .recognised(k_pattern, Symptom::MissingColumn)
           .evidence(EvidenceItem{EvidenceSource::Plan, Text().plain("Its code changed."), false, {}})
           .impact({"model.shop.b", "model.shop.a"}, {"model.shop.a"})
           .engine_message(EngineMessage::make("dbt\n", std::nullopt, "no such\tcolumn", std::nullopt))
           .build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    // `true` asks for the pretty form. The writer adds no final line feed, so one is added for the
    // golden file.
    nuv_core::json::Writer out(true);
    nuv_core::failure::write_json(out, c.explanation);
    nuv_testing::expect_golden(c.golden, out.take() + "\n");
  }
  // A location with nothing left to say is written as an empty object.
  nuv_core::json::Writer empty;
  nuv_core::failure::write_json(empty, Location{});
  EXPECT_EQ(empty.text(), "{}");
}

TEST(FailedBeforeRunning, ReportAndView) {
  const FailedBeforeRunning report{{node_failure("project")}};
  nuv_core::json::Writer out;
  report.write_json(out);
  // 48 is the length of the expected prefix, which ends just inside the first failure. The
  // failure's own form is covered by the golden files, so it isn't repeated here.
  EXPECT_EQ(out.text().substr(0, 48), R"({"outcome":"failed_before_running","failures":[{)");
  std::string text;
  present::backend::plain::render(failed_view(report, "State test"), text);
  // The outcome line says that nothing was built or recorded, and the usual failure section
  // follows under the title passed in.
  EXPECT_EQ(text,
            "State test\n\n"
            "outcome: failed before any node ran: nothing was built or recorded\n\n"
            "Why it failed\n\n"
            "failed: project\n"
            "what: The warehouse rejected the query\n"
            "kind: database error\n"
            "confidence: not recognised\n");
  nuv_core::json::Writer empty;
  FailedBeforeRunning{}.write_json(empty);
  // With no failures the key stays, holding an empty list.
  EXPECT_EQ(empty.text(), R"({"outcome":"failed_before_running","failures":[]})");
}

}  // namespace
}  // namespace nuv_cli::commands::failures
