/*
 * Turns the JSON text of dbt run results and source freshness artifacts into typed values. Both
 * `read` functions load the file and hand its text to the matching `parse`, which decodes it into
 * raw structs, checks the schema version and only then moves the fields across. A failure at any
 * stage comes back as a `DbtError` that carries the path, so no partly converted result is
 * returned.
 */
#include <nuv_provider_dbt/runs/run_results.hpp>

#include "artifacts/read_text.hpp"

#include <cmath>

namespace nuv_provider_dbt::runs {

namespace {

using artifacts::DbtError;

DbtError invalid(const std::filesystem::path& path, std::string_view artifact, const ReadFailure& failure) {
  return DbtError{DbtError::Invalid{path, std::string(artifact), nuv_core::json::to_string(failure)}};
}

// Gives no value for an absent, NaN, infinite or negative duration. For example 0.0625 s becomes
// 62.5 and is rounded to 63 ms.
std::optional<std::uint64_t> milliseconds(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || *seconds < 0) return std::nullopt;
  const double rounded = std::round(*seconds * 1000.0);  // half away from zero
  // Casting a double that doesn't fit the integer type is undefined, so large values stop here.
  // The bound also lies just under 2^53, where a double still holds each whole number exactly.
  if (!(rounded < 9e15)) return std::nullopt;
  return static_cast<std::uint64_t>(rounded);
}

// The loop doesn't stop at a match, so the last entry named "execute" wins; without one the last
// entry of the list is used. The chosen entry's value is returned as it stands, and no other entry
// is tried.
std::optional<std::string> completed_at(const std::vector<RawTiming>& timing) {
  const RawTiming* chosen = nullptr;
  for (const RawTiming& entry : timing) {
    if (entry.name == "execute") chosen = &entry;
  }
  if (chosen == nullptr && !timing.empty()) chosen = &timing.back();
  if (chosen == nullptr) return std::nullopt;
  return chosen->completed_at;
}

NodeResult convert(RawNodeResult raw) {
  NodeResult result;
  result.execution_ms = milliseconds(raw.execution_time);
  // A negative count is dropped, because the cast to unsigned would turn -1 into a huge number.
  if (raw.failures && *raw.failures >= 0) result.failures = static_cast<std::uint64_t>(*raw.failures);
  // This and the status classification read `raw.timing` and `raw.status`, so both must run before
  // the moves below empty them.
  result.completed_at = completed_at(raw.timing);
  result.status_class = classify_status(raw.status);
  result.timing = std::move(raw.timing);
  result.thread_id = std::move(raw.thread_id);
  result.message = std::move(raw.message);
  result.adapter_response = std::move(raw.adapter_response);
  result.unique_id = std::move(raw.unique_id);
  result.status = std::move(raw.status);
  return result;
}

}  // namespace

// The match is exact and case-sensitive, and "warn" counts as a success. An unknown status gives
// no class, but `convert` still keeps its text in `status`.
std::optional<StatusClass> classify_status(std::string_view status) {
  if (status == "success" || status == "pass" || status == "warn") return StatusClass::Success;
  if (status == "error" || status == "fail" || status == "runtime error") return StatusClass::Failed;
  if (status == "skipped") return StatusClass::Skipped;
  return std::nullopt;
}

std::expected<RunResults, DbtError> RunResults::read(const std::filesystem::path& path) {
  auto text = artifacts::read_text_file(path);
  if (!text) return std::unexpected(DbtError{DbtError::Read{path, std::move(text.error())}});
  return parse(path, *text);
}

std::expected<RunResults, DbtError> RunResults::parse(const std::filesystem::path& path, std::string_view text) {
  constexpr std::string_view k_artifact = "run results";
  auto raw = read_raw_run_results(text);
  if (!raw) return std::unexpected(invalid(path, k_artifact, raw.error()));
  auto version = artifacts::check_schema_version(path, k_artifact, raw->metadata.dbt_schema_version, k_run_results_versions);
  if (!version) return std::unexpected(std::move(version.error()));

  RunResults run;
  // The least timing start, compared as bytes; the first of equal texts is kept.
  const std::string* least_start = nullptr;
  for (const RawNodeResult& result : raw->results) {
    for (const RawTiming& entry : result.timing) {
      if (entry.started_at && (least_start == nullptr || *entry.started_at < *least_start)) least_start = &*entry.started_at;
    }
  }
  // The invocation's own start time wins over the one derived from the timings. The fallback is
  // copied, not moved, because that string still belongs to a result that is converted below.
  if (raw->metadata.invocation_started_at) {
    run.started_at = std::move(raw->metadata.invocation_started_at);
  } else if (least_start != nullptr) {
    run.started_at = *least_start;
  }
  run.results.reserve(raw->results.size());
  // Must come after the start time is settled: `least_start` points into these results, and they
  // are moved from here.
  for (RawNodeResult& result : raw->results) run.results.push_back(convert(std::move(result)));
  run.invocation_id = std::move(raw->metadata.invocation_id);
  run.generated_at = std::move(raw->metadata.generated_at);
  run.which = std::move(raw->args.which);
  run.vars = std::move(raw->args.vars);
  run.empty = raw->args.empty.value_or(false);
  return run;
}

std::expected<SourceFreshness, DbtError> SourceFreshness::read(const std::filesystem::path& path) {
  auto text = artifacts::read_text_file(path);
  if (!text) return std::unexpected(DbtError{DbtError::Read{path, std::move(text.error())}});
  return parse(path, *text);
}

std::expected<SourceFreshness, DbtError> SourceFreshness::parse(const std::filesystem::path& path, std::string_view text) {
  constexpr std::string_view k_artifact = "sources";
  auto raw = read_raw_sources(text);
  if (!raw) return std::unexpected(invalid(path, k_artifact, raw.error()));
  auto version = artifacts::check_schema_version(path, k_artifact, raw->metadata.dbt_schema_version, k_sources_versions);
  if (!version) return std::unexpected(std::move(version.error()));

  std::vector<SortedMap<std::string>::Entry> loaded;
  std::vector<SortedMap<std::string>::Entry> statuses;
  for (RawSourceResult& result : raw->results) {
    // Each result lands in exactly one of the two lists. A "runtime error" goes to the statuses
    // even when it has a load time, and so does a result without a load time, whatever its status.
    if (result.max_loaded_at && result.status != "runtime error") {
      loaded.emplace_back(std::move(result.unique_id), std::move(*result.max_loaded_at));
    } else {
      statuses.emplace_back(std::move(result.unique_id), std::move(result.status));
    }
  }
  SourceFreshness freshness;
  freshness.invocation_id = std::move(raw->metadata.invocation_id);
  freshness.generated_at = std::move(raw->metadata.generated_at);
  freshness.max_loaded_at = SortedMap<std::string>::from_pairs(std::move(loaded));
  freshness.statuses = SortedMap<std::string>::from_pairs(std::move(statuses));
  return freshness;
}

}  // namespace nuv_provider_dbt::runs
