// The executor pieces the doctor uses: reading `dbt --version`, the DBT_* settings table, the
// relation check's answer, the shown command line, the output tail and the child-process layer.

#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/executor/process.hpp>
#include <nuv_provider_dbt/settings.hpp>
#include <nuv_provider_dbt/version.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace nuv_provider_dbt;
using executor::DbtExecutor;
using executor::DbtOutput;

TEST(DbtVersion, ParsesVersionLinesAndPlugins) {
  struct Case {
    std::string output;
    // Without a value the text must be refused, and the numbers below aren't looked at.
    std::optional<std::string> text;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
  };
  // The version text is kept whole, suffix included, while the numbers come from its first two
  // parts; a lone "2" has minor 0. The first installed line decides, so an empty one isn't made
  // good by the next. 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {"Core:\n  - installed: 1.8.3\n  - latest:    1.9.0 - Update available!\n", "1.8.3", 1, 8},
      {"installed version: 0.21.0\n", "0.21.0", 0, 21},
      {"Core:\r\n  - installed: 2\r\n", "2", 2, 0},
      {"  - installed: 1.9.0b2\n", "1.9.0b2", 1, 9},
      {"  - installed: 1.10.0+local.7\n", "1.10.0+local.7", 1, 10},
      {"  - installed:\n  - installed: 1.8.0\n", std::nullopt},
      {"  - installed: banana\n", std::nullopt},
      {"  - installed: 4294967296.1\n", std::nullopt},
      {"nothing here\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto parsed = version::DbtVersion::parse(c.output);
    ASSERT_EQ(parsed.has_value(), c.text.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->text, *c.text);
    EXPECT_EQ(parsed->major, c.major);
    EXPECT_EQ(parsed->minor, c.minor);
  }

  // The parsed plugins are sorted by name, unlike the text. The two malformed lines are passed
  // over, and the blank line ends the block before duckdb.
  auto sorted = version::DbtVersion::parse(
      "  - installed: 1.8.3\nPlugins:\n  - snowflake: 1.9.1 - Up to date!\n  - bad line\n  - nover:\n"
      "  - postgres: 1.8.2\n\n  - duckdb: 1.0.0\n");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->plugins,
            (std::vector<version::Plugin>{{"postgres", "1.8.2"}, {"snowflake", "1.9.1"}}));
  EXPECT_EQ(sorted->has_plugin("postgres"), version::PluginAnswer::Listed);
  EXPECT_EQ(sorted->has_plugin("Postgres"), version::PluginAnswer::NotListed);
  // With no plugin read at all, a missing name proves nothing, so the answer is CantTell and not
  // NotListed.
  EXPECT_EQ(version::DbtVersion::parse("  - installed: 1.8.3\nPlugins:\n\n  - postgres: 1.8.2\n")->has_plugin("postgres"),
            version::PluginAnswer::CantTell);
}

TEST(DbtSettings, RefusalsOverridesAndBooleans) {
  // " No " is trimmed and read in any case as false, so that setting counts as unset. The unknown
  // name isn't among those the refusal tells the user to unset.
  const settings::EnvReport both = settings::EnvReport::of(
      {{"DBT_RECORDER_MODE", "replay"}, {"DBT_SAMPLE", "x"}, {"DBT_DEFER", " No "}, {"DBT_UNKNOWN_THING", "1"}});
  ASSERT_TRUE(both.refusal().has_value());
  EXPECT_TRUE(both.refusal()->starts_with("unset DBT_RECORDER_MODE, DBT_SAMPLE for NUV runs; DBT_RECORDER_MODE: in "
                                          "replay mode"));
  EXPECT_NE(both.refusal()->find("; DBT_SAMPLE: it makes dbt build"), std::string::npos);
  EXPECT_TRUE(both.overridden.empty()) << "DBT_DEFER=no counts as unset";

  EXPECT_FALSE(settings::EnvReport::of({{"DBT_SAMPLE", "  "}}).refusal().has_value());
  // The DBT_ENGINE_ spelling is recognised too: the first setting is overridden by a flag, the
  // second refused.
  const auto engine = settings::EnvReport::of({{"DBT_ENGINE_DEFER", "yes"}, {"DBT_ENGINE_PROFILES_DIR", "/p"}});
  EXPECT_EQ(engine.overridden, (std::vector<std::pair<std::string, std::string>>{{"DBT_ENGINE_DEFER", "--no-defer"}}));
  ASSERT_EQ(engine.refused.size(), 1u);
  // Pins the length of the text kept with the refused name, so a rewording that changes its length
  // has to change this number.
  EXPECT_EQ(engine.refused[0].second.size(), 168u);
  // The comparison is by order: the two flags shared by both commands come first.
  EXPECT_EQ(settings::override_args(engine, "show"),
            (std::vector<std::string>{"--write-json", "--partial-parse-file-diff", "--no-defer"}));
  EXPECT_EQ(settings::override_args(settings::EnvReport::of({{"DBT_EMPTY", "1"}}), "test"),
            (std::vector<std::string>{"--write-json", "--partial-parse-file-diff", "--indirect-selection", "eager"}));
}

