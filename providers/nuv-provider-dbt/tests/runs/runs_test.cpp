/*
 * Checks how dbt's run results and source freshness JSON become `RunResults` and
 * `SourceFreshness`. Most inputs are a shared metadata member with a short tail appended, parsed
 * under a made-up file name that reappears in the error texts. The success tests follow values
 * through rounding, status classes and the choice of timestamps, and the failure tests compare
 * whole messages. Those messages include column numbers, which depend on the length of the shared
 * metadata.
 */
#include <nuv_provider_dbt/runs/run_results.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuv_provider_dbt::runs {
namespace {

// A bare member without the outer braces, so that tests can append more members. With the opening
// brace it fills columns 1 to 87, and the columns expected in the run results failures count on
// from there.
constexpr std::string_view k_v6 = R"("metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/run-results/v6.json"})";
// The same for source freshness, ending at column 83. In the "results null" case the comma, key
// and colon take 84 to 94, so the null is at 95.
constexpr std::string_view k_v3 = R"("metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/sources/v3.json"})";

// Doubled braces are literal in fmt, so the result is `{`, the metadata, `rest` and `}`. `rest`
// must be empty or begin with a comma to form valid JSON.
std::expected<RunResults, artifacts::DbtError> parse_run(std::string_view rest) {
  return RunResults::parse("r.json", fmt::format("{{{}{}}}", k_v6, rest));
}

// Metadata alone is a valid document: `results` comes out empty, `empty` false and the optional
// values absent.
TEST(RunResults, OnlyMetadata) {
  auto run = parse_run("");
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->results.empty());
  EXPECT_FALSE(run->which.has_value());
  EXPECT_FALSE(run->vars.has_value());
  EXPECT_FALSE(run->empty);
  EXPECT_FALSE(run->started_at.has_value());
}

// One document with five results, each mixing ordinary and borderline values. The unknown argument
// `other` must not disturb the read.
TEST(RunResults, Conversion) {
  auto run = parse_run(R"(,"args":{"which":"build","empty":true,"vars":{"b":1,"a":2},"other":[]},
      "results":[
        {"unique_id":"model.p.a","status":"warn","execution_time":1.2345,"failures":0,"adapter_response":{},
         "timing":[{"name":"compile","started_at":"2026-01-01T10:00:02Z","completed_at":"c1"},
                   {"name":"execute","started_at":"2026-01-01T10:00:03Z","completed_at":"e1"}]},
        {"unique_id":"model.p.b","status":"runtime error","execution_time":0.0004,"failures":-1,
         "timing":[{"name":"compile","started_at":"2026-01-01T10:00:01Z","completed_at":"c2"}]},
        {"unique_id":"model.p.c","status":"Runtime Error","execution_time":-0.5,"adapter_response":null},
        {"unique_id":"model.p.c","status":"no-op","execution_time":2,"timing":[{"name":"x"}]},
        {"unique_id":"model.p.d","status":"skipped","execution_time":9e12}])");
  ASSERT_TRUE(run.has_value()) << to_string(run.error());
  // Both entries for `model.p.c` are kept, and results stay in document order, which the indexes
  // below rely on.
  ASSERT_EQ(run->results.size(), 5u);
  const auto& results = run->results;
  EXPECT_EQ(results[0].status_class, StatusClass::Success);
  // 1.2345 s is 1234.5 ms, rounded to 1235.
  EXPECT_EQ(results[0].execution_ms, 1235u);
  EXPECT_EQ(results[0].failures, 0u);
  // Two timings are given, and the end of "execute" is taken, not that of "compile".
  EXPECT_EQ(results[0].completed_at, "e1");
  ASSERT_TRUE(results[0].adapter_response.has_value());
  // An empty object is still a response, unlike the null in the third result, which reads as
  // absent.
  EXPECT_TRUE(results[0].adapter_response->empty());
  EXPECT_EQ(results[1].status_class, StatusClass::Failed);
  // 0.0004 s is 0.4 ms, which rounds to 0 but still counts as a known duration.
  EXPECT_EQ(results[1].execution_ms, 0u);
  // A count of -1 is dropped, whereas the 0 in the first result is kept.
  EXPECT_FALSE(results[1].failures.has_value());
  // With no "execute" timing, the end of "compile" is used.
  EXPECT_EQ(results[1].completed_at, "c2");
  // Status matching is case-sensitive: "runtime error" is classed as failed above, "Runtime Error"
  // gets no class.
  EXPECT_FALSE(results[2].status_class.has_value());
  // A negative time gives no duration and does not fail the read.
  EXPECT_FALSE(results[2].execution_ms.has_value());
  EXPECT_FALSE(results[2].adapter_response.has_value());
  EXPECT_FALSE(results[2].completed_at.has_value());
  EXPECT_EQ(results[3].status, "no-op");
  EXPECT_EQ(results[3].execution_ms, 2000u);
  // The timing has a name but no `completed_at`, so there is nothing to take.
  EXPECT_FALSE(results[3].completed_at.has_value());
  EXPECT_EQ(results[4].status_class, StatusClass::Skipped);
  EXPECT_FALSE(results[4].execution_ms.has_value());  // 9e15 ms and more is none
  // The earliest start among the timings wins, whatever its position: it comes from the second
  // result, one second before the first result's compile step.
  EXPECT_EQ(run->started_at, "2026-01-01T10:00:01Z");
  EXPECT_EQ(run->which, "build");
  EXPECT_TRUE(run->empty);
  ASSERT_TRUE(run->vars.has_value());
  // Variables keep their document order, so "b" stays ahead of "a".
  EXPECT_EQ(run->vars->members().front().key, "b");
}

