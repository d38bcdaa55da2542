/*
 * Checks how a run reads its dbt settings: when differing vars deserve a warning, which settings
 * become rows of the report, how full refresh is found, and what dbt's own environment variables
 * do to the run. The row tests start from the defaults in settings_of and change what they need,
 * with command-line matches filled in by hand. The last test passes variables through an
 * executor's env and expects either rows with warnings or a refusal as a usage error. Expected
 * messages are spelled out in full, so a change of wording has to be made here too.
 */
#include "commands/state/run/settings.hpp"

#include <nuv_provider_dbt/executor/settings.hpp>

#include <nuv_core/json/reader.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

// The text must be a JSON object, because the parsed value is dereferenced after the check.
std::optional<nuv_core::json::Object> object_of(std::string_view text) {
  auto parsed = nuv_core::json::parse(text);
  EXPECT_TRUE(parsed.has_value());
  return *parsed->as_object();
}

// The three warnings differ in whether vars were recorded and whether the run has some. They say
// just "some", "none" or "other", so no value from the vars is printed.
constexpr std::string_view k_warning_some_none =
    "the artifacts in target were compiled with vars (some), but this run has none: the plan may not match what dbt "
    "builds. Drop --no-compile, or pass the same --vars";
constexpr std::string_view k_warning_some_other =
    "the artifacts in target were compiled with vars (some), but this run has other vars: the plan may not match what "
    "dbt builds. Drop --no-compile, or pass the same --vars";
constexpr std::string_view k_warning_none_other =
    "the artifacts in target were compiled with vars (none), but this run has other vars: the plan may not match what "
    "dbt builds. Drop --no-compile, or pass the same --vars";

struct VarsCase {
  std::string_view name;
  // Absent means the artifacts recorded no vars, which the cases treat like an empty object.
  std::optional<std::string_view> recorded;
  // The text as it was given for the run; it may be YAML that isn't JSON.
  std::optional<std::string> given;
  // Absent means that no warning is expected.
  std::optional<std::string_view> want;
};

