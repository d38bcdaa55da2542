#pragma once
// The raw records of dbt's run_results.json and sources.json, read in one pass from the text
// with the same rules as the manifest's (unknown members skipped, a repeated known member or a
// wrong JSON type failing the read with its line and column). Statuses and times stay text.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::runs {

using ReadFailure = nuv_core::json::ParseError;

// The `metadata` of run_results.json and of sources.json.
struct RawRunMetadata {
  std::string dbt_schema_version;  // required
  std::optional<std::string> invocation_id;
  std::optional<std::string> invocation_started_at;
  std::optional<std::string> generated_at;
  friend bool operator==(const RawRunMetadata&, const RawRunMetadata&) = default;
};

// The dbt command line that wrote the file.
struct RawArgs {
  std::optional<std::string> which;
  std::optional<bool> empty;
  std::optional<nuv_core::json::Object> vars;  // members in document order
  friend bool operator==(const RawArgs&, const RawArgs&) = default;
};

struct RawTiming {
  std::string name;  // required: the phase ("compile", "execute")
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  friend bool operator==(const RawTiming&, const RawTiming&) = default;
};

struct RawNodeResult {
  std::string unique_id;  // required
  std::string status;     // required: dbt's status word
  std::vector<RawTiming> timing;
  std::optional<double> execution_time;  // seconds
  std::optional<std::string> thread_id;
  std::optional<nuv_core::json::Object> adapter_response;
  std::optional<std::string> message;
  std::optional<std::int64_t> failures;
  friend bool operator==(const RawNodeResult&, const RawNodeResult&) = default;
};

struct RawRunResults {
  RawRunMetadata metadata;  // required
  RawArgs args;
  std::vector<RawNodeResult> results;  // document order, repeats kept
};

struct RawSourceResult {
  std::string unique_id;  // required
  std::string status;     // empty when missing
  std::optional<std::string> max_loaded_at;
  friend bool operator==(const RawSourceResult&, const RawSourceResult&) = default;
};

struct RawSources {
  RawRunMetadata metadata;  // required
  std::vector<RawSourceResult> results;
};

[[nodiscard]] std::expected<RawRunResults, ReadFailure> read_raw_run_results(std::string_view text);
[[nodiscard]] std::expected<RawSources, ReadFailure> read_raw_sources(std::string_view text);

}  // namespace nuv_provider_dbt::runs
