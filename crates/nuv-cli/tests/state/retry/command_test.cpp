// `nuv state retry` up to the command line it runs again: the record read and checked, the values
// it withheld given again, and the refusals; and how a retry of failures narrows a run's plan.

#include "commands/state/retry/command.hpp"
#include "commands/state/run/report.hpp"

#include <nuv_config/load.hpp>

#include <nuv_state/planner.hpp>

#include <nuv_core/state/digest.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace retry = nuv_cli::commands::state_retry;
namespace state_run = nuv_cli::commands::state_run;
namespace fs = std::filesystem;
using nuv_cli::exit::ExitCode;
using Words = std::vector<std::string>;

constexpr std::string_view k_build_record =
    R"({"schema_version":{"major":1,"minor":3},"command":"build","args":["--select","orders","--dbt-output","capture"],)"
    R"("withheld":["vars"],"recorded_at":"2026-03-01T09:30:00Z",)"
    R"("outcome":{"failed":["model.shop.orders"],"skipped":["model.shop.report"],"failed_source_tests":["source.shop.raw.x"]}})";

class RetryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nuv-cli-retry-command-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path state_db() const { return dir_ / "state.db"; }
  fs::path record() const { return dir_ / "state.db.last-run.json"; }
  void write_record(std::string_view text) const { std::ofstream(record(), std::ios::binary) << text; }

  // `nuv state retry --state-db {dir}/state.db {words}`.
  std::expected<retry::RetryPlan, nuv_cli::exit::CliError> retry_with(Words words) const {
    words.insert(words.begin(), {"retry", "--state-db", state_db().string()});
    const nuv_cli::cli::Command definition = retry::retry_command();
    auto matches = nuv_cli::cli::parse(definition, words, {});
    EXPECT_TRUE(matches) << (matches ? "" : matches.error().text);
    return retry::retry(*matches, config_);
  }

  // The refusal's code, status, message and hint as one text.
  std::string refusal(Words words) const {
    auto planned = retry_with(std::move(words));
    if (planned) return "(no refusal)";
    const nuv_cli::exit::CliError& error = planned.error();
    return std::string(error.code) + " " + std::to_string(nuv_cli::exit::to_int(error.exit)) + " " + error.message +
           " | " + error.hint.value_or("-");
  }

  nuv_config::load::Loaded config_;
  fs::path dir_;
};

TEST_F(RetryCommandTest, RebuildsTheKeptLineWithTheValuesGivenAgain) {
  write_record(k_build_record);
  auto planned = retry_with({"--vars", "{k: v}", "--dry-run", "--failed"});
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(planned->command_line,
            (Words{"state", "build", "--select", "orders", "--dbt-output", "capture", "--vars", "{k: v}", "--state-db",
                   state_db().string(), "--dry-run"}));
  ASSERT_TRUE(planned->retry);
  EXPECT_EQ(planned->retry->of, "nuv state build --select orders --dbt-output capture --vars '<not kept>'");
  EXPECT_EQ(planned->retry->failed, (retry::IdSet{"model.shop.orders"}));
  EXPECT_EQ(planned->retry->skipped, (retry::IdSet{"model.shop.report"}));
  EXPECT_EQ(planned->retry->failed_source_tests, (retry::IdSet{"source.shop.raw.x"}));

  // A kept --state-db stays as it was; dbt's arguments go last.
  write_record(
      R"({"schema_version":{"major":1,"minor":3},"command":"run","args":["--state-db","kept.db"],"withheld":["--"],)"
      R"("recorded_at":"2026-03-01T09:30:00Z"})");
  planned = retry_with({"--", "--threads", "4"});
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(planned->command_line, (Words{"state", "run", "--state-db", "kept.db", "--", "--threads", "4"}));
  EXPECT_FALSE(planned->retry);
}

