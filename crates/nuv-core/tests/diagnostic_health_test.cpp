/*
 * Builds health reports from hand-made check results and compares the verdict, the order, the
 * counts and the JSON. HealthReport::make takes the results and a strict flag and derives the
 * rest, so the tests set no verdict themselves. The JSON is compared as whole strings, which makes
 * the order of keys part of what is checked.
 */
#include <nuv_core/diagnostic/health.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::diagnostic {
namespace {

// The fixed message "checked" reappears in the expected JSON, so changing it here breaks those
// strings. Provider, code and hint stay unset unless a test fills them in.
CheckResult result(std::string id, CheckCategory category, Status status, bool required = false) {
  CheckResult check;
  check.id = std::move(id);
  check.category = category;
  check.status = status;
  check.required = required;
  check.message = "checked";
  return check;
}

template <typename Record>
std::string json_of(const Record& record) {
  json::Writer out;
  write_json(out, record);
  return out.take();
}

// One set of results with the verdict expected from each value of the strict flag.
struct VerdictCase {
  std::string_view name;
  std::vector<CheckResult> results;
  Verdict lenient;
  Verdict strict;
};

TEST(HealthReport, DerivesTheVerdict) {
  // Strictness matters only for the warning and the optional unknown, which move from Warnings to
  // Failed. An unknown result on a required check fails in both modes, and a skipped check doesn't
  // spoil a healthy verdict.
  const VerdictCase k_cases[] = {
      {"no results", {}, Verdict::Healthy, Verdict::Healthy},
      {"ok and skipped",
       {result("a", CheckCategory::Config, Status::Ok), result("b", CheckCategory::Tools, Status::Skipped)},
       Verdict::Healthy,
       Verdict::Healthy},
      {"warning", {result("a", CheckCategory::Config, Status::Warning)}, Verdict::Warnings, Verdict::Failed},
      {"unknown", {result("a", CheckCategory::Config, Status::Unknown)}, Verdict::Warnings, Verdict::Failed},
      {"required unknown",
       {result("a", CheckCategory::Config, Status::Unknown, true)},
       Verdict::Failed,
       Verdict::Failed},
      {"error",
       {result("a", CheckCategory::Config, Status::Error), result("b", CheckCategory::Config, Status::Warning)},
       Verdict::Failed,
       Verdict::Failed},
  };
  for (const VerdictCase& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HealthReport::make(c.results, false).verdict, c.lenient);
    EXPECT_EQ(HealthReport::make(c.results, true).verdict, c.strict);
  }
}

TEST(HealthReport, SortsByCategoryStablyAndCounts) {
  // A and C share a category and must keep their input order. Connectivity comes after Target, so
  // the categories don't sort by their names: that would give B, D, A, C.
  HealthReport report = HealthReport::make(
      {result("A", CheckCategory::Target, Status::Ok), result("B", CheckCategory::Config, Status::Warning),
       result("C", CheckCategory::Target, Status::Skipped), result("D", CheckCategory::Connectivity, Status::Error)},
      true);
  std::vector<std::string> ids;
  for (const CheckResult& check : report.checks) ids.push_back(check.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "A", "C", "D"}));
  EXPECT_EQ(report.summary, (StatusCounts{.ok = 1, .warning = 1, .error = 1, .unknown = 0, .skipped = 1}));
  EXPECT_TRUE(report.strict);
}

TEST(HealthReportJson, LeavesOutAbsentTextsButAlwaysWritesRequiredAndEvidence) {
  EXPECT_EQ(
      json_of(result("config.file", CheckCategory::Config, Status::Ok)),
      R"({"id":"config.file","category":"config","status":"ok","required":false,"message":"checked","evidence":[]})");

  // The first evidence item has no source, so its JSON has no source key, while the second one has
  // it. The keys also follow a fixed order: hint is written after evidence, and provider before
  // status.
  CheckResult full = result("store.open", CheckCategory::StateStore, Status::Error, true)
                         .with_evidence({"path", ".nuv/state.db", std::nullopt})
                         .with_evidence({"mode", "wal", "pragma"});
  full.provider = "sqlite";
  full.code = "NUV-E0501";
  full.hint = "run nuv doctor";
  EXPECT_EQ(json_of(full),
            R"({"id":"store.open","category":"state_store","provider":"sqlite","status":"error","required":true,)"
            R"("code":"NUV-E0501","message":"checked","evidence":[{"key":"path","value":".nuv/state.db"},)"
            R"({"key":"mode","value":"wal","source":"pragma"}],"hint":"run nuv doctor"})");
}

TEST(HealthReportJson, WritesVerdictStrictSummaryThenChecks) {
  HealthReport report = HealthReport::make({result("a", CheckCategory::Capabilities, Status::Unknown)}, false);
  EXPECT_EQ(json_of(report),
            R"({"verdict":"warnings","strict":false,"summary":{"ok":0,"warning":0,"error":0,"unknown":1,"skipped":0},)"
            R"("checks":[{"id":"a","category":"capabilities","status":"unknown","required":false,"message":"checked",)"
            R"("evidence":[]}]})");

  json::Writer out;
  // write_members adds its keys to an object that is already open, so the caller has to begin and
  // end it. An empty report still writes its zero counts and an empty checks array.
  out.begin_object().key("scope").string("dev");
  write_members(out, HealthReport::make({}, true));
  out.end_object();
  EXPECT_EQ(out.text(),
            R"({"scope":"dev","verdict":"healthy","strict":true,"summary":{"ok":0,"warning":0,"error":0,"unknown":0,)"
            R"("skipped":0},"checks":[]})");
}

}  // namespace
}  // namespace nuv_core::diagnostic
