#pragma once
// The results of the doctor's checks and the report that collects them: sorted by category,
// counted by status, and judged into one verdict.

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::diagnostic {

// Declaration order is the report order.
enum class CheckCategory : std::uint8_t {
  Config = 0,
  Project = 1,
  Tools = 2,
  Target = 3,
  StateStore = 4,
  Capabilities = 5,
  Connectivity = 6,
};

enum class Status : std::uint8_t { Ok = 0, Skipped = 1, Warning = 2, Unknown = 3, Error = 4 };

enum class Verdict : std::uint8_t { Healthy = 0, Warnings = 1, Failed = 2 };

// JSON names: "config", ..., "state_store", ...; "ok", "skipped", "warning", "unknown", "error";
// "healthy", "warnings", "failed".
[[nodiscard]] std::string_view to_string(CheckCategory category);
[[nodiscard]] std::string_view to_string(Status status);
[[nodiscard]] std::string_view to_string(Verdict verdict);

struct Evidence {
  std::string key;                    // what was looked at
  std::string value;                  // what was found
  std::optional<std::string> source;  // where the value came from
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct CheckResult {
  std::string id;
  CheckCategory category = CheckCategory::Config;
  std::optional<std::string> provider;  // the provider the check is about
  Status status = Status::Ok;
  bool required = false;            // an "unknown" outcome makes a lenient report fail
  std::optional<std::string> code;  // a message code
  std::string message;
  std::vector<Evidence> evidence;   // in the order added
  std::optional<std::string> hint;  // what the user can do

  // The result with `item` appended to its evidence.
  [[nodiscard]] CheckResult with_evidence(Evidence item) &&;
  [[nodiscard]] CheckResult with_evidence(Evidence item) const&;
  friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// Checks per status; JSON keys in the order "ok", "warning", "error", "unknown", "skipped".
struct StatusCounts {
  std::uint64_t ok = 0;
  std::uint64_t warning = 0;
  std::uint64_t error = 0;
  std::uint64_t unknown = 0;
  std::uint64_t skipped = 0;
  friend bool operator==(const StatusCounts&, const StatusCounts&) = default;
};

struct HealthReport {
  std::vector<CheckResult> checks;  // sorted by category, stable within one
  StatusCounts summary;
  bool strict = false;
  Verdict verdict = Verdict::Healthy;

  // Sorts the results by category (stable), counts them and derives the verdict: strictly, any
  // warning, unknown or error fails; leniently, an error or a required unknown fails and any
  // other warning or unknown gives warnings. Skipped results never count against the verdict.
  [[nodiscard]] static HealthReport make(std::vector<CheckResult> results, bool strict);
  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

// JSON forms: optional texts left out when absent, evidence always written.
void write_json(json::Writer& out, const Evidence& evidence);
void write_json(json::Writer& out, const CheckResult& result);
void write_json(json::Writer& out, const StatusCounts& counts);
// The report's members "verdict", "strict", "summary", "checks", into an object the caller has
// opened (the doctor writes its own members first).
void write_members(json::Writer& out, const HealthReport& report);
// The report as an object of those members.
void write_json(json::Writer& out, const HealthReport& report);

}  // namespace nuv_core::diagnostic
