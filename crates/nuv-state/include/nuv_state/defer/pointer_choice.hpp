#pragma once
// Where a deferred dbt run should read one node from: this target's relation, the upstream
// state's relation, or nowhere new because the node is never deferred to. The state export
// writes these choices into its report and into the marker beside the exported manifest.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_state::defer {

// Declaration order is the order of reports and counts.
enum class Pointer : std::uint8_t { Unchanged = 0, Upstream = 1, ThisTarget = 2 };

enum class PointerReason : std::uint8_t {
  NotDeferrable = 0,
  NotInProject = 1,
  TargetChanged = 2,
  TargetUnknown = 3,
  NotBuiltHere = 4,
  RelationChanged = 5,
  CodeChangedSinceBuild = 6,
  RelationMissing = 7,
  RelationUnverified = 8,
  BuiltHere = 9,
};

// "unchanged", "upstream", "this_target".
[[nodiscard]] std::string_view to_string(Pointer pointer);
// "not_deferrable", "not_in_project", ..., "built_here".
[[nodiscard]] std::string_view to_string(PointerReason reason);

struct PointerChoice {
  std::string node;  // unique id
  Pointer pointer = Pointer::Unchanged;
  PointerReason reason = PointerReason::NotDeferrable;
  std::string message;                          // the reason in words
  std::optional<std::string> run_id{};          // the run of the recorded build, when one was found
  std::optional<nuv_core::state::Timestamp> built_at{};  // when that build happened
  std::vector<std::string> changed_components{};  // empty unless the code or relation changed
  std::vector<nuv_core::state::Evidence> evidence{};  // at most one item
  friend bool operator==(const PointerChoice&, const PointerChoice&) = default;
};

// {node, pointer, reason, message, run_id, built_at, changed_components, evidence}: `run_id` and
// `built_at` are left out when absent, the two lists when empty.
void write_json(nuv_core::json::Writer& out, const PointerChoice& choice);

}  // namespace nuv_state::defer
