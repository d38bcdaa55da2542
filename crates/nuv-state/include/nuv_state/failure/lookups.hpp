#pragma once
// The indexes one run's failure explanations share. A run can have thousands of failures over a
// plan of tens of thousands of entries, so the plan's entries by node, the readers of each entry,
// the run's node summaries by name (with whether the recorded state holds each), the earlier runs'
// nodes and the project's buildable names are indexed once per run and borrowed by the
// `FailureInput` of every failure of that run.

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_state::failure {

class RunLookups {
 public:
  RunLookups() = default;
  RunLookups(const RunLookups&) = delete;
  RunLookups& operator=(const RunLookups&) = delete;
  // Indexes what is given (each may be absent). Everything given must outlive the lookups and
  // stay unchanged: they keep views into it.
  RunLookups(const nuv_core::state::ExecutionPlan* plan, const nuv_sdk::contracts::run_events::RunSummary* run,
             std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs,
             const nuv_sdk::contracts::error_catalogue::ProjectIndex* index,
             const nuv_core::state::StateSnapshot* snapshot);

  // Whether these lookups were made over exactly these inputs.
  [[nodiscard]] bool made_for(const nuv_core::state::ExecutionPlan* plan,
                              const nuv_sdk::contracts::run_events::RunSummary* run,
                              std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs,
                              const nuv_sdk::contracts::error_catalogue::ProjectIndex* index,
                              const nuv_core::state::StateSnapshot* snapshot) const;

  // The plan's first entry for the node, or none.
  [[nodiscard]] const nuv_core::state::PlanEntry* entry(std::string_view node) const;
  // The first plan positions of the entries whose `depends_on` names the id, each once; the second
  // form for the node of a first plan position.
  [[nodiscard]] std::span<const std::uint32_t> readers_of(std::string_view id) const;
  [[nodiscard]] std::span<const std::uint32_t> readers_at(std::uint32_t position) const;
  [[nodiscard]] std::size_t entry_count() const { return first_positions_.size(); }

  // The run's first summary of the node, or none.
  [[nodiscard]] const nuv_sdk::contracts::run_events::NodeSummary* run_node(std::string_view node) const;
  // The place of the run node's name among the run's names in byte order (equal names, equal places).
  [[nodiscard]] std::uint32_t name_rank(std::uint32_t run_position) const { return name_ranks_[run_position]; }
  // How many distinct names the run has.
  [[nodiscard]] std::size_t rank_count() const { return recorded_.size(); }
  // The name at that place.
  [[nodiscard]] std::string_view name_at_rank(std::uint32_t rank) const {
    return std::string_view(rank_text_).substr(rank_starts_[rank], rank_starts_[rank + 1] - rank_starts_[rank]);
  }
  // Whether the snapshot holds a state for the name at that place.
  [[nodiscard]] bool is_recorded_at_rank(std::uint32_t rank) const { return recorded_[rank] != nullptr; }
  // For a node of this run, the snapshot's state of it (none when the snapshot has none); nothing
  // at all for a name the run doesn't have.
  [[nodiscard]] std::optional<const nuv_core::state::NodeState*> recorded_in_run(std::string_view node) const;
  // Positions in the run's nodes of those whose `blocked_by` names the subject, ascending.
  [[nodiscard]] std::span<const std::uint32_t> blocked_by(std::string_view subject) const;
  // How many skipped run nodes name no blocker and have a plan entry.
  [[nodiscard]] std::size_t unexplained_skip_count() const { return skip_run_positions_.size(); }
  // The run positions of those skipped nodes whose first plan position is this one, ascending.
  [[nodiscard]] std::span<const std::uint32_t> unexplained_skips_at(std::uint32_t position) const;

  // The first summary of the node in the earlier run at that position (newest first), or none.
  // Found through this run's node of that name; a node this run doesn't have is searched for.
  [[nodiscard]] const nuv_sdk::contracts::run_events::NodeSummary* earlier_node(std::size_t run,
                                                                               std::string_view node) const;

  // The code-like names of the index entries the project builds, ascending without repeats; made
  // on first use, since only a missing reference asks for them.
  [[nodiscard]] const std::vector<std::string_view>& buildable_names() const;

 private:
  using Positions = std::unordered_map<std::string_view, std::uint32_t>;

  const nuv_core::state::ExecutionPlan* plan_ = nullptr;
  const nuv_sdk::contracts::run_events::RunSummary* run_ = nullptr;
  std::span<const nuv_sdk::contracts::run_events::RunSummary> earlier_runs_;
  const nuv_sdk::contracts::error_catalogue::ProjectIndex* index_ = nullptr;
  const nuv_core::state::StateSnapshot* snapshot_ = nullptr;

  Positions entries_;  // node id -> first plan position
  std::vector<std::uint32_t> first_positions_;  // per plan position: that of its node's first entry
  // The readers of ids without a plan entry (sources): id -> first plan positions.
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> other_readers_;
  // The readers of each first plan position p, flat: reader_list_[reader_starts_[p]] up to
  // reader_starts_[p + 1], so a walk downstream touches two arrays and no hash table.
  std::vector<std::uint32_t> reader_starts_;
  std::vector<std::uint32_t> reader_list_;
  std::vector<std::uint32_t> name_ranks_;  // per run position
  // The run's names in byte order, each once, one after the other: the name of rank r is
  // rank_text_[rank_starts_[r]] up to rank_starts_[r + 1]. An impact list of thousands of names is
  // then copied from one text instead of from as many node summaries.
  std::string rank_text_;
  std::vector<std::uint32_t> rank_starts_;
  std::vector<const nuv_core::state::NodeState*> recorded_;  // per name rank
  Positions run_nodes_;                                                          // node id -> first run position
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> blocked_by_;  // blocker -> run positions
  // The unexplained skips grouped by first plan position: those of position p are
  // skip_run_positions_[skip_starts_[p]] up to skip_starts_[p + 1].
  std::vector<std::uint32_t> skip_starts_;
  std::vector<std::uint32_t> skip_run_positions_;
  // Per earlier run r and run position p, at r * (run size) + p: the first position in run r of
  // that node, or -1.
  std::vector<std::int32_t> earlier_positions_;
  mutable std::once_flag buildable_once_;
  mutable std::vector<std::string_view> buildable_names_;
};

}  // namespace nuv_state::failure
