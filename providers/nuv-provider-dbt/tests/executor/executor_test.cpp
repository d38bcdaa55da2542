// The executor record and its small pieces: reading `dbt --version`, the DBT_* settings table, the
// shown command line, failure texts, listeners, and the child-process layer.

#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/executor/process.hpp>
#include <nuv_provider_dbt/executor/settings.hpp>
#include <nuv_provider_dbt/executor/version.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace nuv_provider_dbt;
using executor::DbtExecutor;
using executor::DbtOutput;
using executor::DbtStep;
using nuv_sdk::error::ProviderError;

// Covers the version line first, then the plugin list that may follow it. Output without a usable
// version gives no value at all rather than a partial one.
TEST(DbtVersion, ParsesVersionLinesAndPlugins) {
  struct Case {
    std::string output;
    std::optional<std::string> text;
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
  };
  // A missing minor number reads as 0, and a suffix stays in the text only: `1.9.0b2` gives 1 and
  // 9. The first `installed` line decides, so an empty one fails even when a good one follows.
  // 4294967296 is one more than 32 bits hold and is refused instead of wrapping to 0.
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

  // The list ends at the blank line, so duckdb is not a plugin here. Lines without a name and a
  // version are passed over, and the rest is sorted by name.
  auto sorted = version::DbtVersion::parse(
      "  - installed: 1.8.3\nPlugins:\n  - snowflake: 1.9.1 - Up to date!\n  - bad line\n  - nover:\n"
      "  - postgres: 1.8.2\n\n  - duckdb: 1.0.0\n");
  ASSERT_TRUE(sorted.has_value());
  EXPECT_EQ(sorted->plugins,
            (std::vector<version::Plugin>{{"postgres", "1.8.2"}, {"snowflake", "1.9.1"}}));
  EXPECT_EQ(sorted->has_plugin("postgres"), version::PluginAnswer::Listed);
  // Names are compared with their case.
  EXPECT_EQ(sorted->has_plugin("Postgres"), version::PluginAnswer::NotListed);
  // A blank line right after the heading leaves the list empty. The answer is then CantTell, since
  // an empty list doesn't show that the plugin is missing.
  EXPECT_EQ(version::DbtVersion::parse("  - installed: 1.8.3\nPlugins:\n\n  - postgres: 1.8.2\n")->has_plugin("postgres"),
            version::PluginAnswer::CantTell);
}

TEST(DbtSettings, RefusalsOverridesAndBooleans) {
  // ` No ` is read as false after trimming and ignoring case, and a name that isn't in the
  // settings table is passed over.
  const settings::EnvReport both = settings::EnvReport::of(
      {{"DBT_RECORDER_MODE", "replay"}, {"DBT_SAMPLE", "x"}, {"DBT_DEFER", " No "}, {"DBT_UNKNOWN_THING", "1"}});
  ASSERT_TRUE(both.refusal().has_value());
  EXPECT_TRUE(both.refusal()->starts_with("unset DBT_RECORDER_MODE, DBT_SAMPLE for NUV runs; DBT_RECORDER_MODE: in "
                                          "replay mode"));
  EXPECT_NE(both.refusal()->find("; DBT_SAMPLE: it makes dbt build"), std::string::npos);
  EXPECT_TRUE(both.overridden.empty()) << "DBT_DEFER=no counts as unset";

  // A value of spaces alone counts as unset, so even a refused variable is let through.
  EXPECT_FALSE(settings::EnvReport::of({{"DBT_SAMPLE", "  "}}).refusal().has_value());
  // Variables with the DBT_ENGINE_ prefix are treated like the plain ones, but reported under the
  // name that was set.
  const auto engine = settings::EnvReport::of({{"DBT_ENGINE_DEFER", "yes"}, {"DBT_ENGINE_PROFILES_DIR", "/p"}});
  EXPECT_EQ(engine.overridden, (std::vector<std::pair<std::string, std::string>>{{"DBT_ENGINE_DEFER", "--no-defer"}}));
  ASSERT_EQ(engine.refused.size(), 1u);
  // Pins the length of the reason for the refused profiles directory, so any rewording has to
  // update this number.
  EXPECT_EQ(engine.refused[0].second.size(), 168u);
  // The first two options are there whatever the environment holds; `--no-defer` follows because
  // the environment tries to turn deferring on.
  EXPECT_EQ(settings::override_args(engine, "show"),
            (std::vector<std::string>{"--write-json", "--partial-parse-file-diff", "--no-defer"}));
  // `test` also gets `--indirect-selection eager` though no variable asks for it, while DBT_EMPTY
  // adds nothing for this command.
  EXPECT_EQ(settings::override_args(settings::EnvReport::of({{"DBT_EMPTY", "1"}}), "test"),
            (std::vector<std::string>{"--write-json", "--partial-parse-file-diff", "--indirect-selection", "eager"}));
}

