#pragma once
// An execution plan: for every node of the project, whether the next run builds it or reuses the
// relation recorded earlier, and why. The planner makes plans; the state commands print them and
// write them as JSON, the dashboard shows them.

#include <nuv_core/freshness/policy.hpp>
#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_core::state {

// Stored values: never renumber.
enum class PlanAction : std::uint8_t { Build = 0, Reuse = 1 };

// The closed list of reasons behind a plan decision. Stored values: never renumber.
enum class ReasonCode : std::uint8_t {
  NeverBuilt = 0,
  CodeEvidenceIncomplete = 1,
  CodeChanged = 2,
  UpstreamCodeChanged = 3,
  UnknownDependency = 4,
  PolicyBlocksReuse = 5,
  NewUpstreamData = 6,
  WithinLagTolerance = 7,
  QuorumNotMet = 8,
  MissingDataEvidence = 9,
  Unchanged = 10,
  FullRefreshRequested = 11,
  UpstreamFullRefresh = 12,
  TargetChanged = 13,
  RelationMissing = 14,
  RelationUnverified = 15,
  NotTested = 16,
  ChecksChanged = 17,
  ChecksFailed = 18,
};
inline constexpr std::size_t k_reason_code_count = 19;

// Machine names: "build", "reuse"; "never_built", "code_evidence_incomplete", ...
[[nodiscard]] std::string_view to_string(PlanAction action);
[[nodiscard]] std::string_view to_string(ReasonCode code);
// The value of a machine name exactly, else nullopt.
[[nodiscard]] std::optional<PlanAction> plan_action_from_name(std::string_view name);
[[nodiscard]] std::optional<ReasonCode> reason_code_from_name(std::string_view name);

struct Reason {
  ReasonCode code = ReasonCode::NeverBuilt;
  std::string message;  // for people; machines read `code`
  friend bool operator==(const Reason&, const Reason&) = default;
};

// What a decision rests on. The planner writes the kinds "fingerprint", "source_data_version",
// "parent_decision" and "relation_exists".
struct Evidence {
  std::string kind;
  std::string subject;               // a node, a source, a relation
  std::optional<std::string> value;  // the observed value
  Exactness exactness = Exactness::None;
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct PlanEntry {
  std::string node;  // unique id
  std::string name;  // short name
  std::string kind;  // resource type: model, seed, snapshot, ...
  PlanAction action = PlanAction::Build;
  std::vector<Reason> reasons;
  std::vector<Evidence> evidence;
  std::vector<std::string> depends_on;          // node ids this node reads
  std::optional<std::string> before;            // recorded side of a reported change
  std::optional<std::string> after;             // current side of that change
  std::vector<std::string> changed_components;  // fingerprint components that changed
  freshness::FreshnessPolicy policy;            // the policy the decision applied
  std::uint32_t depth = 0;                      // layer in the dependency order
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

// The version this program writes into every plan.
inline constexpr SchemaVersion k_plan_schema_version{1, 2};

struct ExecutionPlan {
  SchemaVersion schema_version = k_plan_schema_version;
  std::optional<SnapshotId> based_on;  // the snapshot compared against; none when the scope had none
  Timestamp created_at;
  std::vector<PlanEntry> entries;  // one per node, in the planner's order
  friend bool operator==(const ExecutionPlan&, const ExecutionPlan&) = default;
};

// JSON forms: keys in field order, every key always written, absent values as null.
void write_json(json::Writer& out, const ExecutionPlan& plan);
void write_json(json::Writer& out, const PlanEntry& entry);
void write_json(json::Writer& out, const Reason& reason);
void write_json(json::Writer& out, const Evidence& evidence);

// Read a machine name from a JSON string; another word fails with InvalidValue naming it.
[[nodiscard]] std::expected<PlanAction, json::ParseError> read_plan_action(json::Cursor& in);
[[nodiscard]] std::expected<ReasonCode, json::ParseError> read_reason_code(json::Cursor& in);

}  // namespace nuv_core::state
