// The build step's command line: refusals in their order, the pass-through walk, the command
// word and flags, the facts kept for reading the results, and the echo level.

#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/executor/pass_through.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nuv_provider_dbt::executor {
namespace {

namespace fs = std::filesystem;
namespace contract = nuv_sdk::contracts::executor;
using Args = std::vector<std::string>;
using contract::ExecutionMode;

// The fqn is pasted in as a ready JSON array, and extra lands directly behind it, so extra must
// start with its own comma. The id serves as both the key and the unique_id, and the doubled
// braces are fmt's escape for literal ones.
std::string node(std::string_view id, std::string_view type, std::string_view fqn, std::string_view extra = "") {
  return fmt::format(R"("{0}":{{"unique_id":"{0}","resource_type":"{1}","fqn":{2}{3}}})", id, type, fqn, extra);
}

// A project with two models in one folder, a seed, a snapshot, a source with a data test and a
// unit test, and a test of a model.
const std::string k_nodes = node("model.p.a", "model", R"(["p","m","a"])") + "," +
                            node("model.p.b", "model", R"(["p","m","b"])") + "," +
                            node("seed.p.s", "seed", R"(["p","s"])") + "," +
                            node("snapshot.p.snap", "snapshot", R"(["p","snaps","snap"])") + "," +
                            node("test.p.t_a", "test", R"(["p","t_a"])", R"(,"depends_on":{"nodes":["model.p.a"]})") +
                            "," +
                            node("test.p.src_t", "test", R"(["p","src_t"])",
                                 R"(,"depends_on":{"nodes":["source.p.raw.orders"]})");
// The two sources differ in what covers them: orders has the data test test.p.src_t, while bare
// has only a unit test. The cases below use bare wherever a source must count as having no data
// tests.
const std::string k_sources =
    R"("source.p.raw.orders":{"unique_id":"source.p.raw.orders","resource_type":"source","fqn":["p","raw","orders"]},)"
    R"("source.p.raw.bare":{"unique_id":"source.p.raw.bare","resource_type":"source","fqn":["p","raw","bare"]})";
// Unit tests live in their own section of the manifest and not among the nodes, so they reach the
// checks by a different path from data tests.
const std::string k_unit_tests = R"("unit_test.p.src.u":{"unique_id":"unit_test.p.src.u","depends_on":{"nodes":["source.p.raw.bare"]}})";

// The invocation id here, inv-m, differs from the one FactsForTheResults writes into its run
// results, so a previous id taken from the wrong file would show up.
std::string manifest_text() {
  return "{\"metadata\":{\"dbt_schema_version\":\"https://schemas.getdbt.com/dbt/manifest/v12.json\","
         "\"project_name\":\"p\",\"invocation_id\":\"inv-m\"},\"nodes\":{" +
         k_nodes + "},\"sources\":{" + k_sources + "},\"macros\":{},\"unit_tests\":{" + k_unit_tests + "}}";
}

// Gives each test its own directory with a fresh manifest under target, and builds executors and
// requests that point at it. The tests only look at the command that step_command returns; dbt
// itself is not started.
class StepCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // processes out of each other's directories.
    dir_ = fs::temp_directory_path() / ("nuv-step-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id could still hold a run_results.json,
    // which would change the previous invocation id, so it is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "target");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the test body reads it.
    std::ofstream(dir_ / "target/manifest.json") << manifest_text();
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code doesn't throw on a file system error, so a failed cleanup
    // can't fail a test that passed.
    fs::remove_all(dir_, ignored);
  }

  // Each call returns a new executor, so a test can change env or profile without affecting later
  // cases.
  DbtExecutor dbt() const {
    DbtExecutor executor("dbt", dir_ / "target", DbtOutput::Capture);
    // Settings the process environment might hold are made empty, which hides them.
    executor.env = {{"DBT_PROJECT_DIR", ""}, {"DBT_PROFILES_DIR", ""}, {"DBT_PROFILE", ""}, {"DBT_TARGET", ""},
                    {"DBT_FULL_REFRESH", ""}, {"DBT_LOG_LEVEL", ""}};
    return executor;
  }