// An `invocation_started_at` in the metadata takes precedence over the timings. The input also
// shows that a bare "v5.json" is enough to give the version.
TEST(RunResults, InvocationStartWins) {
  auto run = RunResults::parse("r.json", R"({"metadata":{"dbt_schema_version":"v5.json","invocation_started_at":"S"},
      "results":[{"unique_id":"a","status":"success","timing":[{"name":"execute","started_at":"A"}]}]})");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->started_at, "S");
}

// Shape errors share one prefix followed by the reader's message and position. An unsupported
// version and an unrecognised version text are tested separately below, because the first has a
// message form of its own.
TEST(RunResults, Failures) {
  struct FailCase {
    std::string_view name;
    std::string rest;
    std::string want;
  };
  const FailCase cases[] = {
      {"args null", R"(,"args":null)", "invalid type: null, expected struct RawArgs at line 1 column 96"},
      {"empty as text", R"(,"args":{"empty":"true"})", "invalid type: string, expected a boolean at line 1 column 105"},
      {"no status", R"(,"results":[{"unique_id":"a"}])", "missing field `status` at line 1 column 116"},
      {"failures 1.5", R"(,"results":[{"unique_id":"a","status":"pass","failures":1.5}])",
       "invalid type: floating point, expected i64 at line 1 column 146"},
      {"timing without name", R"(,"results":[{"unique_id":"a","status":"pass","timing":[{}]}])",
       "missing field `name` at line 1 column 144"},
      {"vars a text", R"(,"args":{"vars":"x"})", "invalid type: string, expected a map at line 1 column 104"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = parse_run(c.rest);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(to_string(run.error()), "`r.json` is not a valid dbt run results: " + c.want);
  }
  auto v7 = RunResults::parse("r.json", R"({"metadata":{"dbt_schema_version":"x/run-results/v7.json"}})");
  ASSERT_FALSE(v7.has_value());
  EXPECT_EQ(to_string(v7.error()), "`r.json` is dbt run results schema v7; supported versions: v4, v5, v6");
  auto latest = RunResults::parse("r.json", R"({"metadata":{"dbt_schema_version":"x/latest.json"}})");
  ASSERT_FALSE(latest.has_value());
  EXPECT_EQ(to_string(latest.error()),
            "`r.json` is not a valid dbt run results: unrecognised dbt_schema_version (its URL doesn't end in v{number}.json)");
}

// The passing source is filed by load time and the other three by status. `source.p.c` has a load
// time too, but its "runtime error" puts it among the statuses alone.
TEST(SourceFreshness, Filing) {
  auto freshness = SourceFreshness::parse("s.json", fmt::format(R"({{{},"results":[
      {{"unique_id":"source.p.a","status":"pass","max_loaded_at":"T1"}},
      {{"unique_id":"source.p.b"}},
      {{"unique_id":"source.p.c","status":"runtime error","max_loaded_at":"T3"}},
      {{"unique_id":"source.p.d","status":"warn","max_loaded_at":null}},
      {{"unique_id":"source.p.a","status":"pass","max_loaded_at":"T9"}}]}})", k_v3));
  ASSERT_TRUE(freshness.has_value()) << to_string(freshness.error());
  EXPECT_EQ(freshness->max_loaded_at.size(), 1u);
  // The source appears twice, and the later entry's T9 replaces T1.
  EXPECT_EQ(*freshness->max_loaded_at.find("source.p.a"), "T9");
  ASSERT_EQ(freshness->statuses.size(), 3u);
  // A result without a status is filed under an empty text, so it is not lost.
  EXPECT_EQ(*freshness->statuses.find("source.p.b"), "");
  EXPECT_EQ(*freshness->statuses.find("source.p.c"), "runtime error");
  EXPECT_EQ(*freshness->statuses.find("source.p.d"), "warn");
}

// Here a null `status` is an error although a missing one is accepted, while `max_loaded_at` may
// be null but not a number.
TEST(SourceFreshness, Failures) {
  struct FailCase {
    std::string_view name;
    std::string text;
    std::string want;
  };
  const FailCase cases[] = {
      {"status null", fmt::format(R"({{{},"results":[{{"unique_id":"a","status":null}}]}})", k_v3),
       "`s.json` is not a valid dbt sources: invalid type: null, expected a string at line 1 column 122"},
      {"max_loaded_at a number", fmt::format(R"({{{},"results":[{{"unique_id":"a","max_loaded_at":1}}]}})", k_v3),
       "`s.json` is not a valid dbt sources: invalid type: integer, expected a string at line 1 column 129"},
      {"results null", fmt::format(R"({{{},"results":null}})", k_v3),
       "`s.json` is not a valid dbt sources: invalid type: null, expected a sequence at line 1 column 95"},
      {"no metadata", R"({"results":[]})", "`s.json` is not a valid dbt sources: missing field `metadata` at line 1 column 14"},
      {"v1", R"({"metadata":{"dbt_schema_version":"v1.json"}})", "`s.json` is dbt sources schema v1; supported versions: v2, v3"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto freshness = SourceFreshness::parse("s.json", c.text);
    ASSERT_FALSE(freshness.has_value());
    EXPECT_EQ(to_string(freshness.error()), c.want);
  }
}

// The whole text must match, in lower case: "partial success" gets no class even though it
// contains a known word.
TEST(StatusClass, Table) {
  EXPECT_EQ(classify_status("pass"), StatusClass::Success);
  EXPECT_EQ(classify_status("fail"), StatusClass::Failed);
  EXPECT_EQ(classify_status("error"), StatusClass::Failed);
  EXPECT_FALSE(classify_status("Success").has_value());
  EXPECT_FALSE(classify_status("partial success").has_value());
}

}  // namespace
}  // namespace nuv_provider_dbt::runs
