/*
 * Checks how recorded test passes decide whether a source's tests must run again, and how new
 * results change that record. source_checks compares a project's sources with a state snapshot and
 * gives one check per candidate that has tests; record_source_checks writes passes into such a
 * snapshot and removes entries on failure. The last test joins the two: it records results, then
 * asks for the next decision from the same snapshot.
 */
#include <nuv_state/sources/source_tests.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
using sources::SourceTestResult;

// "code up_to_date message" per check, joined by " | ".
std::string checks_text(const std::vector<sources::SourceCheck>& checks) {
  std::string text;
  for (const sources::SourceCheck& check : checks) {
    if (!text.empty()) text += " | ";
    // Only the first reason is shown. at(0) throws when a check has no reason, so such a check
    // fails the test instead of reading past the end.
    text += check.id + " " + std::string(state::to_string(check.reasons.at(0).code)) + " " +
            (check.up_to_date ? "skip" : "test") + " " + check.reasons.at(0).message;
  }
  return text;
}

// `orders` has tests (digest d1) and a version read at 200; its tests passed at 100 on v1.
Source orders() {
  // The read time of 200 lies after the pass at 100, which lets the version count as a sign of
  // newer data; rows that move it to 100 or remove it lose that.
  return source("orders", semantic("v1"), at(200)).with_checks("d1");
}

// The state left by a pass in run r1 at 100, with the version read at 90. Passing nullopt keeps
// the test record but leaves the tested data unknown.
state::SourceState passed(std::optional<state::DataVersion> version = semantic("v1")) {
  return state::SourceState{std::move(version), at(90), state::TestRecord{"r1", at(100), "d1"}};
}

struct CheckCase {
  std::string_view name;
  Source source;
  // Without a value the snapshot gets no entry for the source, as if its tests had never passed.
  std::optional<state::SourceState> recorded;
  std::string want;
  bool all_checks = false;
};