TEST_F(RetryCommandTest, Refusals) {
  const std::string db = state_db().string();
  const std::string path = record().string();
  EXPECT_EQ(refusal({}), "NUV-E0403 1 there is no run to retry for `" + db +
                             "` | `nuv state run`, `seed`, `snapshot`, `build` and `test` keep their command line for "
                             "retry; dry runs don't");

  write_record("{");
  EXPECT_EQ(refusal({}), "NUV-E0403 1 the last run in `" + path +
                             "` can't be read: EOF while parsing an object at line 1 column 1 | run the command again "
                             "yourself; retry will then use it");
  write_record(R"({"schema_version":{"major":1,"minor":4},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(refusal({}), "NUV-E0403 1 the last run in `" + path +
                             "` can't be read: it was written by a newer NUV (version 1.4) | run the command again "
                             "yourself; retry will then use it");

  write_record(R"({"schema_version":{"major":1,"minor":3},"command":"test","args":[],"recorded_at":"2026-03-01T09:30:00Z","outcome":{"failed":["a"]}})");
  EXPECT_EQ(refusal({"--dry-run"}), "NUV-E0403 2 the last run, `nuv state test`, has no dry run | `nuv state test` "
                                    "only runs tests; retry without --dry-run to run them again");
  EXPECT_EQ(refusal({"--failed"}),
            "NUV-E0403 2 the last run, `nuv state test`, only ran tests: --failed retries builds | `nuv state test` "
            "already runs only the tests that haven't passed; `nuv state retry` runs it again");

  write_record(R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(refusal({"--failed"}),
            "NUV-E0403 1 nothing is recorded to retry from the last run, `nuv state run`: it was kept by an older NUV, "
            "or stopped before dbt finished | `nuv state retry` without --failed runs it again, planned afresh");
  EXPECT_EQ(refusal({"--vars", "x"}),
            "NUV-E0403 2 the last run, `nuv state run`, didn't have --vars: retry runs it as it was | run the command "
            "you want yourself; retry will then use it");
  EXPECT_EQ(refusal({"--vars", "x", "--", "--threads", "2"}),
            "NUV-E0403 2 the last run, `nuv state run`, didn't have --vars or -- <dbt arguments>: retry runs it as it "
            "was | run the command you want yourself; retry will then use it");

  write_record(R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z","outcome":{}})");
  EXPECT_EQ(refusal({"--failed"}),
            "NUV-E0403 1 the last run, `nuv state run`, succeeded: nothing failed, so there is nothing to retry | `nuv "
            "state retry` without --failed runs it again, planned afresh");

  write_record(
      R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[],"withheld":["vars","--"],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(refusal({"--dry-run"}),
            "NUV-E0403 2 the last run, `nuv state run --vars '<not kept>' -- '<not kept>'`, had values that aren't "
            "kept, as they may hold a secret: --vars <value>, -- <dbt arguments> | give them again, as the last run "
            "had them: `nuv state retry --state-db " +
                db + " --dry-run --vars <value> -- <dbt arguments>`");
}

TEST_F(RetryCommandTest, AnOlderRecordWithUnknownOptionsIsRemoved) {
  write_record(R"({"schema_version":{"major":1,"minor":2},"command":"run","args":["--gone"],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(refusal({}), "NUV-E0403 1 the last run in `" + record().string() +
                             "` can't be read: it was kept by an older NUV with options this one doesn't know, so it was "
                             "removed | run the command again yourself; retry will then use it");
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(refusal({}), "NUV-E0403 1 there is no run to retry for `" + state_db().string() +
                             "` | `nuv state run`, `seed`, `snapshot`, `build` and `test` keep their command line for "
                             "retry; dry runs don't");
}

TEST_F(RetryCommandTest, AnOlderRecordIsRewrittenWithoutTheValuesItKept) {
  write_record(
      R"({"schema_version":{"major":1,"minor":1},"command":"build","args":["--vars","{token: abc}"],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_EQ(refusal({}),
            "NUV-E0403 2 the last run, `nuv state build --vars '<not kept>'`, had values that aren't kept, as they may "
            "hold a secret: --vars <value> | give them again, as the last run had them: `nuv state retry --state-db " +
                state_db().string() + " --vars <value>`");
  std::ifstream in(record(), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("abc"), std::string::npos);
  auto rewritten = retry::read_last_run(text);
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->schema_version, retry::k_last_run_schema_version);
  EXPECT_EQ(rewritten->withheld, Words{"vars"});
}

nuv_state::Node model(std::string id, std::vector<std::string> depends_on = {}) {
  nuv_state::Node node;
  node.name = id.substr(id.rfind('.') + 1);
  node.id = std::move(id);
  node.kind = "model";
  node.depends_on = std::move(depends_on);
  node.fingerprint = nuv_core::state::Fingerprint::from_digests({{"sql", nuv_core::state::sha256_hex(node.id)}});
  return node;
}

TEST(RetryNarrowing, ANodeReadingWhatIsntRetriedIsHeldBack) {
  // Nothing recorded: a, b and c all build; only c failed last time, so it waits for b.
  nuv_state::Project project;
  project.nodes = {model("model.shop.a"), model("model.shop.b", {"model.shop.a"}), model("model.shop.c", {"model.shop.b"})};
  const nuv_core::state::Timestamp now = *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z");
  nuv_state::IdSet every{"model.shop.a", "model.shop.b", "model.shop.c"};
  auto plan = nuv_state::planner::plan_with(project, {}, nullptr, every, now, {});
  ASSERT_TRUE(plan);
  const std::vector<state_run::BuildItem> build = {{"model.shop.a", "a"}, {"model.shop.b", "b"}, {"model.shop.c", "c"}};
  const retry::RetrySet set{"nuv state build", {"model.shop.c", "model.shop.gone"}, {}, {}};
  auto narrowed = state_run::RetryReport::narrow(&set, *plan, build, project, std::nullopt, now, {.full_refresh = true});
  ASSERT_TRUE(narrowed) << narrowed.error().message;
  EXPECT_TRUE(narrowed->build.empty());
  ASSERT_TRUE(narrowed->retry);
  const std::string reason = plan->entries[1].reasons.front().message;
  EXPECT_EQ(narrowed->retry->held_back,
            (std::vector<state_run::RetryNote>{
                {"model.shop.c", "reads `b`, which needs building (" + reason +
                                     ") but isn't built in this retry: it would run on stale input"}}));
  EXPECT_EQ(narrowed->retry->changed_since,
            (std::vector<state_run::RetryNote>{{"model.shop.a", reason}, {"model.shop.b", reason}}));
  EXPECT_EQ(narrowed->retry->not_planned, Words{"model.shop.gone"});
  EXPECT_TRUE(narrowed->retry->retried.empty());
  EXPECT_EQ(narrowed->retry->of, "nuv state build");
}

TEST(RetryNarrowing, WithoutARetrySetTheBuildListStays) {
  const std::vector<state_run::BuildItem> build = {{"model.shop.a", "a"}};
  auto narrowed = state_run::RetryReport::narrow(nullptr, {}, build, {}, std::nullopt,
                                                 *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z"), {});
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->build, build);
  EXPECT_FALSE(narrowed->retry);
}

TEST(RetryNarrowing, SourceTestsThatFailedLastTimeRun) {
  state_run::RetryReport report;
  report.failed_source_tests = {"source.shop.raw.b"};
  std::vector<nuv_state::sources::SourceCheck> planned(3);
  planned[0].id = "source.shop.raw.a";
  planned[1].id = "source.shop.raw.b";
  planned[2].id = "source.shop.raw.c";
  state_run::narrow_source_tests(report, planned);
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].id, "source.shop.raw.b");
  EXPECT_EQ(report.source_tests, Words{"source.shop.raw.b"});
  EXPECT_EQ(report.source_tests_changed_since, (Words{"source.shop.raw.a", "source.shop.raw.c"}));

  state_run::RetryReport none;
  std::vector<nuv_state::sources::SourceCheck> all(2);
  all[0].id = "source.shop.raw.a";
  all[1].id = "source.shop.raw.b";
  state_run::narrow_source_tests(none, all);
  EXPECT_TRUE(all.empty());
  EXPECT_TRUE(none.source_tests.empty());
  EXPECT_EQ(none.source_tests_changed_since, (Words{"source.shop.raw.a", "source.shop.raw.b"}));
}

TEST(RetryNarrowing, RetryJsonLeavesOutEmptyLists) {
  state_run::RetryReport report;
  report.of = "nuv state build";
  nuv_core::json::Writer out;
  state_run::write_json(out, report);
  EXPECT_EQ(out.text(), R"({"of":"nuv state build","retried":[]})");
  report.retried = {"model.shop.a"};
  report.held_back = {{"model.shop.b", "reads `c`"}};
  report.not_planned = {"model.shop.gone"};
  report.source_tests_changed_since = {"source.shop.raw.x"};
  nuv_core::json::Writer full;
  state_run::write_json(full, report);
  EXPECT_EQ(full.text(),
            R"({"of":"nuv state build","retried":["model.shop.a"],"held_back":[{"node":"model.shop.b","reason":"reads `c`"}],)"
            R"("not_planned":["model.shop.gone"],"source_tests_changed_since":["source.shop.raw.x"]})");
}

}  // namespace
