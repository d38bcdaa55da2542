#pragma once
// A state snapshot is one recorded state of a project in one scope: for every node that was built
// successfully, what it was built from and when, and what is known of the sources the project
// reads. The state store keeps each snapshot as one JSON document (snapshot_json.hpp), pointing at
// the snapshot it was committed on top of; a stored snapshot is never changed.

#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/fingerprint.hpp>
#include <nuv_core/state/target_identity.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_core::state {

// The id of a stored snapshot; its text form is the decimal number alone.
struct SnapshotId {
  std::uint64_t value = 0;
  friend auto operator<=>(const SnapshotId&, const SnapshotId&) = default;
};
[[nodiscard]] std::string to_string(SnapshotId id);

// How exact a data version is. Stored values: never renumber.
enum class Exactness : std::uint8_t { None = 0, Inferred = 1, Proxy = 2, Semantic = 3, Exact = 4 };
// "none", "inferred", "proxy", "semantic", "exact".
[[nodiscard]] std::string_view to_string(Exactness exactness);
// The enumerator of one of the five words exactly (no case folding), else nullopt.
[[nodiscard]] std::optional<Exactness> exactness_from_name(std::string_view name);

// A version of a relation's data.
struct DataVersion {
  std::string value;  // as the reading reported it
  Exactness exactness = Exactness::None;
  std::string source;  // which reading produced it
  friend bool operator==(const DataVersion&, const DataVersion&) = default;
};

// The tests last run on a node or source.
struct TestRecord {
  std::string run_id;
  Timestamp at;
  std::optional<std::string> checks{};  // digest of the set of checks that ran
  friend bool operator==(const TestRecord&, const TestRecord&) = default;
};

struct SourceState {
  std::optional<DataVersion> version{};
  std::optional<Timestamp> observed_at{};  // when `version` was observed
  TestRecord tested;
  friend bool operator==(const SourceState&, const SourceState&) = default;
};

// What is known of one built node: its last good build.
struct NodeState {
  Fingerprint fingerprint;  // of the definition it was built from
  Timestamp built_at;
  std::string run_id;  // the run that built it
  // Every source the build read, with its data version (none when it had no version).
  std::map<std::string, std::optional<DataVersion>, std::less<>> inputs;
  // Every parent node the build read, with the run id of that parent's build.
  std::map<std::string, std::string, std::less<>> parents;
  std::optional<TestRecord> tested{};
  // The run in which the node built again but failed its tests; this state, the last successful
  // one, was kept. The next build builds and tests it again.
  std::optional<std::string> checks_failed_in{};

  // True only when `checks` is given and equals the recorded test run's checks digest.
  [[nodiscard]] bool is_tested_with(std::optional<std::string_view> checks) const;
  friend bool operator==(const NodeState&, const NodeState&) = default;
};

// The version this program writes into every snapshot it makes that marks no node.
inline constexpr SchemaVersion k_snapshot_schema_version{1, 2};
// The version of a snapshot in which some node carries `checks_failed_in`. A reader that doesn't
// know the mark reads up to 1.2, so it refuses such a snapshot rather than reuse over failing
// data; snapshots without a mark stay readable to it.
inline constexpr SchemaVersion k_marked_snapshot_schema_version{1, 3};

struct StateSnapshot {
  SchemaVersion schema_version = k_snapshot_schema_version;
  std::optional<SnapshotId> parent{};  // the scope's head this one was committed on top of
  Timestamp created_at;
  std::string run_id;
  std::map<std::string, NodeState, std::less<>> nodes;  // node id to its last good state
  std::optional<TargetIdentity> target{};               // the warehouse target it was built in
  std::map<std::string, SourceState, std::less<>> sources;

  // The snapshot with `target` set, replacing any earlier one.
  [[nodiscard]] StateSnapshot with_target(TargetIdentity identity) &&;
  // The version its nodes need: 1.3 when one of them is marked, else 1.2.
  [[nodiscard]] SchemaVersion needed_version() const;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

}  // namespace nuv_core::state