// The vars can hold secrets, so the shown command replaces their value in both spellings, `--vars
// x` and `--vars=x`, even when it is empty.
TEST(DbtExecutorText, DisplayWithholdsTheVars) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // The word after `--vars` is hidden whatever it is: in `--vars --vars x` the second one is the
  // value and `x` is shown. Words that are empty or hold whitespace, the non-breaking space
  // included, get quotes. `it's` stays bare, so the text is for reading and not for pasting into a
  // shell.
  const Case cases[] = {
      {{"build", "--vars", "{a: 1}", "--select", "a b"}, "dbt build --vars '[value removed]' --select 'a b'"},
      {{"build", "--vars={a: 1}"}, "dbt build '--vars=[value removed]'"},
      {{"build", "--vars="}, "dbt build '--vars=[value removed]'"},
      {{"build", "--varsx"}, "dbt build --varsx"},
      {{"build", ""}, "dbt build ''"},
      {{"--vars", "--vars", "x"}, "dbt --vars '[value removed]' x"},
      {{"compile", "--vars"}, "dbt compile --vars"},
      {{"show", "tab\there", "line\nfeed", "nbsp\xC2\xA0here", "it's"}, "dbt show 'tab\there' 'line\nfeed' 'nbsp\xC2\xA0here' it's"},
  };
  const DbtExecutor dbt("dbt", "target", DbtOutput::Capture);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(dbt.display(c.args), c.shown);
  }
}

