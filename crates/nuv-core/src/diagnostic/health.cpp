/*
 * Turns a list of check results into a report with counts and one verdict, and writes that report
 * as JSON. The report is built in one step: results are grouped by category, counted by status and
 * judged, so the summary and verdict describe the same list that is stored. The JSON writers nest
 * from report to check to evidence, leaving out optional texts that are unset but writing lists
 * even when they are empty.
 */
#include <nuv_core/diagnostic/health.hpp>

#include <algorithm>
#include <array>

namespace nuv_core::diagnostic {
namespace {

constexpr std::array<std::string_view, 7> k_category_names = {"config",      "project",      "tools",       "target",
                                                              "state_store", "capabilities", "connectivity"};
// Listed in the order of the enumerators, which index it directly; a value beyond the table makes
// `at` throw instead of reading past the end.
constexpr std::array<std::string_view, 5> k_status_names = {"ok", "skipped", "warning", "unknown", "error"};
constexpr std::array<std::string_view, 3> k_verdict_names = {"healthy", "warnings", "failed"};

void write_optional_member(json::Writer& out, std::string_view key, const std::optional<std::string>& text) {
  if (text) out.key(key).string(*text);
}

// One pass collects both flags, and failure outranks warning whatever the order of the results.
// For example, a warning and an optional unknown give Warnings, but Failed when strict; an empty
// list gives Healthy.
Verdict judge(const std::vector<CheckResult>& results, bool strict) {
  bool fails = false;
  bool warns = false;
  for (const CheckResult& result : results) {
    switch (result.status) {
      case Status::Ok:
      case Status::Skipped:
        break;
      case Status::Warning:
        (strict ? fails : warns) = true;
        break;
      // A check that couldn't be decided is as bad as an error when it is required, even without
      // strict; an optional one only warns.
      case Status::Unknown:
        (strict || result.required ? fails : warns) = true;
        break;
      case Status::Error:
        fails = true;
        break;
    }
  }
  if (fails) return Verdict::Failed;
  return warns ? Verdict::Warnings : Verdict::Healthy;
}

}  // namespace

std::string_view to_string(CheckCategory category) {
  return k_category_names.at(static_cast<std::size_t>(category));
}
std::string_view to_string(Status status) {
  return k_status_names.at(static_cast<std::size_t>(status));
}
std::string_view to_string(Verdict verdict) {
  return k_verdict_names.at(static_cast<std::size_t>(verdict));
}

// For chaining on a temporary: the result is moved through, so adding several items copies no
// earlier evidence. The const overload leaves its object untouched and pays for a full copy.
CheckResult CheckResult::with_evidence(Evidence item) && {
  evidence.push_back(std::move(item));
  return std::move(*this);
}

CheckResult CheckResult::with_evidence(Evidence item) const& {
  CheckResult copy = *this;
  copy.evidence.push_back(std::move(item));
  return copy;
}

HealthReport HealthReport::make(std::vector<CheckResult> results, bool strict) {
  // Categories come out in enumerator order, and being stable, the sort keeps checks of one
  // category in the order they were handed over.
  std::stable_sort(results.begin(), results.end(),
                   [](const CheckResult& left, const CheckResult& right) { return left.category < right.category; });
  StatusCounts counts;
  for (const CheckResult& result : results) {
    switch (result.status) {
      case Status::Ok:
        ++counts.ok;
        break;
      case Status::Skipped:
        ++counts.skipped;
        break;
      case Status::Warning:
        ++counts.warning;
        break;
      case Status::Unknown:
        ++counts.unknown;
        break;
      case Status::Error:
        ++counts.error;
        break;
    }
  }
  // Judged before the return below, which moves `results` away.
  const Verdict verdict = judge(results, strict);
  return HealthReport{std::move(results), counts, strict, verdict};
}

void write_json(json::Writer& out, const Evidence& evidence) {
  out.begin_object();
  out.key("key").string(evidence.key);
  out.key("value").string(evidence.value);
  write_optional_member(out, "source", evidence.source);
  out.end_object();
}

void write_json(json::Writer& out, const CheckResult& result) {
  out.begin_object();
  out.key("id").string(result.id);
  out.key("category").string(to_string(result.category));
  write_optional_member(out, "provider", result.provider);
  out.key("status").string(to_string(result.status));
  out.key("required").boolean(result.required);
  write_optional_member(out, "code", result.code);
  out.key("message").string(result.message);
  out.key("evidence").begin_array();
  for (const Evidence& evidence : result.evidence) write_json(out, evidence);
  out.end_array();
  write_optional_member(out, "hint", result.hint);
  out.end_object();
}

void write_json(json::Writer& out, const StatusCounts& counts) {
  out.begin_object();
  out.key("ok").unsigned_integer(counts.ok);
  out.key("warning").unsigned_integer(counts.warning);
  out.key("error").unsigned_integer(counts.error);
  out.key("unknown").unsigned_integer(counts.unknown);
  out.key("skipped").unsigned_integer(counts.skipped);
  out.end_object();
}

// Writes the members without the enclosing braces, so a caller can place them in an object of its
// own beside other members; that object must already be open.
void write_members(json::Writer& out, const HealthReport& report) {
  out.key("verdict").string(to_string(report.verdict));
  out.key("strict").boolean(report.strict);
  out.key("summary");
  write_json(out, report.summary);
  out.key("checks").begin_array();
  for (const CheckResult& result : report.checks) write_json(out, result);
  out.end_array();
}

void write_json(json::Writer& out, const HealthReport& report) {
  out.begin_object();
  write_members(out, report);
  out.end_object();
}

}  // namespace nuv_core::diagnostic