TEST(RelationCheck, ReadsTheFirstShowNodeAnswer) {
  // JSON nested three deep: the log line holds `preview`, a string with the rows, and its column
  // holds the check as another string, hence the growing backslashes. The lines before it are
  // passed over. The id given twice ends up once in the set, while `checked` stays 3.
  const std::string good =
      "not json\n{\"info\":{\"name\":\"Other\"}}\n"
      "{\"info\":{\"name\":\"ShowNode\"},\"data\":{\"preview\":\"[{\\\"nuv_relations\\\": "
      "\\\"{\\\\\\\"nuv_relation_check\\\\\\\": 1, \\\\\\\"checked\\\\\\\": 3, \\\\\\\"missing\\\\\\\": "
      "[\\\\\\\"model.a.x\\\\\\\", \\\\\\\"model.a.x\\\\\\\"]}\\\"}]\"}}\n";
  auto answer = executor::parse_relation_check(good);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->checked, 3u);
  EXPECT_EQ(answer->missing, (std::set<std::string>{"model.a.x"}));

  // Puts a check inside the two outer strings by writing each quote with three backslashes. Other
  // characters aren't escaped, so the check must hold no backslash of its own.
  auto wrap = [](std::string check) {
    std::string escaped;
    for (char c : check) escaped += c == '"' ? std::string("\\\\\\\"") : std::string(1, c);
    return "{\"info\":{\"name\":\"ShowNode\"},\"data\":{\"preview\":\"[{\\\"nuv_relations\\\": \\\"" + escaped +
           "\\\"}]\"}}";
  };
  EXPECT_EQ(executor::parse_relation_check("").error(), "dbt printed no query result");
  // Types count, not just values: the string "1" isn't the marker 1, and 3.0 below isn't a whole
  // count.
  EXPECT_EQ(executor::parse_relation_check(wrap(R"({"nuv_relation_check": "1", "checked": 1, "missing": []})")).error(),
            "the query result isn't NUV's relation check");
  EXPECT_EQ(executor::parse_relation_check(wrap(R"({"nuv_relation_check": 1, "checked": 3.0, "missing": []})")).error(),
            "the relation check has no count");
  EXPECT_EQ(executor::parse_relation_check(wrap(R"({"nuv_relation_check": 1, "checked": 1, "missing": [1]})")).error(),
            "the list of missing relations isn't a list of ids");
}

TEST(DbtExecutorText, DisplayFailureAndTail) {
  DbtExecutor dbt("dbt", "target", DbtOutput::Capture);
  // The value of --vars is hidden in both spellings, as the next argument and after the equals
  // sign. Arguments with spaces and empty ones are quoted so they stay visible as one argument.
  EXPECT_EQ(dbt.display({"build", "--vars", "{a: 1}", "--select", "a b", "--vars=x", ""}),
            "dbt build --vars '[value removed]' --select 'a b' '--vars=[value removed]' ''");
  // Whatever follows --vars is its value, even another --vars, so x is an ordinary argument again.
  EXPECT_EQ(dbt.display({"--vars", "--vars", "x"}), "dbt --vars '[value removed]' x");
  EXPECT_EQ(nuv_sdk::error::to_string(DbtExecutor::failure("it failed", " \n ")), "it failed; see dbt's output above");
  EXPECT_EQ(nuv_sdk::error::to_string(DbtExecutor::failure("it failed", "  word\n")), "it failed:\n  word\n");

  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string tail = executor::output_tail(lines);
  EXPECT_TRUE(tail.starts_with("line 7\n")) << tail;
  EXPECT_TRUE(tail.ends_with("line 25\n"));
  EXPECT_EQ(executor::output_tail(""), "");
  // An empty target directory must not put a slash before the name, which would point to the root.
  EXPECT_EQ(DbtExecutor("dbt", "", DbtOutput::Capture).artifact("manifest.json"), "manifest.json");
}

TEST(DbtExecutorRuns, MissingProgramAndCapturedOutput) {
  DbtExecutor missing("/nonexistent/dbt", "target", DbtOutput::Capture);
  auto version = missing.dbt_version();
  ASSERT_FALSE(version.has_value());
  // Just the start is compared, as the reason after the colon comes from the system.
  EXPECT_TRUE(nuv_sdk::error::to_string(version.error()).starts_with("couldn't start `/nonexistent/dbt`: "));

  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  // A shell stands in for dbt. Its exit status 3 is a finished run that didn't succeed, not an
  // error, so the result has a value and its output can still be read. The tail joins both
  // streams, and "out" has no line feed to part it from "err".
  auto run = shell.invoke_with({"-c", "printf 'out'; printf 'err\\n' >&2; exit 3"}, true);
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->succeeded);
  EXPECT_EQ(run->stdout_text, "out");
  EXPECT_EQ(run->tail, "outerr\n");
}

TEST(ChildProcess, DroppedChildIsKilledAndReaped) {
  // Sleeps far longer than the test takes, so the child can't be gone by ending on its own.
  executor::process::Spawn spawn{"/bin/sleep", {"30"}, executor::process::current_environment(),
                                 executor::process::Stream::Pipe, executor::process::Stream::Pipe};
  int pid = 0;
  {
    // The inner block ends the child's life before the check; the process id is copied out because
    // the object is gone by then.
    auto child = executor::process::Child::start(spawn);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Signal 0 sends nothing and only asks whether the process exists. A child that was killed but
  // not waited for would still be found, so -1 shows both.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
}

}  // namespace
