/*
 * Checks how a user's dbt arguments are rewritten so that the runner gets JSON logs at debug
 * level. Four logging arguments go first, and quiet switches and log levels are removed from the
 * rest. A log format chosen by the user turns all of this off and the arguments pass unchanged.
 */
#include <nuv_provider_dbt/executor/quiet_filter.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::executor {
namespace {

using Args = std::vector<std::string>;

struct FilterCase {
  std::string_view name;
  Args given;
  Args passed_on;  // after the four logging arguments
};

// A cluster loses its q only when its other letters are d, x or q: -xqdq becomes -xd, but -qv
// stays whole. A cluster left empty disappears. --log-level takes its value along, so the -q after
// it is never examined as a switch.
const FilterCase k_filter_cases[] = {
    {"-q dropped", {"-q"}, {}},
    {"-qq dropped", {"-qq"}, {}},
    {"q taken out of clusters", {"-dq", "-qxd", "-xqdq"}, {"-d", "-xd", "-xd"}},
    {"clusters without q", {"-d", "-x", "-dx"}, {"-d", "-x", "-dx"}},
    {"lone dash, q and empty", {"-", "q", ""}, {"-", "q", ""}},
    {"other letters keep the q", {"-qv", "-Q", "-dQ", "-d\xC3\xA9"}, {"-qv", "-Q", "-dQ", "-d\xC3\xA9"}},
    {"long quiet switches", {"--quiet", "--no-quiet", "--quiet=yes"}, {"--quiet=yes"}},
    {"log level with value", {"--log-level", "warn", "-x"}, {"-x"}},
    {"log level last", {"-x", "--log-level"}, {"-x"}},
    {"log level value not examined", {"--log-level", "-q", "-dq"}, {"-d"}},
    {"attached log levels", {"--log-level=warn", "--log-level=", "--log-level-file", "f"}, {"--log-level-file", "f"}},
    {"log format file is no format", {"--log-format-file", "json", "-q"}, {"--log-format-file", "json"}},
    {"double dash", {"--", "-q", "a"}, {"--", "a"}},
    {"mixed", {"-x", "--quiet", "--threads", "4", "-dq"}, {"-x", "--threads", "4", "-d"}},
};

TEST(QuietFilter, DropsQuietAndLogLevel) {
  for (const FilterCase& c : k_filter_cases) {
    SCOPED_TRACE(c.name);
    Args want = {"--log-format", "json", "--log-level", "debug"};
    want.insert(want.end(), c.passed_on.begin(), c.passed_on.end());
    EXPECT_EQ(with_runner_logging(c.given), want);
  }
}

TEST(QuietFilter, UserLogFormatLeavesEverything) {
  // The format may be attached or separate and may come after -q; the decision needs the whole
  // list first.
  for (const Args& given : {Args{"--log-format", "json", "-q"}, Args{"-q", "--log-format=text", "--log-level", "x"}}) {
    EXPECT_EQ(with_runner_logging(given), given);
  }
}

TEST(QuietFilter, WithoutQuiet) {
  EXPECT_EQ(without_quiet("dx"), "dx");
  EXPECT_EQ(without_quiet("qqq"), "");
  // Only the lower-case q goes, and the two bytes of the accented letter stay together.
  EXPECT_EQ(without_quiet("aQq\xC3\xA9q"), "aQ\xC3\xA9");
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
