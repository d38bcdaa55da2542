/*
 * Checks how `choose_source_versions` picks one version per source from a list of readings and
 * records why. The helpers build readings for source "s", and `chosen` runs the choice on a source
 * with old data and renders the result as JSON, which the case table compares as exact text. A
 * second test calls the function repeatedly on the same sources, to show that a new choice
 * replaces the earlier one.
 */
#include <nuv_state/versions.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
using nuv_core::capability::KnownCapability;
using versions::NoVersion;
using versions::VersionReading;

// A reading declares the capabilities it covers beside its answers by source id. An answer is
// either a version or a `NoVersion` with its reason.
VersionReading freshness(std::optional<state::Timestamp> observed_at, versions::VersionAnswer answer) {
  return VersionReading{observed_at, {KnownCapability::SourceFreshness}, {{"s", std::move(answer)}}};
}

// Observed at 70, where the cases use 60 or 61 for freshness, so the time in the result tells
// which reading supplied the version.
VersionReading table_versions(versions::VersionAnswer answer) {
  return VersionReading{at(70), {KnownCapability::RelationVersions}, {{"s", std::move(answer)}}};
}

const state::DataVersion k_loaded = semantic("2026-01-01T00:00:00Z");
// The third field is the version's origin, which comes back as the value of the
// `source_version_origin` evidence.
const state::DataVersion k_delta{"12", state::Exactness::Exact, "delta table version"};

// {"version","observed_at","evidence"} of the one source.
std::string chosen(const std::vector<VersionReading>& readings) {
  // Starts with a stale version, time and evidence entry, so anything the choice fails to clear
  // shows up in the JSON. With no readings, both version and time must come back null.
  std::vector<Source> sources = {source("s", semantic("stale"), at(1))};
  sources[0].evidence = {{"old", "s", "kept?", state::Exactness::None}};
  versions::choose_source_versions(sources, readings);
  const Source& result = sources[0];
  nuv_core::json::Writer out;
  out.begin_object();
  out.key("version");
  if (result.version) {
    out.string(result.version->value);
  } else {
    out.null();
  }
  out.key("observed_at");
  if (result.observed_at) {
    out.integer(result.observed_at->seconds());
  } else {
    out.null();
  }
  out.key("evidence").begin_array();
  for (const state::Evidence& item : result.evidence) state::write_json(out, item);
  out.end_array();
  out.end_object();
  return out.take();
}

struct VersionCase {
  std::string_view name;
  std::vector<VersionReading> readings;
  std::string want;
};

