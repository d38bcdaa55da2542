/*
 * Checks how dbt settings are settled from flags, environment variables, the configuration file,
 * values derived from other settings and built-in defaults, and that each value carries the origin
 * it came from. The fixture writes a nuv.toml, loads it, parses a command line with a given
 * environment and passes both results to the resolver; the tests compare value and origin
 * together. Later tests repeat this with the real state options, check the short origin labels,
 * and run the program to see how a choice between two providers is refused.
 */
#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include "commands/state/options.hpp"

#include <nuv_config/load.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace {

using namespace nuv_cli::commands;
using nuv_config::source::FileKind;
using nuv_config::source::Source;

// A command declaring every dbt option, with the variables of those that have one.
nuv_cli::cli::Command dbt_command() {
  // The ids matter more than the rest: they are what the resolver finds the options by, so a
  // renamed one would no longer be seen as given.
  nuv_cli::cli::Command command;
  command.name = "t";
  const auto option = [&](std::string id, std::string env, std::optional<std::string> default_value = std::nullopt) {
    nuv_cli::cli::Arg arg;
    arg.id = id;
    arg.long_name = id;
    arg.env = std::move(env);
    arg.default_value = std::move(default_value);
    command.arg(std::move(arg));
  };
  option("project-dir", "DBT_PROJECT_DIR");
  option("target", "DBT_TARGET");
  option("target-dir", "DBT_TARGET_PATH");
  // The default is a word no test expects as a result, so a resolver that took a parser default
  // for a given value would show it at once.
  option("environment", "", "parser-default");
  option("dbt", "");
  option("profiles-dir", "DBT_PROFILES_DIR");
  option("dbt-profile", "DBT_PROFILE");
  option("state-db", "");
  return command;
}

// Holds one temporary directory per test, where load() puts the project file. Expected paths are
// built from the same directory, since configured paths are resolved against the file that holds
// them.
class DbtSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nuv-cli-dbt-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Takes the text of a project file and the environment the loader should see, rather than the
  // variables of the test process. Each call with text overwrites nuv.toml, so a test may load
  // several configurations in turn, but a Loaded should be used with the text it was made from.
  nuv_config::load::Loaded load(std::string_view project_file, nuv_config::load::Environment env = {}) {
    nuv_config::load::Inputs inputs;
    inputs.env = std::move(env);
    // Empty text means no project file is named to the loader, even if an earlier call in the same
    // test left one on disk.
    if (!project_file.empty()) {
      std::ofstream(dir_ / "nuv.toml") << project_file;
      inputs.project = dir_ / "nuv.toml";
    }
    auto loaded = nuv_config::load::load(inputs);
    // An ASSERT can't be used in a function that returns a value, so a failed load is reported
    // here and an empty configuration goes back to the caller.
    EXPECT_TRUE(loaded) << (loaded ? "" : nuv_config::error::to_string(loaded.error()));
    return loaded ? std::move(*loaded) : nuv_config::load::Loaded{};
  }

  // Parses the words as a command line and resolves them against the configuration. The variables
  // are passed to the parser as a list, so DBT_ variables set in the shell that runs the tests
  // don't change the results.
  std::expected<DbtSettings, nuv_cli::exit::CliError> resolve(
      std::vector<std::string> words, const nuv_config::load::Loaded& config,
      std::vector<std::pair<std::string, std::string>> env = {}) {
    // The parser expects the program's name first, and callers leave it out.
    words.insert(words.begin(), "t");
    const nuv_cli::cli::Command command = dbt_command();
    auto matches = nuv_cli::cli::parse(command, words, env);
    EXPECT_TRUE(matches);
    return resolve_dbt_settings(*matches, config, "nuv serve");
  }

  // Must name the same path and kind that load() hands to the loader, as origins are compared by
  // value.
  Source project_source() const { return Source{nuv_config::source::File{FileKind::Project, dir_ / "nuv.toml"}}; }

  std::filesystem::path dir_;
};

// The four settings without a default stay empty instead of holding an empty string. The
// environment comes out as "default" although the command's parser has a default of its own for
// it.
TEST_F(DbtSettingsTest, DefaultsWithNothingGiven) {
  const auto settings = resolve({}, load(""));
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->project_dir);
  EXPECT_FALSE(settings->target);
  EXPECT_FALSE(settings->profiles_dir);
  EXPECT_FALSE(settings->profile);
  EXPECT_EQ(settings->target_dir, (Resolved{"target", origin::Default{}}));
  EXPECT_EQ(settings->environment, (Resolved{"default", origin::Default{}}));
  EXPECT_EQ(settings->program, (Resolved{"dbt", origin::Default{}}));
  EXPECT_EQ(settings->state_db, (Resolved{".nuv/state.db", origin::Default{}}));
}

