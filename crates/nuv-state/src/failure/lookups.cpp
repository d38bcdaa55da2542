#include <nuv_state/failure/lookups.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>

namespace nuv_state::failure {

using nuv_sdk::contracts::run_events::NodeRunStatus;
using nuv_sdk::contracts::run_events::NodeSummary;
using nuv_sdk::contracts::run_events::RunSummary;

RunLookups::RunLookups(const nuv_core::state::ExecutionPlan* plan, const RunSummary* run,
                       std::span<const RunSummary> earlier_runs,
                       const nuv_sdk::contracts::error_catalogue::ProjectIndex* index,
                       const nuv_core::state::StateSnapshot* snapshot)
    : plan_(plan), run_(run), earlier_runs_(earlier_runs), index_(index), snapshot_(snapshot) {
  if (plan != nullptr) {
    const std::size_t count = plan->entries.size();
    entries_.reserve(count);
    first_positions_.reserve(count);
    for (std::uint32_t position = 0; position < count; ++position) {
      auto [found, inserted] = entries_.emplace(plan->entries[position].node, position);
      first_positions_.push_back(found->second);
      for (const std::string& parent : plan->entries[position].depends_on) {
        std::vector<std::uint32_t>& readers = readers_[parent];
        if (readers.empty() || readers.back() != found->second) readers.push_back(found->second);
      }
    }
    for (auto& [id, readers] : readers_) {
      // A node listed twice in the plan reads through its first entry; keep each reader once.
      std::sort(readers.begin(), readers.end());
      readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
    }
    reader_starts_.assign(count + 1, 0);
    for (std::uint32_t position = 0; position < count; ++position) {
      reader_starts_[position + 1] = reader_starts_[position];
      if (first_positions_[position] != position) continue;
      auto readers = readers_.find(plan->entries[position].node);
      if (readers == readers_.end()) continue;
      reader_list_.insert(reader_list_.end(), readers->second.begin(), readers->second.end());
      reader_starts_[position + 1] = static_cast<std::uint32_t>(reader_list_.size());
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> skips;  // first plan position, run position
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
      skips.emplace_back(entry->second, position);
    }
  }
  if (run != nullptr) {
    recorded_.assign(run->nodes.size(), 0);
    if (snapshot != nullptr) {
      // One walk over the snapshot instead of a tree search per node.
      for (const auto& [id, state] : snapshot->nodes) {
        auto found = run_nodes_.find(id);
        if (found != run_nodes_.end()) recorded_[found->second] = 1;
      }
      // A name the run lists twice: its later summaries are recorded as its first is.
      for (std::uint32_t position = 0; position < run->nodes.size(); ++position) {
        recorded_[position] = recorded_[run_nodes_.at(run->nodes[position].node)];
      }
    }
  }
  if (run != nullptr) {
    std::vector<std::uint32_t> by_name(run->nodes.size());
    for (std::uint32_t position = 0; position < by_name.size(); ++position) by_name[position] = position;
    std::stable_sort(by_name.begin(), by_name.end(), [&](std::uint32_t left, std::uint32_t right) {
      return run->nodes[left].node < run->nodes[right].node;
    });
    name_ranks_.assign(by_name.size(), 0);
    for (std::size_t at = 0; at < by_name.size(); ++at) {
      if (at == 0 || run->nodes[by_name[at]].node != run->nodes[by_name[at - 1]].node) rank_positions_.push_back(by_name[at]);
      name_ranks_[by_name[at]] = static_cast<std::uint32_t>(rank_positions_.size() - 1);
    }
  }
  std::sort(skips.begin(), skips.end());
  skip_starts_.assign(first_positions_.size() + 1, 0);
  for (const auto& [plan_position, run_position] : skips) ++skip_starts_[plan_position + 1];
  for (std::size_t position = 1; position < skip_starts_.size(); ++position) skip_starts_[position] += skip_starts_[position - 1];
  skip_run_positions_.reserve(skips.size());
  for (const auto& [plan_position, run_position] : skips) skip_run_positions_.push_back(run_position);
  if (run != nullptr) {
    // Every earlier node is found through this run's index, with no table of its own.
    const std::size_t width = run->nodes.size();
    earlier_positions_.assign(earlier_runs.size() * width, -1);
    for (std::size_t run_at = 0; run_at < earlier_runs.size(); ++run_at) {
      const std::vector<NodeSummary>& nodes = earlier_runs[run_at].nodes;
      for (std::uint32_t position = 0; position < nodes.size(); ++position) {
        auto found = run_nodes_.find(nodes[position].node);
        if (found == run_nodes_.end()) continue;
        std::int32_t& slot = earlier_positions_[run_at * width + found->second];
        if (slot < 0) slot = static_cast<std::int32_t>(position);
      }
    }
  }
}

bool RunLookups::made_for(const nuv_core::state::ExecutionPlan* plan, const RunSummary* run,
                          std::span<const RunSummary> earlier_runs,
                          const nuv_sdk::contracts::error_catalogue::ProjectIndex* index,
                          const nuv_core::state::StateSnapshot* snapshot) const {
  return plan == plan_ && run == run_ && earlier_runs.data() == earlier_runs_.data() &&
         earlier_runs.size() == earlier_runs_.size() && index == index_ && snapshot == snapshot_;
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

std::span<const std::uint32_t> RunLookups::readers_at(std::uint32_t position) const {
  return std::span<const std::uint32_t>(reader_list_).subspan(reader_starts_[position],
                                                              reader_starts_[position + 1] - reader_starts_[position]);
}

std::span<const std::uint32_t> RunLookups::unexplained_skips_at(std::uint32_t position) const {
  return std::span<const std::uint32_t>(skip_run_positions_).subspan(skip_starts_[position],
                                                                     skip_starts_[position + 1] - skip_starts_[position]);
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
  const RunSummary& earlier = earlier_runs_[run];
  if (run_ != nullptr) {
    auto found = run_nodes_.find(node);
    if (found != run_nodes_.end()) {
      const std::int32_t position = earlier_positions_[run * run_->nodes.size() + found->second];
      return position < 0 ? nullptr : &earlier.nodes[static_cast<std::size_t>(position)];
    }
  }
  return earlier.get(node);
}

const std::vector<std::string_view>& RunLookups::buildable_names() const {
  std::call_once(buildable_once_, [this] {
    if (index_ == nullptr) return;
    for (const auto& [id, node] : index_->nodes) {
      if (node.builds_relation && nuv_core::failure::is_code(node.name)) buildable_names_.push_back(node.name);
    }
    std::sort(buildable_names_.begin(), buildable_names_.end());
    buildable_names_.erase(std::unique(buildable_names_.begin(), buildable_names_.end()), buildable_names_.end());
  });
  return buildable_names_;
}

}  // namespace nuv_state::failure