// Relation versions are tried before source freshness, whatever the order of the readings.
// Evidence lists the strategy used, then the version's origin, then the strategies that gave
// nothing. One that comes after the winner isn't listed: when the table version "12" wins,
// freshness gets no skipped entry.
TEST(ChooseSourceVersions, StrategiesInOrderWithTheirEvidence) {
  const std::string skipped_tables =
      R"({"kind":"source_version_skipped","subject":"s","value":"relation_versions: not reported","exactness":"none"})";
  // Ends with a comma because a skipped entry for relation versions follows in each case that uses
  // it.
  const std::string from_freshness =
      R"({"kind":"source_version_strategy","subject":"s","value":"source_freshness","exactness":"semantic"},)"
      R"({"kind":"source_version_origin","subject":"s","value":"sources.json max_loaded_at","exactness":"semantic"},)";
  // Within one capability a later reading can supply the version, and the earlier reading's reason
  // then leaves no evidence. The time is that of the supplying reading: 61 for the second one,
  // null if it has none. An answer for another source, or under a capability the reading doesn't
  // declare, counts as not reported.
  const VersionCase cases[] = {
      {"no readings",
       {},
       R"({"version":null,"observed_at":null,"evidence":[{"kind":"source_version_strategy","subject":"s","value":)"
       R"("no_version","exactness":"none"},)" + skipped_tables +
           R"(,{"kind":"source_version_skipped","subject":"s","value":"source_freshness: not reported",)"
           R"("exactness":"none"}]})"},
      {"a freshness version",
       {freshness(at(60), k_loaded)},
       R"({"version":"2026-01-01T00:00:00Z","observed_at":60,"evidence":[)" + from_freshness + skipped_tables + "]}"},
      {"a freshness reason",
       {freshness(at(60), NoVersion{"`dbt source freshness` reported runtime error"})},
       R"({"version":null,"observed_at":null,"evidence":[{"kind":"source_version_strategy","subject":"s","value":)"
       R"("no_version","exactness":"none"},)" + skipped_tables +
           R"(,{"kind":"source_version_skipped","subject":"s","value":"source_freshness: `dbt source freshness` )"
           R"(reported runtime error","exactness":"none"}]})"},
      {"a table version appended after a freshness version wins",
       {freshness(at(60), k_loaded), table_versions(k_delta)},
       R"({"version":"12","observed_at":70,"evidence":[{"kind":"source_version_strategy","subject":"s","value":)"
       R"("relation_versions","exactness":"exact"},{"kind":"source_version_origin","subject":"s","value":"delta )"
       R"(table version","exactness":"exact"}]})"},
      {"a table-version reason before a freshness version",
       {table_versions(NoVersion{"not a Delta table"}), freshness(at(60), k_loaded)},
       R"({"version":"2026-01-01T00:00:00Z","observed_at":60,"evidence":[)" + from_freshness +
           R"({"kind":"source_version_skipped","subject":"s","value":"relation_versions: not a Delta table",)"
           R"("exactness":"none"}]})"},
      {"the second reading of a capability supplies the version",
       {freshness(at(60), NoVersion{"reported error"}), freshness(at(61), k_loaded)},
       R"({"version":"2026-01-01T00:00:00Z","observed_at":61,"evidence":[)" + from_freshness + skipped_tables + "]}"},
      {"a reading without a time",
       {freshness(std::nullopt, k_loaded)},
       R"({"version":"2026-01-01T00:00:00Z","observed_at":null,"evidence":[)" + from_freshness + skipped_tables + "]}"},
      {"a reading that doesn't know the source",
       {VersionReading{at(60), {KnownCapability::SourceFreshness}, {{"other", k_loaded}}}},
       R"({"version":null,"observed_at":null,"evidence":[{"kind":"source_version_strategy","subject":"s","value":)"
       R"("no_version","exactness":"none"},)" + skipped_tables +
           R"(,{"kind":"source_version_skipped","subject":"s","value":"source_freshness: not reported",)"
           R"("exactness":"none"}]})"},
      {"a version under a capability the reading doesn't declare",
       {VersionReading{at(60), {KnownCapability::RelationExistence}, {{"s", k_loaded}}}},
       R"({"version":null,"observed_at":null,"evidence":[{"kind":"source_version_strategy","subject":"s","value":)"
       R"("no_version","exactness":"none"},)" + skipped_tables +
           R"(,{"kind":"source_version_skipped","subject":"s","value":"source_freshness: not reported",)"
           R"("exactness":"none"}]})"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(c.readings), c.want);
  }
}

// The same vector goes through the choice three times, so evidence that was appended rather than
// replaced would break the comparison with `once` or the final count.
TEST(ChooseSourceVersions, ChoosingAgainReplacesTheEvidence) {
  std::vector<Source> sources = {source("s"), source("t")};
  std::vector<VersionReading> readings = {freshness(at(60), k_loaded)};
  versions::choose_source_versions(sources, readings);
  const std::vector<Source> once = sources;
  versions::choose_source_versions(sources, readings);
  EXPECT_EQ(sources, once);
  // The readings answer for "s" alone, so "t" must stay without a version.
  EXPECT_EQ(sources[1].version, std::nullopt) << "sources don't influence each other";

  readings.push_back(table_versions(k_delta));
  versions::choose_source_versions(sources, readings);
  EXPECT_EQ(sources[0].version, k_delta);
  // The strategy and origin of the table version. The freshness choice before it left three
  // entries, counting the skipped relation versions, and none of them may remain.
  EXPECT_EQ(sources[0].evidence.size(), 2u);
}

}  // namespace
