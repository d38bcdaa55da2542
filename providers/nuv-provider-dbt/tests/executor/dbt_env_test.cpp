/*
 * Checks how the process environment becomes dbt settings and the messages about them.
 * dbt_variables picks the DBT_ entries out of raw `NAME=value` texts and puts them in byte order
 * of their names. EnvReport::of then sorts them into refused and overridden variables, and
 * refusal_lines and warning_lines turn those lists into one line per variable. The order set in
 * the first step therefore carries through to the messages.
 */
#include "executor/dbt_env.hpp"

#include <nuv_provider_dbt/executor/settings.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::settings {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Lines = std::vector<std::string>;

struct VariablesCase {
  std::string_view name;
  std::vector<std::string> environment;
  DbtVariables want;
};

// The name ends at the first equals sign, so `DBT_VARS=a=b= c ` has the value `a=b= c ` with its
// spaces. A byte that isn't valid UTF-8 drops the entry when it is in the name, but becomes U+FFFD
// (EF BF BD) when it is in the value.
const VariablesCase k_variables_cases[] = {
    {"only the upper-case prefix", {"DBT_TARGET=dev", "dbt_target=prod", "Dbt_X=1", "PATH=/bin"}, {{"DBT_TARGET", "dev"}}},
    {"bare prefix kept", {"DBT_=x", "DBT=y"}, {{"DBT_", "x"}}},
    {"last repeat wins", {"DBT_SAMPLE=a", "DBT_SAMPLE=b"}, {{"DBT_SAMPLE", "b"}}},
    {"value keeps its equals signs and spaces", {"DBT_VARS=a=b= c "}, {{"DBT_VARS", "a=b= c "}}},
    {"empty value kept", {"DBT_EMPTY="}, {{"DBT_EMPTY", ""}}},
    {"entry without equals skipped", {"DBT_DEFER", "DBT_DEBUG=1"}, {{"DBT_DEBUG", "1"}}},
    {"byte order of names", {"DBT_b=1", "DBT_B=2", "DBT_A=3"}, {{"DBT_A", "3"}, {"DBT_B", "2"}, {"DBT_b", "1"}}},
    {"invalid name skipped", {"DBT_\xFF=1", "DBT_OK=2"}, {{"DBT_OK", "2"}}},
    {"invalid value made text", {"DBT_SAMPLE=a\xFF"}, {{"DBT_SAMPLE", "a\xEF\xBF\xBD"}}},
    {"nothing", {}, {}},
};

TEST(DbtVariables, KeepsDbtNamesInByteOrder) {
  for (const VariablesCase& c : k_variables_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dbt_variables(c.environment), c.want);
  }
}

// The lone byte C3 begins a UTF-8 sequence that never ends. Dropping the entry would let the run
// go on with the variable set, so the value is repaired and still refused.
TEST(DbtVariables, RefusedVariableWithInvalidValueStillRefuses) {
  const EnvReport report = EnvReport::of(dbt_variables({"DBT_SAMPLE=\xC3"}));
  ASSERT_EQ(report.refused.size(), 1U);
  EXPECT_EQ(report.refused[0].first, "DBT_SAMPLE");
}

// Both functions get the same pairs: one reads the second text as the reason for refusing, the
// other as the option NUV passes.
struct LinesCase {
  std::string_view name;
  Pairs given;
  Lines refusals;
  Lines warnings;
};

const LinesCase k_lines_cases[] = {
    {"none", {}, {}, {}},
    {"one",
     {{"DBT_DEFER", "--no-defer"}},
     {"DBT_DEFER: --no-defer"},
     {"DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run"}},
    {"order kept, braces left alone",
     {{"DBT_Z", "z {} z"}, {"DBT_A", "a"}},
     {"DBT_Z: z {} z", "DBT_A: a"},
     {"DBT_Z is set: NUV passes z {} z to dbt, so it has no effect on this run",
      "DBT_A is set: NUV passes a to dbt, so it has no effect on this run"}},
};

TEST(EnvLines, OneLinePerVariableInOrder) {
  for (const LinesCase& c : k_lines_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_lines(c.given), c.refusals);
    EXPECT_EQ(warning_lines(c.given), c.warnings);
  }
}

TEST(EnvLines, TwoRefusalsJoinAsTheRefusalMessage) {
  // Given in the opposite order: DBT_RECORDER_MODE comes out first because R sorts before S.
  const EnvReport report = EnvReport::of(dbt_variables({"DBT_SAMPLE=1", "DBT_RECORDER_MODE=replay"}));
  const Lines lines = refusal_lines(report.refused);
  ASSERT_EQ(lines.size(), 2U);
  ASSERT_TRUE(report.refusal().has_value());
  // The message names all the variables first, then joins the same lines with semicolons.
  EXPECT_EQ(*report.refusal(), "unset DBT_RECORDER_MODE, DBT_SAMPLE for NUV runs; " + lines[0] + "; " + lines[1]);
  EXPECT_TRUE(lines[0].starts_with("DBT_RECORDER_MODE: in replay mode"));
  EXPECT_TRUE(lines[1].starts_with("DBT_SAMPLE: it makes dbt build"));
}

// `DBT_EMPTY=False` counts as off and DBT_HOST is not overridden, so only DBT_DEFER gives a
// warning.
TEST(EnvLines, OverriddenVariableWarns) {
  const EnvReport report = EnvReport::of(dbt_variables({"DBT_DEFER=yes", "DBT_EMPTY=False", "DBT_HOST=h"}));
  EXPECT_EQ(warning_lines(report.overridden),
            Lines{"DBT_DEFER is set: NUV passes --no-defer to dbt, so it has no effect on this run"});
}

}  // namespace
}  // namespace nuv_provider_dbt::settings