// The target directory follows the project directory (demo gives demo/target) and the environment
// follows the target (prod gives prod). A configured environment ranks above the derived one, so
// with target prod and staging in the file the result is staging.
TEST_F(DbtSettingsTest, DerivedValues) {
  const auto from_project = resolve({"--project-dir", "demo"}, load(""));
  ASSERT_TRUE(from_project);
  EXPECT_EQ(from_project->target_dir, (Resolved{"demo/target", origin::Derived{"project_dir"}}));

  const auto from_target = resolve({"--target", "prod"}, load(""));
  ASSERT_TRUE(from_target);
  EXPECT_EQ(from_target->environment, (Resolved{"prod", origin::Derived{"target"}}));

  const auto configured = resolve({"--target", "prod"}, load("version = 1\n[state]\nenvironment = \"staging\"\n"));
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->environment, (Resolved{"staging", origin::Config{project_source()}}));
}

// The same word means different places by where it comes from: "out" in DBT_TARGET_PATH is joined
// to the project directory and gives demo/out, while "out" given as a flag stays as typed. An
// absolute path in the variable is kept whole. The last flag case also sets the variable, to show
// that the flag wins.
TEST_F(DbtSettingsTest, TargetPathVariableIsRelativeToTheProject) {
  const nuv_config::load::Loaded config = load("");
  const auto from_env = resolve({"--project-dir", "demo"}, config, {{"DBT_TARGET_PATH", "out"}});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->target_dir, (Resolved{"demo/out", origin::Env{"DBT_TARGET_PATH"}}));
  const auto absolute = resolve({"--project-dir", "demo"}, config, {{"DBT_TARGET_PATH", "/abs/out"}});
  EXPECT_EQ(absolute->target_dir, (Resolved{"/abs/out", origin::Env{"DBT_TARGET_PATH"}}));
  const auto from_flag = resolve({"--project-dir", "demo", "--target-dir", "out"}, config, {{"DBT_TARGET_PATH", "x"}});
  EXPECT_EQ(from_flag->target_dir, (Resolved{"out", origin::Flag{}}));
  const auto profile = resolve({}, config, {{"DBT_PROFILE", "p"}, {"DBT_PROFILES_DIR", "/p"}});
  EXPECT_EQ(profile->profile, (Resolved{"p", origin::Env{"DBT_PROFILE"}}));
  EXPECT_EQ(profile->profiles_dir, (Resolved{"/p", origin::Env{"DBT_PROFILES_DIR"}}));
}

// Relative paths in the file are joined to the directory of the file, and the target directory is
// then derived from the joined project directory. A program is treated as a path if it contains a
// slash: bare "dbt" stays a name, "bin/dbt" is joined, and "./dbt" is joined with its dot kept.
TEST_F(DbtSettingsTest, ConfiguredPathsAreRelativeToTheirFile) {
  const std::string file =
      "version = 1\n[providers.w]\nkind = \"dbt\"\n[providers.w.settings]\nproject_dir = \"dbt\"\nprogram = \"dbt\"\n"
      "target = \"t1\"\n[state]\ndb = \"st/state.db\"\n";
  const auto settings = resolve({}, load(file));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->project_dir, (Resolved{(dir_ / "dbt").string(), origin::Config{project_source()}}));
  EXPECT_EQ(settings->program, (Resolved{"dbt", origin::Config{project_source()}}));
  EXPECT_EQ(settings->target, (Resolved{"t1", origin::Config{project_source()}}));
  EXPECT_EQ(settings->target_dir, (Resolved{(dir_ / "dbt" / "target").string(), origin::Derived{"project_dir"}}));
  EXPECT_EQ(settings->environment, (Resolved{"t1", origin::Derived{"target"}}));
  EXPECT_EQ(settings->state_db, (Resolved{(dir_ / "st/state.db").string(), origin::Config{project_source()}}));

  const std::string with_path =
      "version = 1\n[providers.w]\nkind = \"dbt\"\n[providers.w.settings]\nprogram = \"bin/dbt\"\n";
  EXPECT_EQ(resolve({}, load(with_path))->program.value, (dir_ / "bin/dbt").string());
  const std::string dotted =
      "version = 1\n[providers.w]\nkind = \"dbt\"\n[providers.w.settings]\nprogram = \"./dbt\"\n";
  EXPECT_EQ(resolve({}, load(dotted))->program.value, (dir_ / "./dbt").string());
}