  // Each node id fills both fields of its RequestedNode, while a source gets an empty second
  // field. Full refresh is not set here; the cases that need it set it on the finished request.
  static contract::ExecutionRequest request(std::vector<std::string> nodes, ExecutionMode mode,
                                            std::vector<std::string> sources = {}, Args engine_args = {}) {
    std::vector<contract::RequestedNode> requested;
    for (std::string& id : nodes) requested.push_back({id, id});
    std::vector<contract::RequestedSource> requested_sources;
    for (std::string& id : sources) requested_sources.push_back({id, ""});
    return contract::ExecutionRequest::make(std::move(requested), mode)
        .with_sources(std::move(requested_sources))
        .with_engine_args(std::move(engine_args));
  }
  // The request with `tested` naming those nodes: their tests run on the builds they have.
  static contract::ExecutionRequest testing(contract::ExecutionRequest given, std::vector<std::string> tested) {
    for (std::string& id : tested) given.tested.push_back({id, id});
    return given;
  }

  // The arguments after the selectors' flags and before the shared ones.
  std::string common() const {
    // This holds only while neither a profile nor a target is set, since those flags go between
    // the target path and --write-json, as TargetAndProfileOnlyWhenGiven shows. Its order has to
    // follow the one step_command uses, because whole command lines are compared.
    return "--target-path " + (dir_ / "target").string() + " --write-json --partial-parse-file-diff";
  }

  fs::path dir_;
};

