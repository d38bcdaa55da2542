#pragma once
// What one dbt invocation did to each node (run_results.json), and what `dbt source freshness`
// measured (sources.json), as plain records.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/runs/raw_results.hpp>
#include <nuv_provider_dbt/util/sorted_map.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::runs {

inline const std::vector<std::uint32_t> k_run_results_versions = {4, 5, 6};
inline const std::vector<std::uint32_t> k_sources_versions = {2, 3};

enum class StatusClass : std::uint8_t { Success = 0, Failed = 1, Skipped = 2 };

// "success", "pass", "warn" succeed; "error", "fail", "runtime error" fail; "skipped" is skipped;
// any other text (compared exactly) has no class.
[[nodiscard]] std::optional<StatusClass> classify_status(std::string_view status);

struct NodeResult {
  std::optional<std::uint64_t> execution_ms;  // absent when unknown, negative, not finite or >= 9e15
  std::optional<std::uint64_t> failures;      // absent when negative
  std::vector<RawTiming> timing;              // file order
  std::optional<std::string> thread_id;
  std::optional<std::string> message;
  std::optional<nuv_core::json::Object> adapter_response;
  std::string unique_id;
  std::string status;  // dbt's text as read
  std::optional<std::string> completed_at;  // of the last "execute" timing, else of the last timing
  std::optional<StatusClass> status_class;  // absent when the status is not recognised
  friend bool operator==(const NodeResult&, const NodeResult&) = default;
};

struct RunResults {
  std::vector<NodeResult> results;  // file order, repeats kept
  std::optional<std::string> invocation_id;
  std::optional<std::string> started_at;  // the invocation's start, else the least timing start
  std::optional<std::string> generated_at;
  std::optional<std::string> which;
  std::optional<nuv_core::json::Object> vars;
  bool empty = false;

  // Reads run_results.json (artifact name "run results", schema v4 to v6).
  [[nodiscard]] static std::expected<RunResults, artifacts::DbtError> read(const std::filesystem::path& path);
  [[nodiscard]] static std::expected<RunResults, artifacts::DbtError> parse(const std::filesystem::path& path,
                                                                           std::string_view text);
};

struct SourceFreshness {
  std::optional<std::string> invocation_id;
  std::optional<std::string> generated_at;
  SortedMap<std::string> max_loaded_at;  // unique id to the load time text
  SortedMap<std::string> statuses;       // unique id to the status, for results without a usable time

  // Reads sources.json (artifact name "sources", schema v2 or v3).
  [[nodiscard]] static std::expected<SourceFreshness, artifacts::DbtError> read(const std::filesystem::path& path);
  [[nodiscard]] static std::expected<SourceFreshness, artifacts::DbtError> parse(const std::filesystem::path& path,
                                                                                std::string_view text);
};

}  // namespace nuv_provider_dbt::runs