TEST(DbtExecutorText, FailureAndPaths) {
  struct Case {
    std::string detail;
    std::string text;
  };
  // Detail made of whitespace alone counts as none and points to the output above. Other detail is
  // kept as it is, with its leading spaces and its newline.
  const Case cases[] = {
      {"", "it failed; see dbt's output above"},
      {" \n\t\r\n", "it failed; see dbt's output above"},
      {"  word\n", "it failed:\n  word\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const ProviderError error = DbtExecutor::failure("it failed", c.detail);
    EXPECT_EQ(error.kind(), nuv_sdk::error::ProviderErrorKind::Failed);
    EXPECT_EQ(nuv_sdk::error::to_string(error), c.text);
  }
  EXPECT_EQ(DbtExecutor("dbt", "", DbtOutput::Capture).target_path(), "");
  // With an empty target path the artifact is the bare file name; a joining slash would turn it
  // into a path from the root.
  EXPECT_EQ(DbtExecutor("dbt", "", DbtOutput::Capture).artifact("manifest.json"), "manifest.json");
  // Doubled slashes and `.` are dropped, but `..` stays, since resolving it by text alone can go
  // wrong when a directory is a symbolic link. The final slash stays too.
  EXPECT_EQ(DbtExecutor("dbt", "/a/./b//c/../d/", DbtOutput::Capture).target_path(), "/a/b/c/../d/");
}

TEST(DbtExecutorRecord, InfoListsItsCapabilitiesInNameOrder) {
  const auto info = DbtExecutor("dbt", "target", DbtOutput::Capture).info();
  EXPECT_EQ(info.kind, "dbt");
  EXPECT_EQ(info.name, "dbt");
  EXPECT_EQ(info.version, "0.0.1");
  std::vector<std::string> names;
  for (const auto& capability : info.capabilities) names.emplace_back(capability.name());
  // The comparison includes the order, so a new capability has to be placed by name.
  EXPECT_EQ(names, (std::vector<std::string>{"relation_existence", "relation_probe", "run_events"}));
}

TEST(DbtExecutorRecord, ListenersAreSharedByCopies) {
  DbtExecutor silent("dbt", "target", DbtOutput::Capture);
  silent.step(DbtStep{DbtStep::Compile{}});  // no listener: nothing happens

  // The listeners capture both vectors by reference, so these must be declared before the
  // executors and outlive them.
  std::vector<DbtStep> steps;
  std::vector<events::DbtLine> lines;
  const DbtExecutor dbt = DbtExecutor("dbt", "target", DbtOutput::Capture)
                              .with_step_listener([&](DbtStep step) { steps.push_back(step); })
                              .with_line_listener([&](events::DbtLine line) { lines.push_back(std::move(line)); });
  const DbtExecutor copy = dbt;
  // Equal pointers: the copy calls the same listener object rather than one of its own.
  EXPECT_EQ(copy.on_step, dbt.on_step);
  EXPECT_EQ(copy.on_line, dbt.on_line);
  dbt.step(DbtStep{DbtStep::RelationCheck{3}});
  copy.step(DbtStep{DbtStep::Run{true, 2, 1, "build"}});
  (*copy.on_line)(events::DbtLine{"1 of 2 OK", "14:03:07"});
  // Steps sent through the original and through the copy land in the same vector, in the order of
  // the calls.
  EXPECT_EQ(steps, (std::vector<DbtStep>{DbtStep{DbtStep::RelationCheck{3}}, DbtStep{DbtStep::Run{true, 2, 1, "build"}}}));
  EXPECT_EQ(lines, (std::vector<events::DbtLine>{{"1 of 2 OK", "14:03:07"}}));

  const std::pair<DbtStep, std::string_view> names[] = {
      {DbtStep{DbtStep::SourceFreshness{}}, "SourceFreshness"}, {DbtStep{DbtStep::Compile{}}, "Compile"},
      {DbtStep{DbtStep::Run{}}, "Run"},                         {DbtStep{DbtStep::Test{}}, "Test"},
      {DbtStep{DbtStep::TargetCheck{}}, "TargetCheck"},         {DbtStep{DbtStep::RelationCheck{}}, "RelationCheck"},
      {DbtStep{DbtStep::RelationProbe{}}, "RelationProbe"},
  };
  for (const auto& [step, name] : names) EXPECT_EQ(step_name(step), name);
}

TEST(DbtExecutorRecord, EnvWarningsForOverriddenVariables) {
  DbtExecutor dbt("dbt", "target", DbtOutput::Capture);
  // Three outcomes in one environment: an engine-prefixed name that is warned about as written, a
  // false value that gives no warning, and a value that NUV replaces with its own.
  dbt.env = {{"DBT_ENGINE_DEFER", "yes"}, {"DBT_EMPTY", "false"}, {"DBT_INDIRECT_SELECTION", "cautious"}};
  EXPECT_EQ(dbt.env_warnings(),
            (std::vector<std::string>{
                "DBT_ENGINE_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run",
                "DBT_INDIRECT_SELECTION is set: NUV passes --indirect-selection eager to dbt, so it has no effect on this "
                "run"}));
}

// A program that can't be started comes back as an error with the system's own text, not as a
// version that couldn't be read.
TEST(DbtExecutorRuns, VersionOfAMissingProgram) {
  DbtExecutor missing("/nonexistent/dbt", "target", DbtOutput::Stderr);
  auto version = missing.dbt_version();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(version.error()), "couldn't start `/nonexistent/dbt`: No such file or directory");
}

TEST(ChildProcess, DroppedChildIsKilledAndReaped) {
  // Thirty seconds is far longer than the block below lasts, so the child is still running when
  // its handle is destroyed.
  executor::process::Spawn spawn{"/bin/sleep", {"30"}, executor::process::current_environment(),
                                 executor::process::Stream::Pipe, executor::process::Stream::Pipe};
  // Declared outside the block because the process is looked up after the handle is gone.
  int pid = 0;
  {
    auto child = executor::process::Child::start(spawn);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still be found, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
}

}  // namespace