// Joins with single spaces, so one argument that contains a space reads the same as two arguments.
// The expected command lines are written with that in mind.
std::string joined(const Args& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

TEST_F(StepCommandTest, RefusalsInTheirOrder) {
  struct Case {
    std::string_view name;
    contract::ExecutionRequest request;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Each case gives one error, so a request with two faults shows which check comes first. An
  // unselectable node wins over --select, and --target wins over DBT_RESOURCE_TYPES; swapping two
  // checks in step_command would change these texts. In mode Run neither sources nor reused nodes
  // count as work, which is why those cases report that no nodes are named. Within the selection
  // error, every node that can't be selected is listed, joined by semicolons.
  const Case cases[] = {
      {"no nodes, no sources", request({}, ExecutionMode::Build), {}, "nothing to execute: the request names no nodes"},
      {"only sources in mode run", request({}, ExecutionMode::Run, {"source.p.raw.orders"}), {},
       "nothing to execute: the request names no nodes"},
      {"sources without data tests (a unit test doesn't count)", request({}, ExecutionMode::Test, {"source.p.raw.bare"}),
       {}, "nothing to execute: the requested sources have no tests"},
      {"reused nodes without data tests", testing(request({}, ExecutionMode::Build), {"model.p.b"}), {},
       "nothing to execute: the requested sources and nodes have no tests"},
      {"only reused nodes in mode run", testing(request({}, ExecutionMode::Run), {"model.p.a"}), {},
       "nothing to execute: the request names no nodes"},
      {"a node that can't be selected comes before refused options",
       request({"model.p.gone", "source.p.raw.orders"}, ExecutionMode::Build, {}, {"--select", "x"}), {},
       "can't select exactly the planned nodes: model.p.gone isn't in the manifest; source.p.raw.orders isn't a "
       "model, seed, snapshot or data test"},
      {"refused options come before the environment",
       request({"model.p.a"}, ExecutionMode::Build, {}, {"--target", "prod"}), {{"DBT_RESOURCE_TYPES", "model"}},
       "can't pass --target to dbt: only options that don't change which nodes run, where, or what their results "
       "mean are passed through (--threads, --log-level, --log-level-file, --log-format, --log-format-file, "
       "--log-path, --log-file-max-bytes, --printer-width, --warn-error-options, --fail-fast, --debug, --quiet, "
       "--use-colors, --use-colors-file, --partial-parse, --static-parser, --version-check, --print, --warn-error, "
       "--store-failures, --show-resource-report, --introspect, --cache-selected-only, --send-anonymous-usage-stats, "
       "and -x, -d, -q). Use the matching NUV option instead where there is one (e.g. --select, --exclude, "
       "--resource-type, --full-refresh, --target, --project-dir, --vars)"},
      {"a refused variable", request({"model.p.a"}, ExecutionMode::Build), {{"DBT_RESOURCE_TYPES", "model"}},
       "unset DBT_RESOURCE_TYPES for NUV runs; DBT_RESOURCE_TYPES: it changes which nodes dbt builds, and NUV selects "
       "exactly the nodes its plan builds; use --resource-type or --exclude-resource-type on `nuv state build` "
       "instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbtExecutor executor = dbt();
    // Assignment replaces the blank values set by dbt() and adds names it doesn't have, such as
    // DBT_RESOURCE_TYPES.
    for (const auto& [name, value] : c.env) executor.env[name] = value;
    auto step = executor.step_command(c.request);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(nuv_sdk::error::to_string(step.error()), c.error);
  }
}

TEST_F(StepCommandTest, UnreadableManifest) {
  // SetUp has already written the manifest, so it must be removed before the step is built.
  fs::remove(dir_ / "target/manifest.json");
  auto step = dbt().step_command(request({"model.p.a"}, ExecutionMode::Build));
  ASSERT_FALSE(step.has_value());
  // Only the fixed start is compared, because the rest of the message comes from the failed read.
  EXPECT_TRUE(nuv_sdk::error::to_string(step.error()).starts_with("can't read the manifest to select nodes exactly: "))
      << nuv_sdk::error::to_string(step.error());
}

TEST_F(StepCommandTest, CommandWordsAndFlags) {
  struct Case {
    std::string_view name;
    contract::ExecutionRequest request;
    bool full_refresh;
    std::string head;  // the arguments before the shared ones
    DbtStep step;
  };
  // The tested count comes last with a default of 0, so only the case that tests a reused node has
  // to give it.
  const auto run = [](bool tests, std::size_t nodes, std::size_t sources, std::string_view command,
                      std::size_t tested = 0) {
    return DbtStep{DbtStep::Run{tests, nodes, sources, command, tested}};
  };
  // In dbt's selector syntax a comma means both conditions and a space means either. Models a and
  // b are all the models of p, so the short fqn:p with resource_type:model picks exactly them,
  // while a alone needs fqn:p.m.a. A model and a seed together need the build command even in mode
  // Run, since dbt run covers models only, and the two exclusions then keep tests out. Sources and
  // reused nodes are counted only when they bring data tests.
  const Case cases[] = {
      {"build with a source's tests", request({"model.p.a"}, ExecutionMode::Build, {"source.p.raw.orders"}), false,
       "build --select fqn:p.m.a,resource_type:model fqn:p.src_t,resource_type:test", run(true, 1, 1, "build")},
      {"a source without tests adds none and isn't counted",
       request({"model.p.a", "model.p.b"}, ExecutionMode::Build, {"source.p.raw.bare"}), false,
       "build --select fqn:p,resource_type:model", run(true, 2, 0, "build")},
      {"only the tests of a reused node", testing(request({}, ExecutionMode::Build), {"model.p.a"}), false,
       "build --select fqn:p.t_a,resource_type:test", run(true, 0, 0, "build", 1)},
      {"a reused node without data tests adds none and isn't counted",
       testing(request({"seed.p.s"}, ExecutionMode::Build, {"source.p.raw.orders"}), {"model.p.b"}), false,
       "build --select fqn:p,resource_type:seed fqn:p.src_t,resource_type:test", run(true, 1, 1, "build")},
      {"a run never tests reused nodes", testing(request({"model.p.b"}, ExecutionMode::Run), {"model.p.a"}), false,
       "run --select fqn:p.m.b,resource_type:model", run(false, 1, 0, "run")},
      {"run of models and a seed", request({"model.p.a", "seed.p.s"}, ExecutionMode::Run, {"source.p.raw.orders"}), true,
       "build --select fqn:p,resource_type:seed fqn:p.m.a,resource_type:model --full-refresh "
       "--exclude-resource-type test --exclude-resource-type unit_test",
       run(false, 2, 0, "build")},
      {"run of seeds only", request({"seed.p.s"}, ExecutionMode::Run), true,
       "seed --select fqn:p,resource_type:seed --full-refresh", run(false, 1, 0, "seed")},
      {"run of models only", request({"model.p.b"}, ExecutionMode::Run), true,
       "run --select fqn:p.m.b,resource_type:model --full-refresh", run(false, 1, 0, "run")},
      {"snapshots never refresh fully", request({"snapshot.p.snap"}, ExecutionMode::Run), true,
       "snapshot --select fqn:p,resource_type:snapshot", run(false, 1, 0, "snapshot")},
      {"tests never refresh fully", request({"model.p.a"}, ExecutionMode::Test, {"source.p.raw.orders"}), true,
       "test --select fqn:p.m.a,resource_type:model fqn:p.src_t,resource_type:test", DbtStep{DbtStep::Test{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the flags are set on a copy.
    contract::ExecutionRequest given = c.request;
    given.full_refresh = c.full_refresh;
    // The same pass-through options go to every case, which shows that they end up last whatever
    // the command is.
    given.engine_args = {"--threads", "4", "-x"};
    auto step = dbt().step_command(given);
    // The lines below read args[0] and the step, so a refusal has to stop the test here with its
    // message.
    ASSERT_TRUE(step.has_value()) << nuv_sdk::error::to_string(step.error());
    // The flag depends on the command word and not on whether tests will run: the model and seed
    // case excludes tests but still gets it, because its command is build. The words run, seed and
    // snapshot go without it.
    const std::string indirect = step->args[0] == "test" || step->args[0] == "build" ? " --indirect-selection eager" : "";
    // Comparing the joined line checks the order as well as the content: selectors, refresh and
    // exclusions, shared flags, indirect selection, then the passed options.
    EXPECT_EQ(joined(step->args), c.head + " " + common() + indirect + " --threads 4 -x");
    EXPECT_EQ(step->step, c.step);
  }
}

TEST_F(StepCommandTest, FullRefreshFromTheVariable) {
  struct Case {
    std::string value;
    bool refreshed;
  };
  // Empty, 0, no and false mean off, whatever the case and with spaces around the word ignored.
  // Other text turns the refresh on, even a word with no meaning here such as "anything".
  const Case cases[] = {{"", false},    {"0", false},  {"no", false},  {"FALSE", false}, {" no ", false},
                        {"1", true},    {"yes", true}, {"true", true}, {"anything", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    DbtExecutor executor = dbt();
    executor.env["DBT_FULL_REFRESH"] = c.value;
    // The variable is checked twice, as read by the executor and as it appears in the command, so
    // a reading that never reaches the arguments is caught too.
    EXPECT_EQ(executor.full_refresh_env(), c.refreshed);
    auto step = executor.step_command(request({"model.p.a"}, ExecutionMode::Build));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(std::find(step->args.begin(), step->args.end(), "--full-refresh") != step->args.end(), c.refreshed);
  }
}

TEST_F(StepCommandTest, FactsForTheResults) {
  // A minimal results file: the invocation id is the part the step has to remember, so that
  // results left from before can be told from those of the new run.
  const std::string results =
      R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json","invocation_id":"before"},"results":[]})";
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<std::string> previous;
  };
  // A broken results file counts as no earlier run and doesn't refuse the step, unlike a manifest
  // that can't be read.
  const Case cases[] = {
      {"no results yet", std::nullopt, std::nullopt},
      {"earlier results", results, "before"},
      {"unreadable results", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one directory, so the file of the case before must go first. Removing a file
    // that isn't there is no error, which covers the first round.
    fs::remove(dir_ / "target/run_results.json");
    if (c.file) std::ofstream(dir_ / "target/run_results.json") << *c.file;
    auto step = dbt().step_command(request({"model.p.a"}, ExecutionMode::Build));
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->previous_invocation_id, c.previous);
    // The path is filled in even when no results file exists yet.
    EXPECT_EQ(step->run_results_path, dir_ / "target/run_results.json");
    // The three are test.p.t_a, test.p.src_t and the unit test. The map covers the whole manifest,
    // not just the requested model, so it also holds the check of a source this request doesn't
    // name.
    EXPECT_EQ(step->checks.size(), 3u);
    EXPECT_EQ(step->checks.at("test.p.src_t"), std::vector<std::string>{"source.p.raw.orders"});
  }
}

TEST_F(StepCommandTest, TargetAndProfileOnlyWhenGiven) {
  DbtExecutor executor = dbt();
  // The target comes from the environment and the profile from the executor's own field, so both
  // ways of giving a setting are seen to end as flags. DBT_PROFILE stays blank.
  executor.env["DBT_TARGET"] = "dev";
  executor.profile = "shop";
  auto step = executor.step_command(request({"model.p.a"}, ExecutionMode::Build));
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(joined(step->args), "build --select fqn:p.m.a,resource_type:model --target-path " +
                                    (dir_ / "target").string() +
                                    " --profile shop --target dev --write-json --partial-parse-file-diff "
                                    "--indirect-selection eager");
}

TEST(PassThrough, WalkOfTheArguments) {
  struct Case {
    std::string_view name;
    Args given;
    Args refused;
  };
  // The walk returns option names without their values, in order and with repeats. For --select a
  // b, the word a is taken as the value of --select and dropped, so b is left over and refused as
  // a word of its own. An allowed option such as --threads takes whatever follows, even --select,
  // but is refused when nothing follows. A cluster passes only if each letter is x, d or q, so -dv
  // is refused whole.
  const Case cases[] = {
      {"allowed switches and clusters", {"--fail-fast", "--no-print", "-dqx", "-x", "-q"}, {}},
      {"valued options inline or with their value", {"--threads=4", "--threads", "4", "--log-path", "/tmp"}, {}},
      {"a valued option takes any next argument", {"--threads", "--select"}, {}},
      {"a valued option last", {"-x", "--threads"}, {"--threads"}},
      {"a refused option takes a word as its value", {"--select", "a", "b"}, {"--select", "b"}},
      {"a refused option keeps an option after it", {"--select", "--fail-fast"}, {"--select"}},
      {"a refused option takes an empty value", {"--target", ""}, {"--target"}},
      {"a switch with an inline value", {"--fail-fast=yes", "--select=a"}, {"--fail-fast", "--select"}},
      {"short options outside the clusters", {"-v", "-dv", "-"}, {"-v", "-dv", "-"}},
      {"a bare double dash takes a word", {"--", "x", "y"}, {"--", "y"}},
      {"positional words and empty", {"models", ""}, {"models", ""}},
      {"the same option twice", {"--vars", "{}", "--vars", "{}"}, {"--vars", "--vars"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused_pass_through(c.given), c.refused);
  }
  // No value means nothing was refused; otherwise the result is the message to show.
  EXPECT_EQ(pass_through_refusal({"--threads", "2"}), std::nullopt);
}

TEST(EchoLevel, FromTheArgumentsThenQuietThenTheVariable) {
  using events::LogLevel;
  struct Case {
    std::string_view name;
    Args args;
    std::optional<std::string> variable;  // DBT_LOG_LEVEL in the executor's env
    LogLevel want;
  };
  // A log level in the arguments beats quiet, and quiet beats the variable. With --log-level as
  // the last argument there is no value to read, so the search moves on and the variable's
  // "warning" gives Warn. Debug and unknown words give Info from either place.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, LogLevel::Info},
      {"quiet switch", {"--quiet"}, std::nullopt, LogLevel::Error},
      {"quiet cluster", {"-dq"}, std::nullopt, LogLevel::Error},
      {"a cluster without q", {"-x"}, std::nullopt, LogLevel::Info},
      {"log level argument", {"--log-level", "warn", "--quiet"}, std::nullopt, LogLevel::Warn},
      {"attached log level", {"--log-level=ERROR"}, std::nullopt, LogLevel::Error},
      {"log level none", {"--log-level", "none"}, std::nullopt, LogLevel::None},
      {"debug is never echoed", {"--log-level", "debug"}, std::nullopt, LogLevel::Info},
      {"unknown words show info", {"--log-level=loud"}, std::nullopt, LogLevel::Info},
      {"log level last falls through", {"--log-level"}, "warning", LogLevel::Warn},
      {"the variable", {}, "error", LogLevel::Error},
      {"the variable at debug", {}, "debug", LogLevel::Info},
      {"the variable unknown", {}, "chatty", LogLevel::Info},
      {"quiet beats the variable", {"-q"}, "warn", LogLevel::Error},
      {"empty variable", {}, "", LogLevel::Info},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The level comes from the arguments and env alone, so no fixture directory is set up and the
    // target path needn't exist.
    DbtExecutor executor("dbt", "target", DbtOutput::Capture);
    // Setting the variable to empty hides one held by the process environment, so the cases
    // without a variable don't depend on the machine.
    executor.env["DBT_LOG_LEVEL"] = c.variable.value_or("");
    EXPECT_EQ(executor.echo_level(c.args), c.want);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
