#include <nuv_state/failure/lookups.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>

namespace nuv_state::failure {

using nuv_sdk::contracts::run_events::NodeRunStatus;
using nuv_sdk::contracts::run_events::NodeSummary;
using nuv_sdk::contracts::run_events::RunSummary;

RunLookups::RunLookups(const nuv_core::state::ExecutionPlan* plan, const RunSummary* run,
                       std::span<const RunSummary> earlier_runs,
                       const nuv_sdk::contracts::error_catalogue::ProjectIndex* index)
    : plan_(plan), run_(run), earlier_runs_(earlier_runs), index_(index) {
  if (plan != nullptr) {
    const std::size_t count = plan->entries.size();
    entries_.reserve(count);
    first_positions_.reserve(count);
    for (std::uint32_t position = 0; position < count; ++position) {
      auto [found, inserted] = entries_.emplace(plan->entries[position].node, position);
      first_positions_.push_back(found->second);
      for (const std::string& parent : plan->entries[position].depends_on) {
        std::vector<std::uint32_t>& readers = readers_[parent];
        if (readers.empty() || readers.back() != position) readers.push_back(position);
      }
    }
    skipped_in_plan_.assign(count, 0);
  }
  if (run != nullptr) {
    run_nodes_.reserve(run->nodes.size());
    for (std::uint32_t position = 0; position < run->nodes.size(); ++position) {
      const NodeSummary& node = run->nodes[position];
      run_nodes_.emplace(node.node, position);
      for (const std::string& blocker : node.stats.blocked_by) {
        std::vector<std::uint32_t>& blocked = blocked_by_[blocker];
        if (blocked.empty() || blocked.back() != position) blocked.push_back(position);
      }
      if (!node.stats.blocked_by.empty() || node.stats.status != NodeRunStatus::Skipped) continue;
      auto entry = entries_.find(node.node);
      if (entry == entries_.end()) continue;
      unexplained_skips_.push_back({position, entry->second});
      skipped_in_plan_[entry->second] = 1;
    }
  }
  earlier_nodes_.resize(earlier_runs.size());
  for (std::size_t run_at = 0; run_at < earlier_runs.size(); ++run_at) {
    const std::vector<NodeSummary>& nodes = earlier_runs[run_at].nodes;
    earlier_nodes_[run_at].reserve(nodes.size());
    for (std::uint32_t position = 0; position < nodes.size(); ++position) {
      earlier_nodes_[run_at].emplace(nodes[position].node, position);
    }
  }
  if (index != nullptr) {
    for (const auto& [id, node] : index->nodes) {
      if (node.builds_relation && nuv_core::failure::is_code(node.name)) buildable_names_.push_back(node.name);
    }
    std::sort(buildable_names_.begin(), buildable_names_.end());
    buildable_names_.erase(std::unique(buildable_names_.begin(), buildable_names_.end()), buildable_names_.end());
  }
}

bool RunLookups::made_for(const nuv_core::state::ExecutionPlan* plan, const RunSummary* run,
                          std::span<const RunSummary> earlier_runs,
                          const nuv_sdk::contracts::error_catalogue::ProjectIndex* index) const {
  return plan == plan_ && run == run_ && earlier_runs.data() == earlier_runs_.data() &&
         earlier_runs.size() == earlier_runs_.size() && index == index_;
}

const nuv_core::state::PlanEntry* RunLookups::entry(std::string_view node) const {
  auto found = entries_.find(node);
  return found == entries_.end() ? nullptr : &plan_->entries[found->second];
}

std::span<const std::uint32_t> RunLookups::readers_of(std::string_view id) const {
  auto found = readers_.find(id);
  if (found == readers_.end()) return {};
  return found->second;
}

const NodeSummary* RunLookups::run_node(std::string_view node) const {
  auto found = run_nodes_.find(node);
  return found == run_nodes_.end() ? nullptr : &run_->nodes[found->second];
}

std::span<const std::uint32_t> RunLookups::blocked_by(std::string_view subject) const {
  auto found = blocked_by_.find(subject);
  if (found == blocked_by_.end()) return {};
  return found->second;
}

const NodeSummary* RunLookups::earlier_node(std::size_t run, std::string_view node) const {
  auto found = earlier_nodes_[run].find(node);
  return found == earlier_nodes_[run].end() ? nullptr : &earlier_runs_[run].nodes[found->second];
}

}  // namespace nuv_state::failure