// A value set through a NUV__ variable has no file to be relative to, so "dbt" is not joined to
// the directory of nuv.toml although that file declares the provider. The origin is the variable,
// not the file.
TEST_F(DbtSettingsTest, EnvironmentOverrideKeepsThePathAsGiven) {
  const std::string file = "version = 1\n[providers.w]\nkind = \"dbt\"\n";
  const auto settings = resolve({}, load(file, {{"NUV__PROVIDERS__W__SETTINGS__PROJECT_DIR", "dbt"}}));
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->project_dir);
  EXPECT_EQ(settings->project_dir->value, "dbt");
  EXPECT_EQ(origin_label(settings->project_dir->origin), "NUV__PROVIDERS__W__SETTINGS__PROJECT_DIR");
}

TEST_F(DbtSettingsTest, ProviderChoice) {
  // The file lists b before a, yet the message must give (a, b), so the names don't follow the
  // order of the file. The databricks provider isn't counted or named.
  const std::string two =
      "version = 1\n[providers.b]\nkind = \"dbt\"\n[providers.a]\nkind = \"dbt\"\n[providers.c]\nkind = "
      "\"databricks\"\n";
  const auto refused = resolve({}, load(two));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "NUV-E0102");
  EXPECT_EQ(refused.error().exit, nuv_cli::exit::ExitCode::Config);
  EXPECT_EQ(refused.error().message,
            "more than one dbt provider is configured (a, b), so `nuv serve` can't tell which to use");
  EXPECT_EQ(refused.error().hint, "keep one `[providers.<name>]` with `kind = \"dbt\"`");

  // The kind is matched with its case, so "DBT" is no dbt provider: its target is passed over
  // without an error.
  const std::string capitals = "version = 1\n[providers.a]\nkind = \"DBT\"\n[providers.a.settings]\ntarget = \"x\"\n";
  const auto ignored = resolve({}, load(capitals));
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->target);
}

// The command's own default for the environment is present in the parsed matches here, and must
// still rank below the file's "e".
TEST_F(DbtSettingsTest, ParserDefaultCountsAsNotGiven) {
  const auto settings = resolve({}, load("version = 1\n[state]\nenvironment = \"e\"\n"));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->environment.value, "e");
}