TEST(SourceChecks, OneRowDecides) {
  // Builds a fresh source for each row and lets the row alter just that one, so no row sees
  // another's change.
  const auto changed = [](auto&& change) {
    Source made = orders();
    change(made);
    return made;
  };
  // The rows fix which reason wins when several could apply. A different test digest (d2 against
  // d1) comes before new data (v2 against v1). Next come an unusable current version, a reading
  // not later than the pass (equal times count as too early: 100 against 100), and unknown tested
  // data. Only then are the versions compared, and they must agree in value, source and exactness:
  // "v1" from a probe is new data although the value is the same.
  const CheckCase cases[] = {
      {"never passed", orders(), std::nullopt,
       "orders not_tested test `orders`'s tests haven't passed since NUV started recording them, or failed last time"},
      {"tests and data changed: only the tests are reported",
       changed([](Source& s) {
         s.checks = "d2";
         s.version = semantic("v2");
       }),
       passed(), "orders checks_changed test `orders`'s tests changed since they passed in run r1"},
      {"a record without a digest", orders(),
       state::SourceState{semantic("v1"), at(90), state::TestRecord{"r1", at(100), std::nullopt}},
       "orders checks_changed test `orders`'s tests changed since they passed in run r1"},
      {"a proxy version is unknown data", changed([](Source& s) { s.version->exactness = state::Exactness::Proxy; }),
       passed(), "orders missing_data_evidence test `orders`'s data version is unknown"},
      {"no version", changed([](Source& s) { s.version.reset(); }), passed(),
       "orders missing_data_evidence test `orders`'s data version is unknown"},
      {"read when the tests passed", changed([](Source& s) { s.observed_at = at(100); }), passed(),
       "orders missing_data_evidence test `orders`'s data version was measured before its tests last passed "
       "(1970-01-01T00:01:40Z), so it can't show newer data"},
      {"no time read", changed([](Source& s) { s.observed_at.reset(); }), passed(),
       "orders missing_data_evidence test `orders`'s data version was measured before its tests last passed "
       "(1970-01-01T00:01:40Z), so it can't show newer data"},
      {"tested data unknown", orders(), passed(std::nullopt),
       "orders missing_data_evidence test the data `orders`'s tests passed on in run r1 is unknown"},
      {"tested data inexact", orders(), passed(state::DataVersion{"v1", state::Exactness::Inferred, "guess"}),
       "orders missing_data_evidence test the data `orders`'s tests passed on in run r1 is unknown"},
      {"unchanged", orders(), passed(), "orders unchanged skip `orders` has no new data since its tests passed in run r1"},
      {"unchanged, every check asked for", orders(), passed(),
       "orders unchanged test `orders` has no new data since its tests passed in run r1; run anyway, as every check "
       "was asked for",
       true},
      {"same value from another reading", changed([](Source& s) { s.version->source = "probe"; }), passed(),
       "orders new_upstream_data test `orders` has new data (probe v1, was v1)"},
      {"same value, other exactness", changed([](Source& s) { s.version->exactness = state::Exactness::Exact; }),
       passed(), "orders new_upstream_data test `orders` has new data (sources.json max_loaded_at v1, was v1)"},
      {"new data", changed([](Source& s) { s.version = semantic("v2"); }), passed(),
       "orders new_upstream_data test `orders` has new data (sources.json max_loaded_at v2, was v1)"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    state::StateSnapshot snapshot;
    // The snapshot is new in each round, so a row without a record really meets an empty one.
    if (c.recorded) snapshot.sources.emplace("orders", *c.recorded);
    const Project project{{}, {c.source}};
    EXPECT_EQ(checks_text(sources::source_checks(project, &snapshot, {"orders"}, c.all_checks)), c.want);
  }
}

TEST(SourceChecks, CandidatesAndEvidence) {
  // This source has a version but no tests, so it must give no check although it is asked for
  // below.
  Source untested = source("customers", semantic("v1"), at(200));
  Source orders_source = orders();
  orders_source.evidence = {{"source_version_strategy", "orders", "source_freshness", state::Exactness::Semantic}};
  const Project project{{}, {orders_source, untested, source("a_payments").with_checks("d3")}};
  // Without candidates there is nothing to check, even though the project has sources with tests.
  EXPECT_TRUE(sources::source_checks(project, nullptr, {}, false).empty());
  // A null snapshot reads as no recorded passes, so both tested sources come out as not_tested.
  // The checks follow id order, not the project's order, where orders stands first.
  const std::vector<sources::SourceCheck> checks =
      sources::source_checks(project, nullptr, {"a_payments", "customers", "orders"}, false);
  EXPECT_EQ(checks_text(checks),
            "a_payments not_tested test `a_payments`'s tests haven't passed since NUV started recording them, or "
            "failed last time | orders not_tested test `orders`'s tests haven't passed since NUV started recording "
            "them, or failed last time")
      << "sources without tests are no candidates";
  nuv_core::json::Writer out;
  // Index 1 is orders, after a_payments. Its own evidence must appear between the data version and
  // the test digest.
  sources::write_json(out, checks[1]);
  EXPECT_EQ(out.take(),
            R"({"source":"orders","name":"orders","action":"test","reasons":[{"code":"not_tested","message":)"
            R"("`orders`'s tests haven't passed since NUV started recording them, or failed last time"}],"evidence":)"
            R"([{"kind":"source_data_version","subject":"orders","value":"v1","exactness":"semantic"},{"kind":)"
            R"("source_version_strategy","subject":"orders","value":"source_freshness","exactness":"semantic"},)"
            R"({"kind":"checks","subject":"orders","value":"d1","exactness":"exact"}]})");
}

TEST(RecordSourceChecks, PassesRecordFailuresForget) {
  Source customers = source("customers", semantic("c1"), at(150)).with_checks("dc");
  const Project project{{}, {orders(), customers, source("untested")}};
  state::StateSnapshot next;
  next.run_id = "r2";
  // Both sources start with an old pass, so the test can see whether the call removes it.
  next.sources.emplace("orders", passed());
  next.sources.emplace("untested", passed());

  // The results cover each outcome: a failure, two passes of one source, a pass of a source
  // without tests, and a pass and a failure of ids the project lacks. A result without its own
  // time takes the 400 given to the call.
  const sources::SourceRecordOutcome outcome = sources::record_source_checks(
      next, project,
      {{"orders", false}, {"customers", true, at(300)}, {"untested", true}, {"ghost", true}, {"ghost2", false},
       {"customers", true}},
      at(400), false);
  EXPECT_EQ(outcome.passed, (std::vector<std::string>{"customers", "customers"}));
  // The unknown id ghost2 counts as failed, while ghost, equally unknown but passing, is ignored.
  // The lists are sorted: orders was reported before ghost2.
  EXPECT_EQ(outcome.failed, (std::vector<std::string>{"ghost2", "orders"}));
  EXPECT_EQ(outcome.ignored, (std::vector<std::string>{"ghost", "untested"}));
  // Only customers is left: the failure removed the entry of orders, and untested lost its entry
  // because it has no tests. The assertion stops the test here, since at() below would throw
  // without the entry.
  ASSERT_EQ(next.sources.size(), 1u);
  // The second pass of customers had no time, so 400 replaces the 300 of the first.
  EXPECT_EQ(next.sources.at("customers"),
            (state::SourceState{std::nullopt, std::nullopt, state::TestRecord{"r2", at(400), "dc"}}))
      << "the later result wins; without versions nothing of the data is recorded";

  // Without versions the next decision stops at the unknown tested data; a failure starts over.
  const std::vector<sources::SourceCheck> after = sources::source_checks(project, &next, {"customers", "orders"}, false);
  // The version of customers was read at 150 and its tests passed at 400 (00:06:40), so the time
  // rule answers before the unknown tested data is looked at.
  EXPECT_EQ(checks_text(after),
            "customers missing_data_evidence test `customers`'s data version was measured before its tests last "
            "passed (1970-01-01T00:06:40Z), so it can't show newer data | orders not_tested test `orders`'s tests "
            "haven't passed since NUV started recording them, or failed last time");

  // With the last argument true the version and its read time are stored too. The snapshot has no
  // run id, so the record's is empty, and the result's own time of 100 is kept rather than 400.
  state::StateSnapshot with_versions;
  sources::record_source_checks(with_versions, project, {{"customers", true, at(100)}}, at(400), true);
  EXPECT_EQ(with_versions.sources.at("customers"),
            (state::SourceState{semantic("c1"), at(150), state::TestRecord{"", at(100), "dc"}}));
  // A reading at 160 is later than the pass at 100 recorded next, so the time rule no longer
  // applies and the decision reaches the tested data, which is unknown because versions weren't
  // stored.
  customers.observed_at = at(160);
  sources::record_source_checks(next, project, {{"customers", true, at(100)}}, at(400), false);
  const Project later{{}, {customers}};
  EXPECT_EQ(checks_text(sources::source_checks(later, &next, {"customers"}, false)),
            "customers missing_data_evidence test the data `customers`'s tests passed on in run r2 is unknown");
}

}  // namespace
