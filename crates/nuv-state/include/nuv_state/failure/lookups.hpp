#pragma once
// The indexes one run's failure explanations share. A run can have thousands of failures over a
// plan of tens of thousands of entries, so the plan's entries by node, the readers of each node,
// the run's node summaries by name and the project's buildable names are indexed once per run and
// borrowed by the `FailureInput` of every failure of that run.

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/state/plan.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_state::failure {

class RunLookups {
 public:
  RunLookups() = default;
  // Indexes what is given (each may be absent). Everything given must outlive the lookups and
  // stay unchanged: they keep views into it.
  RunLookups(const nuv_core::state::ExecutionPlan* plan, const nuv_sdk::contracts::run_events::RunSummary* run,
             std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs,
             const nuv_sdk::contracts::error_catalogue::ProjectIndex* index);

  // Whether these lookups were made over exactly these inputs.
  [[nodiscard]] bool made_for(const nuv_core::state::ExecutionPlan* plan,
                              const nuv_sdk::contracts::run_events::RunSummary* run,
                              std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs,
                              const nuv_sdk::contracts::error_catalogue::ProjectIndex* index) const;

  // The plan's first entry for the node, or none.
  [[nodiscard]] const nuv_core::state::PlanEntry* entry(std::string_view node) const;
  // The plan position of the first entry for that entry's node: one position per node id.
  [[nodiscard]] std::uint32_t first_position(std::uint32_t position) const { return first_positions_[position]; }
  // Plan positions of the entries whose `depends_on` names the id, each once, ascending.
  [[nodiscard]] std::span<const std::uint32_t> readers_of(std::string_view id) const;
  [[nodiscard]] std::size_t entry_count() const { return first_positions_.size(); }

  // The run's first summary of the node, or none.
  [[nodiscard]] const nuv_sdk::contracts::run_events::NodeSummary* run_node(std::string_view node) const;
  // Positions in the run's nodes of those whose `blocked_by` names the subject, ascending.
  [[nodiscard]] std::span<const std::uint32_t> blocked_by(std::string_view subject) const;
  // The skipped run nodes that name no blocker and have a plan entry: their run positions, and
  // the first plan position of each, in run order.
  struct UnexplainedSkip {
    std::uint32_t run_position = 0;
    std::uint32_t plan_position = 0;
  };
  [[nodiscard]] std::span<const UnexplainedSkip> unexplained_skips() const { return unexplained_skips_; }
  // Whether the plan position (a first position) is one of those skipped nodes.
  [[nodiscard]] bool is_unexplained_skip(std::uint32_t position) const { return skipped_in_plan_[position] != 0; }

  // The first summary of the node in the earlier run at that position (newest first), or none.
  [[nodiscard]] const nuv_sdk::contracts::run_events::NodeSummary* earlier_node(std::size_t run,
                                                                               std::string_view node) const;

  // The code-like names of the index entries the project builds, ascending without repeats.
  [[nodiscard]] const std::vector<std::string_view>& buildable_names() const { return buildable_names_; }

 private:
  using Positions = std::unordered_map<std::string_view, std::uint32_t>;

  const nuv_core::state::ExecutionPlan* plan_ = nullptr;
  const nuv_sdk::contracts::run_events::RunSummary* run_ = nullptr;
  std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs_;
  const nuv_sdk::contracts::error_catalogue::ProjectIndex* index_ = nullptr;

  Positions entries_;  // node id -> first plan position
  std::vector<std::uint32_t> first_positions_;
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> readers_;  // id -> plan positions
  Positions run_nodes_;                                                          // node id -> first run position
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> blocked_by_;  // blocker -> run positions
  std::vector<UnexplainedSkip> unexplained_skips_;
  std::vector<std::uint8_t> skipped_in_plan_;  // per plan position
  std::vector<Positions> earlier_nodes_;       // per earlier run: node id -> first position
  std::vector<std::string_view> buildable_names_;
};

}  // namespace nuv_state::failure