// The state sub-commands' own definitions: their parser defaults never count as given.
TEST_F(DbtSettingsTest, StateOptionsFollowThePrecedence) {
  nuv_cli::cli::Command command;
  command.name = "plan";
  command =
      nuv_cli::commands::state_plan::state_args(std::move(command), nuv_cli::commands::state_plan::StateDbUse::Reads);
  // Does what the fixture's resolve() does, but with the command that state_args() builds, so the
  // real option definitions are under test instead of the hand-made ones.
  const auto resolve_state = [&](std::vector<std::string> words, const nuv_config::load::Loaded& config,
                                 std::vector<std::pair<std::string, std::string>> env = {}) {
    words.insert(words.begin(), "plan");
    auto matches = nuv_cli::cli::parse(command, words, env);
    EXPECT_TRUE(matches) << (matches ? "" : matches.error().text);
    return resolve_dbt_settings(*matches, config, "nuv state plan");
  };
  // The database path is absolute, so it comes out as written wherever the test's directory is.
  const std::string configured = "version = 1\n[state]\ndb = \"/cfg/state.db\"\nenvironment = \"dev\"\n";
  // Each row gives the inputs and the three settings they should lead to. The last row types the
  // very values that are the defaults: their origin must be the flag, and they must beat the
  // configured ones, which a resolver comparing values with the defaults would get wrong.
  const struct {
    std::string_view name;
    std::vector<std::string> words;
    std::string config;
    std::vector<std::pair<std::string, std::string>> env;
    Resolved target_dir;
    Resolved environment;
    Resolved state_db;
  } cases[] = {
      {"nothing given", {}, "", {}, {"target", origin::Default{}}, {"default", origin::Default{}},
       {".nuv/state.db", origin::Default{}}},
      {"project directory alone", {"--project-dir", "proj"}, "", {}, {"proj/target", origin::Derived{"project_dir"}},
       {"default", origin::Default{}}, {".nuv/state.db", origin::Default{}}},
      {"target path variable", {"--project-dir", "proj"}, "", {{"DBT_TARGET_PATH", "out"}},
       {"proj/out", origin::Env{"DBT_TARGET_PATH"}}, {"default", origin::Default{}},
       {".nuv/state.db", origin::Default{}}},
      {"target directory flag", {"--project-dir", "proj", "--target-dir", "out"}, "", {}, {"out", origin::Flag{}},
       {"default", origin::Default{}}, {".nuv/state.db", origin::Default{}}},
      {"target names the environment", {"--target", "prod"}, "", {}, {"target", origin::Default{}},
       {"prod", origin::Derived{"target"}}, {".nuv/state.db", origin::Default{}}},
      {"configured environment and database", {"--target", "prod"}, configured, {}, {"target", origin::Default{}},
       {"dev", origin::Config{project_source()}}, {"/cfg/state.db", origin::Config{project_source()}}},
      {"flags equal to the defaults still win", {"--state-db", ".nuv/state.db", "--environment", "default"},
       configured, {}, {"target", origin::Default{}}, {"default", origin::Flag{}}, {".nuv/state.db", origin::Flag{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = resolve_state(c.words, load(c.config), c.env);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->target_dir, c.target_dir);
    EXPECT_EQ(settings->environment, c.environment);
    EXPECT_EQ(settings->state_db, c.state_db);
    // No row sets the program, so it must stay at its default whatever else is given.
    EXPECT_EQ(settings->program, (Resolved{"dbt", origin::Default{}}));
  }
  // A value the option doesn't accept is refused by the parser itself, before any settings are
  // resolved.
  const auto artifacts = nuv_cli::cli::parse(command, std::vector<std::string>{"plan", "--artifacts", "parquet"}, {});
  ASSERT_FALSE(artifacts);
  EXPECT_EQ(artifacts.error().kind, nuv_cli::cli::ErrorKind::InvalidValue);
}

TEST(OriginLabel, ShortTexts) {
  // The label says what a user would look for: the variable's name, the profile's name, or the
  // setting a value was derived from. A configured value is labelled by its source inside the
  // configuration, so a variable that overrides the file shows as the variable and a built-in
  // value as "default".
  const struct {
    Origin origin;
    std::string_view want;
  } cases[] = {
      {origin::Flag{}, "flag"},
      {origin::Env{"DBT_TARGET"}, "DBT_TARGET"},
      {origin::Config{Source{nuv_config::source::File{FileKind::Local, "/w/.nuv/local.toml"}}}, "local config"},
      {origin::Config{Source{nuv_config::source::Profile{"ci", FileKind::Project, "/w/nuv.toml"}}}, "profile ci"},
      {origin::Config{Source{nuv_config::source::Env{"NUV__STATE__DB"}}}, "NUV__STATE__DB"},
      {origin::Config{Source{nuv_config::source::Flag{"--json"}}}, "flag --json"},
      {origin::Config{Source{nuv_config::source::Default{}}}, "default"},
      {origin::Derived{"project_dir"}, "project_dir"},
      {origin::Default{}, "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_label(c.origin), c.want);
}

// With two dbt providers configured, each command says which command couldn't choose.
class TwoDbtProviders : public nuv_testing::StandinShop {};

// The refusal that ProviderChoice checks on the resolver, seen from outside: the exit status, an
// empty stdout, and a message holding the name each command passed in.
TEST_F(TwoDbtProviders, EveryCommandNamesItself) {
  use_shop();
  nuv_testing::write_file(dir_ / "work/nuv.toml",
                          "version = 1\n[providers.one]\nkind = \"dbt\"\n[providers.two]\nkind = \"dbt\"\n");
  for (const std::string command : {"nuv serve", "nuv mcp", "nuv state plan", "nuv lineage view", "nuv erd generate"}) {
    SCOPED_TRACE(command);
    // Dropping the first three letters turns "nuv serve" into "$NUV serve", so one string gives
    // both the command line and the name expected in the message. Input comes from /dev/null so
    // that a command which got past the refusal would meet the end of its input instead of waiting
    // for some.
    const nuv_testing::Outcome refused = run("$NUV" + command.substr(3) + " < /dev/null", "", false);
    EXPECT_EQ(refused.status, 4);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "error[NUV-E0102]: more than one dbt provider is configured (one, two), so `" + command +
                  "` can't tell which to use\n  hint: keep one `[providers.<name>]` with `kind = \"dbt\"`\n");
  }
}

}  // namespace
