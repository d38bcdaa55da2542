#pragma once
// The State overlay of the lineage explorer: node by node, what the next `nuv state build` would
// do with each model, seed and snapshot of the served project, and why. Made by
// `Dashboard::lineage_overlay_at` from the dashboard and the served snapshot; it only reads, and
// every missing input becomes a state word and texts inside the document.

#include <nuv_web/catalog/catalog.hpp>
#include <nuv_web/dashboard/model.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::lineage {

// One reason line; `code` is absent for the lines that stand in for a missing plan entry.
struct OverlayReason {
  std::optional<nuv_core::state::ReasonCode> code;
  std::string label;
  std::string message;
  friend bool operator==(const OverlayReason&, const OverlayReason&) = default;
};

struct ComponentView {
  std::string name;
  bool changed = false;
  friend bool operator==(const ComponentView&, const ComponentView&) = default;
};

// The newest listed run that built the node.
struct LastBuilt {
  std::uint64_t snapshot = 0;
  std::string run;  // the run id's first 8 characters
  std::optional<std::string> target;
  friend bool operator==(const LastBuilt&, const LastBuilt&) = default;
};

// The decision every node gets when no plan entry can exist.
struct OverlayFallback {
  std::string label;
  std::string message;
  std::optional<nuv_core::state::ReasonCode> code;
  dashboard::Decision decision = dashboard::Decision::Unknown;
  friend bool operator==(const OverlayFallback&, const OverlayFallback&) = default;
};

struct OverlayNode {
  dashboard::Decision decision = dashboard::Decision::Unknown;
  std::string summary;
  std::vector<OverlayReason> reasons;
  std::vector<std::string> changed_components;
  std::vector<ComponentView> components;
  std::optional<std::string> relation;
  std::optional<LastBuilt> last_built;
  std::optional<std::string> opaque;
  std::string model_href;
  std::optional<std::string> why_href;
  friend bool operator==(const OverlayNode&, const OverlayNode&) = default;
};

struct LineageOverlay {
  std::uint32_t schema_version = 1;
  dashboard::StoreState state = dashboard::StoreState::NoStore;
  std::optional<std::uint64_t> based_on;
  std::optional<nuv_core::state::Timestamp> planned_at;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  std::map<dashboard::Decision, std::uint64_t> counts;       // in the enum's order
  std::map<std::string, OverlayNode, std::less<>> nodes;     // in byte order of the ids

  // Appends the document as compact JSON, every key written (absent values as null).
  void write(std::string& out) const;
};

// The recorded components and the entry's changed ones, sorted by name without duplicates,
// changed ones first; empty without recorded names.
[[nodiscard]] std::vector<ComponentView> components(const nuv_core::state::PlanEntry& entry,
                                                    const std::vector<std::string>* recorded);

}  // namespace nuv_web::lineage

namespace nuv_web::dashboard {

// What a node's entry says about the next run.
struct OverlayEntry {
  std::string summary;
  std::vector<lineage::OverlayReason> reasons;
  Decision decision = Decision::Unknown;
  std::vector<std::string> changed_components;
  friend bool operator==(const OverlayEntry&, const OverlayEntry&) = default;
};

[[nodiscard]] OverlayEntry overlay_entry(const nuv_core::state::PlanEntry* entry, const lineage::OverlayFallback* fallback,
                                         std::span<const RunRecord> runs);
// The reason with its label, every listed run's full id cut to 8 characters, first letter upper-cased.
[[nodiscard]] lineage::OverlayReason overlay_reason(const nuv_core::state::Reason& reason, std::span<const RunRecord> runs);
// The relation note of a reused entry; none for an entry that builds.
[[nodiscard]] std::optional<std::string> overlay_not_checked(const nuv_core::state::PlanEntry& entry);
[[nodiscard]] lineage::OverlayFallback overlay_plan_unavailable(std::string message);

}  // namespace nuv_web::dashboard