TEST(VarsWarning, ComparesRecordedVarsWithTheGivenOnes) {
  // Vars are compared as values, so spacing and member order don't matter. Given text that doesn't
  // parse as JSON brings no warning, whether vars were recorded or not: "{region: eu}" stays quiet
  // in both YAML cases, while the JSON form with nothing recorded warns.
  const VarsCase cases[] = {
      {"both none", std::nullopt, std::nullopt, std::nullopt},
      {"an empty object counts as none", "{}", std::nullopt, std::nullopt},
      {"the same object in JSON", R"({"region":"eu"})", R"({"region": "eu"})", std::nullopt},
      {"members in another order", R"({"a":1,"b":{"c":[1,2]}})", R"({"b":{"c":[1,2]},"a":1})", std::nullopt},
      {"YAML that isn't JSON", R"({"region":"eu"})", "{region: eu}", std::nullopt},
      {"recorded but none given", R"({"region":"eu"})", std::nullopt, k_warning_some_none},
      {"other values", R"({"region":"eu"})", R"({"region":"us"})", k_warning_some_other},
      {"given but none recorded", std::nullopt, R"({"region":"eu"})", k_warning_none_other},
      {"YAML but none recorded", std::nullopt, "{region: eu}", std::nullopt},
  };
  for (const VarsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<nuv_core::json::Object> recorded =
        c.recorded ? object_of(*c.recorded) : std::optional<nuv_core::json::Object>();
    const std::optional<std::string> got = vars_warning("target", recorded, c.given);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

// A baseline in which each value has the default origin. Of these four, only target_dir yields a
// row, so tests can tell their own rows from it.
DbtSettings settings_of() {
  DbtSettings settings;
  settings.target_dir = Resolved{"target", origin::Default{}};
  settings.environment = Resolved{"default", origin::Default{}};
  settings.program = Resolved{"dbt", origin::Default{}};
  settings.state_db = Resolved{".nuv/state.db", origin::Default{}};
  return settings;
}

TEST(SettingRows, OnlyWhatIsSetInTheirOrder) {
  // The defaults of program, environment and state_db yield no row, while target_dir is shown even
  // at its default.
  cli::Matches bare;
  EXPECT_EQ(setting_rows(bare, settings_of()), (std::vector<DbtSetting>{{"target_dir", "target", "default"}}));

  DbtSettings settings = settings_of();
  // A flag is reported as "flag", and a variable by its name, as the next line shows with
  // DBT_TARGET.
  settings.program = Resolved{"/opt/dbt", origin::Flag{}};
  settings.target = Resolved{"prod", origin::Env{"DBT_TARGET"}};
  settings.profile = Resolved{"shop", origin::Flag{}};
  settings.profiles_dir = Resolved{"profiles", origin::Env{"DBT_PROFILES_DIR"}};
  settings.project_dir = Resolved{"shop", origin::Flag{}};
  // For a derived value the row names the setting it came from, here project_dir.
  settings.target_dir = Resolved{"shop/target", origin::Derived{"project_dir"}};
  cli::Matches given;
  // Vars may hold passwords, so the row must show the placeholder and not this text.
  given.entry("vars").values = {"{password: hunter2}"};
  cli::ArgMatch& refresh = given.entry("full-refresh");
  // A bare flag has an occurrence but no value, and that counts as true.
  refresh.occurrences = 1;
  // The order is part of the check: vars stands between project_dir and target_dir, and
  // full_refresh comes last.
  EXPECT_EQ(setting_rows(given, settings), (std::vector<DbtSetting>{
                                               {"program", "/opt/dbt", "flag"},
                                               {"target", "prod", "DBT_TARGET"},
                                               {"profile", "shop", "flag"},
                                               {"profiles_dir", "profiles", "DBT_PROFILES_DIR"},
                                               {"project_dir", "shop", "flag"},
                                               {"vars", "[value removed]", "flag"},
                                               {"target_dir", "shop/target", "project_dir"},
                                               {"full_refresh", "true", "flag"},
                                           }));
}

TEST(FullRefresh, FromTheFlagOrItsVariable) {
  cli::Matches none;
  EXPECT_EQ(full_refresh_of(none), FullRefresh{});
  cli::Matches from_env;
  cli::ArgMatch& variable = from_env.entry("full-refresh");
  // A variable arrives as a value with its own source, not as an occurrence. The row then names
  // DBT_FULL_REFRESH where the flag would read "flag".
  variable.values = {"true"};
  variable.source = cli::ValueSource::EnvVariable;
  EXPECT_EQ(full_refresh_of(from_env), (FullRefresh{true, true}));
  EXPECT_EQ(setting_rows(from_env, settings_of()).back(), (DbtSetting{"full_refresh", "true", "DBT_FULL_REFRESH"}));
  cli::Matches off;
  cli::ArgMatch& said_false = off.entry("full-refresh");
  // A variable that says false gives the same result as no setting at all, and its row is left
  // out, so the target_dir row alone remains.
  said_false.values = {"false"};
  said_false.source = cli::ValueSource::EnvVariable;
  EXPECT_EQ(full_refresh_of(off), FullRefresh{});
  EXPECT_EQ(setting_rows(off, settings_of()).size(), 1U);
}


struct EnvCase {
  std::string_view name;
  // A map keeps its variables sorted by name, so the "first" one below is the first in name order,
  // not the first written in the case.
  std::map<std::string, std::string> env;
  std::optional<nuv_provider_dbt::settings::SettingClass> cls;  // of the first variable, as the provider classes it
  // Compared just for cases without a refusal.
  std::vector<std::string> warnings;
  // The full error message if the run must stop, absent if it may go on.
  std::optional<std::string_view> refusal;
};

// Shared by DBT_SAMPLE and its engine spelling, which are refused for the same reason.
constexpr std::string_view k_not_real =
    "it makes dbt build something other than the real thing (empty, sampled or one time window), which NUV can't "
    "record as a build";
constexpr std::string_view k_replay =
    "in replay mode dbt answers from a recording instead of the warehouse, so nothing NUV records would be real";

// The classes of dbt's variables as a run sees them: a taken-over or passed variable says
// nothing, an overridden one that is set warns, a refused one that is set stops the run.
TEST(DbtSettings, EachVariableByItsClass) {
  using enum nuv_provider_dbt::settings::SettingClass;
  const std::string defer = "DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run";
  const std::string sample = fmt::format("unset DBT_SAMPLE for NUV runs; DBT_SAMPLE: {}", k_not_real);
  // The plain DBT_ spelling of a taken-over option is fine, but its engine spelling is refused,
  // and the message says why.
  const std::string engine_target =
      "unset DBT_ENGINE_TARGET for NUV runs; DBT_ENGINE_TARGET: dbt 1.11+ reads it in place of the DBT_ variable that "
      "NUV reads as one of its own options, so dbt and NUV would disagree; set that DBT_ variable, or the option, "
      "instead";
  const std::string engine_sample = fmt::format("unset DBT_ENGINE_SAMPLE for NUV runs; DBT_ENGINE_SAMPLE: {}", k_not_real);
  // Several refusals become one error: first the names together, then each name with its reason,
  // separated by semicolons.
  const std::string two = fmt::format("unset DBT_RECORDER_MODE, DBT_SAMPLE for NUV runs; DBT_RECORDER_MODE: {}; DBT_SAMPLE: {}",
                                      k_replay, k_not_real);
  // For an overridden variable "0", "no", "FALSE" and an empty value count as not set, so they
  // give no warning, while "1" does. A name that isn't a dbt setting has no class and is ignored.
  const EnvCase cases[] = {
      {"taken over", {{"DBT_FULL_REFRESH", "true"}}, OwnOption, {}, std::nullopt},
      {"passed", {{"DBT_DEBUG", "1"}}, Passed, {}, std::nullopt},
      {"an engine spelling of a passed one", {{"DBT_ENGINE_LOG_LEVEL", "debug"}}, Passed, {}, std::nullopt},
      {"overridden, 0", {{"DBT_DEFER", "0"}}, Overridden, {}, std::nullopt},
      {"overridden, no", {{"DBT_DEFER", "no"}}, Overridden, {}, std::nullopt},
      {"overridden, FALSE", {{"DBT_DEFER", "FALSE"}}, Overridden, {}, std::nullopt},
      {"overridden, empty", {{"DBT_DEFER", ""}}, Overridden, {}, std::nullopt},
      {"overridden and set", {{"DBT_DEFER", "1"}}, Overridden, {defer}, std::nullopt},
      {"refused", {{"DBT_SAMPLE", "1"}}, Refused, {}, sample},
      {"the engine spelling of a taken-over one", {{"DBT_ENGINE_TARGET", "prod"}}, Refused, {}, engine_target},
      {"the engine spelling of a refused one", {{"DBT_ENGINE_SAMPLE", "x"}}, Refused, {}, engine_sample},
      {"two refused, in name order", {{"DBT_SAMPLE", "1"}, {"DBT_RECORDER_MODE", "replay"}}, Refused, {}, two},
      {"not a dbt setting", {{"DBT_NOT_A_SETTING", "1"}}, std::nullopt, {}, std::nullopt},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With two variables, the class checked is that of DBT_RECORDER_MODE, which sorts before
    // DBT_SAMPLE.
    const auto found = nuv_provider_dbt::settings::class_of(c.env.begin()->first);
    EXPECT_EQ(found ? std::optional(found->first) : std::nullopt, c.cls);
    nuv_provider_dbt::executor::DbtExecutor executor("dbt", "target", nuv_provider_dbt::executor::DbtOutput::Capture);
    executor.env = c.env;
    std::vector<std::string> warnings;
    // Warnings come back through the last argument, while a refusal is the error of the result.
    auto rows = dbt_settings(cli::Matches{}, settings_of(), executor, warnings);
    if (c.refusal) {
      // An assertion and not an expectation, because the lines below read the error, which exists
      // only if there are no rows.
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().code, "NUV-E0403");
      EXPECT_EQ(rows.error().exit, exit::ExitCode::Usage);
      EXPECT_EQ(rows.error().message, *c.refusal);
      // The hint is the same for each refusal; the message carries what differs.
      EXPECT_EQ(rows.error().hint, "these dbt settings change what dbt builds in ways NUV can't record; see `docs/cli.md`");
    } else {
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      EXPECT_EQ(warnings, c.warnings);
    }
  }
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
