/*
 * Checks how a building run explains its dbt settings: the warning when compiled artifacts and the
 * current run use different vars, the rows that list each setting with its source, and how a full
 * refresh is read. Settings and parsed arguments are filled in by hand, so no command line is
 * parsed and no dbt is started. Both feed `setting_rows`, which merges them into one ordered list.
 */
#include <nuv_cli/commands/state_run/settings.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {
namespace {

// The text must be a JSON object, as the result is used without a further check. The object is
// returned by value because the parsed document ends with this function.
std::optional<nuv_core::json::Object> object_of(std::string_view text) {
  auto parsed = nuv_core::json::parse(text);
  EXPECT_TRUE(parsed.has_value());
  return *parsed->as_object();
}

// The warnings say only whether vars were recorded or given, never their values, which may be
// secret.
constexpr std::string_view k_warning_some_none =
    "the artifacts in target were compiled with vars (some), but this run has none: the plan may not match what dbt "
    "builds. Drop --no-compile, or pass the same --vars";
constexpr std::string_view k_warning_some_other =
    "the artifacts in target were compiled with vars (some), but this run has other vars: the plan may not match what "
    "dbt builds. Drop --no-compile, or pass the same --vars";
constexpr std::string_view k_warning_none_other =
    "the artifacts in target were compiled with vars (none), but this run has other vars: the plan may not match what "
    "dbt builds. Drop --no-compile, or pass the same --vars";

// `recorded` is what the artifacts were compiled with and `given` is the text of this run's
// `--vars`. No `want` means no warning is expected.
struct VarsCase {
  std::string_view name;
  std::optional<std::string_view> recorded;
  std::optional<std::string> given;
  std::optional<std::string_view> want;
};

// JSON is compared by content, so spacing and member order don't matter. Vars written as YAML give
// no warning, even when none were recorded, while the same vars written as JSON do.
TEST(VarsWarning, ComparesRecordedVarsWithTheGivenOnes) {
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
    // The first argument only names the directory in the message; nothing is read from it.
    const std::optional<std::string> got = vars_warning("target", recorded, c.given);
    EXPECT_EQ(got, c.want ? std::optional<std::string>(*c.want) : std::nullopt);
  }
}

// Every setting given here has its default source, so a test changes just the ones it is about.
DbtSettings settings_of() {
  DbtSettings settings;
  settings.target_dir = Resolved{"target", origin::Default{}};
  settings.environment = Resolved{"default", origin::Default{}};
  settings.program = Resolved{"dbt", origin::Default{}};
  settings.state_db = Resolved{".nuv/state.db", origin::Default{}};
  return settings;
}

TEST(SettingRows, OnlyWhatIsSetInTheirOrder) {
  cli::Matches bare;
  // The target directory is listed even at its default, while the default program, environment and
  // state database are left out.
  EXPECT_EQ(setting_rows(bare, settings_of()), (std::vector<DbtSetting>{{"target_dir", "target", "default"}}));

  // The fields are set in a different order from the expected rows, so the list must follow its
  // own fixed order.
  DbtSettings settings = settings_of();
  settings.program = Resolved{"/opt/dbt", origin::Flag{}};
  settings.target = Resolved{"prod", origin::Env{"DBT_TARGET"}};
  settings.profile = Resolved{"shop", origin::Flag{}};
  settings.profiles_dir = Resolved{"profiles", origin::Env{"DBT_PROFILES_DIR"}};
  settings.project_dir = Resolved{"shop", origin::Flag{}};
  // A derived source names the setting it was worked out from, so the row says `project_dir` and
  // not `flag` or `default`.
  settings.target_dir = Resolved{"shop/target", origin::Derived{"project_dir"}};
  cli::Matches given;
  given.entry("vars").values = {"{password: hunter2}"};
  cli::ArgMatch& refresh = given.entry("full-refresh");
  // The bare flag has an occurrence but no value, and that alone must count as true.
  refresh.occurrences = 1;
  // `vars` and `full_refresh` come from the parsed arguments and the others from the settings, yet
  // `vars` has its place in the middle, before `target_dir`. Its text is replaced by a fixed
  // marker.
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
  variable.values = {"true"};
  // The source has to be set by hand, because it decides whether the row below names the variable
  // or the flag.
  variable.source = cli::ValueSource::EnvVariable;
  EXPECT_EQ(full_refresh_of(from_env), (FullRefresh{true, true}));
  EXPECT_EQ(setting_rows(from_env, settings_of()).back(), (DbtSetting{"full_refresh", "true", "DBT_FULL_REFRESH"}));
  cli::Matches off;
  cli::ArgMatch& said_false = off.entry("full-refresh");
  said_false.values = {"false"};
  said_false.source = cli::ValueSource::EnvVariable;
  // A variable set to false gives the same result as no variable at all.
  EXPECT_EQ(full_refresh_of(off), FullRefresh{});
  // The one row left is `target_dir`, so a full refresh that was turned off isn't listed.
  EXPECT_EQ(setting_rows(off, settings_of()).size(), 1U);
}

}  // namespace
}  // namespace nuv_cli::commands::state_run
