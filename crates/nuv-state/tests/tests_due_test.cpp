/*
 * Checks when `tests_due` says a node's tests must run, and with which reason. Each table row
 * pairs the node's checks digest now with a recorded build, and the single test feeds both in and
 * compares the reason's code and message. The reason turns on the digest now, the failure mark and
 * the last test record.
 */
#include <nuv_state/tests_due.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;

// Starts from a build of run r1 at 10 and overwrites both test fields, so a row states just what
// differs. Leaving out `marked` means no failed run is recorded.
state::NodeState recorded_state(std::optional<state::TestRecord> tested, std::optional<std::string> marked = {}) {
  state::NodeState recorded = built(model("a"), "r1", at(10));
  recorded.tested = std::move(tested);
  recorded.checks_failed_in = std::move(marked);
  return recorded;
}

struct DueCase {
  std::string_view name;
  std::optional<std::string> checks;             // the node's checks digest now
  std::optional<state::NodeState> recorded;      // its recorded build
  std::optional<state::ReasonCode> want;         // none: not due
  std::string_view message;
};

// The rows also pin precedence: without a checks digest nothing is due, even when marked r2, and a
// mark outranks a matching test record. NotTested names the build's run, r1, but ChecksChanged
// names the test record's, t1.
const DueCase k_due_cases[] = {
    {"never built", "c1", std::nullopt, std::nullopt, ""},
    {"no tests, built untested", std::nullopt, recorded_state(std::nullopt), std::nullopt, ""},
    {"no tests now, tested before", std::nullopt, recorded_state(state::TestRecord{"r1", at(10), "c1"}), std::nullopt,
     ""},
    {"no tests, marked", std::nullopt, recorded_state(std::nullopt, "r2"), std::nullopt, ""},
    {"built untested", "c1", recorded_state(std::nullopt), state::ReasonCode::NotTested,
     "its build of run r1 hasn't been tested"},
    {"tested with its current tests", "c1", recorded_state(state::TestRecord{"r1", at(10), "c1"}), std::nullopt, ""},
    {"tested by a later test run", "c1", recorded_state(state::TestRecord{"t1", at(20), "c1"}), std::nullopt, ""},
    {"a test edited since", "c2", recorded_state(state::TestRecord{"t1", at(20), "c1"}), state::ReasonCode::ChecksChanged,
     "its tests changed since they passed in run t1"},
    {"a test record naming no checks", "c1", recorded_state(state::TestRecord{"t1", at(20), std::nullopt}),
     state::ReasonCode::ChecksChanged, "its tests changed since they passed in run t1"},
    {"its tests failed", "c1", recorded_state(std::nullopt, "r2"), state::ReasonCode::ChecksFailed,
     "its tests failed in run r2 and haven't passed since"},
    {"marked, with a test record left over", "c1", recorded_state(state::TestRecord{"r1", at(10), "c1"}, "r2"),
     state::ReasonCode::ChecksFailed, "its tests failed in run r2 and haven't passed since"},
};

TEST(TestsDue, OnlyABuildThatPassedTheTestsItHasNowIsTested) {
  for (const DueCase& c : k_due_cases) {
    SCOPED_TRACE(c.name);
    const Node node = model("a").with_checks(c.checks);
    const std::optional<state::Reason> due = tests_due(node, c.recorded ? &*c.recorded : nullptr);
    // Must be an ASSERT: it ends the test on a mismatch, so `*c.want` below is read only when it
    // holds a value.
    ASSERT_EQ(due.has_value(), c.want.has_value());
    if (!due) continue;
    EXPECT_EQ(due->code, *c.want);
    EXPECT_EQ(due->message, c.message);
  }
}

}  // namespace
