/*
 * Indexes a plan, a run, its earlier runs and a snapshot up front, so that explaining a failure
 * can look nodes up by name or number. The constructor fills every table but the buildable names,
 * which are collected on first use. Tables refer to nodes by plan position, by run position or by
 * rank, the place of a name among the run's distinct names in byte order; these numbers are not
 * interchangeable. A node listed twice is represented by its first position. Results point into
 * the inputs, which must outlive the lookups and stay unchanged.
 */
#include <nuv_state/failure/lookups.hpp>

#include <nuv_core/failure/code.hpp>

#include <algorithm>
#include <iterator>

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
      // emplace leaves an existing entry alone, so a repeated node gets the position of its first
      // listing: a plan of orders, items, orders gives first positions 0, 1, 0.
      auto [found, inserted] = entries_.emplace(plan->entries[position].node, position);
      first_positions_.push_back(found->second);
    }
    // The readers of every entry, counted first and then placed, so each list lands in one flat
    // array; an id without an entry of its own (a source) keeps its readers in a table aside.
    std::vector<std::uint32_t> parents;  // per edge: the first plan position of the parent
    std::vector<std::uint32_t> edge_readers;
    for (std::uint32_t position = 0; position < count; ++position) {
      const std::uint32_t reader = first_positions_[position];
      for (const std::string& parent : plan->entries[position].depends_on) {
        auto found = entries_.find(parent);
        if (found == entries_.end()) {
          std::vector<std::uint32_t>& readers = other_readers_[parent];
          // This drops only repeats that follow each other; the sort and unique pass further down
          // removes the rest.
          if (readers.empty() || readers.back() != reader) readers.push_back(reader);
          continue;
        }
        parents.push_back(found->second);
        edge_readers.push_back(reader);
      }
    }
    // Counts go one place to the right, so that running sums turn them into start offsets. With
    // three entries and edges to parents 0, 0 and 2, the counts 0, 2, 0, 1 become 0, 2, 2, 3:
    // entry 0 owns places 0 and 1, entry 1 none, entry 2 place 2.
    std::vector<std::uint32_t> starts(count + 1, 0);
    for (std::uint32_t parent : parents) ++starts[parent + 1];
    for (std::size_t position = 1; position <= count; ++position) starts[position] += starts[position - 1];
    std::vector<std::uint32_t> placed(parents.size());
    // The write cursors are a copy, because starts is read again below to find the rows.
    std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t edge = 0; edge < parents.size(); ++edge) placed[next[parents[edge]]++] = edge_readers[edge];
    // A node listed twice in the plan reads through its first entry; keep each reader once.
    reader_starts_.assign(count + 1, 0);
    reader_list_.reserve(placed.size());
    for (std::size_t position = 0; position < count; ++position) {
      const auto row = placed.begin() + starts[position];
      const auto row_end = placed.begin() + starts[position + 1];
      // Edges were collected in plan order, so a row is out of order only when a repeated entry
      // was mapped back to its first position. unique_copy drops only neighbouring repeats and so
      // needs the row sorted.
      if (!std::is_sorted(row, row_end)) std::sort(row, row_end);
      std::unique_copy(row, row_end, std::back_inserter(reader_list_));
      // The offsets are taken from the compacted list, since each dropped repeat moves the later
      // rows forward.
      reader_starts_[position + 1] = static_cast<std::uint32_t>(reader_list_.size());
    }
    for (auto& [id, readers] : other_readers_) {
      std::sort(readers.begin(), readers.end());
      readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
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
        // Run positions only rise here, so comparing with the last one is enough to drop a blocker
        // that one node names twice.
        if (blocked.empty() || blocked.back() != position) blocked.push_back(position);
      }
      // Keeps the skipped nodes that name no blocker. Those without a plan entry are left out,
      // because a walk over the plan could not reach them.
      if (!node.stats.blocked_by.empty() || node.stats.status != NodeRunStatus::Skipped) continue;
      auto entry = entries_.find(node.node);
      if (entry == entries_.end()) continue;
      skips.emplace_back(entry->second, position);
    }
  }
  // Per run position, the first run position of the same name.
  std::vector<std::uint32_t> first_run_positions;
  if (run != nullptr) {
    // The names in byte order, each with its run position, in one array of views.
    std::vector<std::pair<std::string_view, std::uint32_t>> by_name;
    by_name.reserve(run->nodes.size());
    for (std::uint32_t position = 0; position < run->nodes.size(); ++position) {
      by_name.emplace_back(run->nodes[position].node, position);
    }
    // Pairs with equal names are ordered by run position, so the first of each group is the
    // earliest listing, the same one run_nodes_ keeps.
    std::sort(by_name.begin(), by_name.end());
    name_ranks_.assign(by_name.size(), 0);
    first_run_positions.assign(by_name.size(), 0);
    // The leading 0 is added even for a run without nodes, so the size less one below is the
    // number of distinct names and can't wrap around.
    rank_starts_.push_back(0);
    std::uint32_t first = 0;
    for (std::size_t at = 0; at < by_name.size(); ++at) {
      if (at == 0 || by_name[at].first != by_name[at - 1].first) {
        // Distinct names are stored end to end with their boundaries: "ab" and "c" become "abc"
        // with starts 0, 2, 3.
        rank_text_ += by_name[at].first;
        rank_starts_.push_back(static_cast<std::uint32_t>(rank_text_.size()));
        first = by_name[at].second;
      }
      // The starts hold one more item than there are names so far, so the current rank is the size
      // less two: after the first name the starts are 0 and its length, and the rank is 0.
      name_ranks_[by_name[at].second] = static_cast<std::uint32_t>(rank_starts_.size() - 2);
      first_run_positions[by_name[at].second] = first;
    }
    recorded_.assign(rank_starts_.size() - 1, nullptr);
    if (snapshot != nullptr) {
      // The snapshot's nodes and the run's names are both in byte order: one walk over the two.
      auto state = snapshot->nodes.begin();
      for (std::uint32_t rank = 0; rank < recorded_.size() && state != snapshot->nodes.end(); ++rank) {
        const std::string_view name = name_at_rank(rank);
        while (state != snapshot->nodes.end() && std::string_view(state->first) < name) ++state;
        // state isn't advanced on a match; the next name is greater, so the loop above moves past
        // it.
        if (state != snapshot->nodes.end() && state->first == name) recorded_[rank] = &state->second;
      }
    }
  }
  // Sorting by plan position first groups the skips as the offsets below expect, in the same
  // layout as the reader lists. Without a plan there are no skips and the offsets are a single 0.
  std::sort(skips.begin(), skips.end());
  skip_starts_.assign(first_positions_.size() + 1, 0);
  for (const auto& [plan_position, run_position] : skips) ++skip_starts_[plan_position + 1];
  for (std::size_t position = 1; position < skip_starts_.size(); ++position) skip_starts_[position] += skip_starts_[position - 1];
  skip_run_positions_.reserve(skips.size());
  for (const auto& [plan_position, run_position] : skips) skip_run_positions_.push_back(run_position);
  if (run != nullptr) {
    // Every earlier node is found through this run's index, with no table of its own.
    const std::size_t width = run->nodes.size();
    // One row per earlier run and one column per position in this run, with -1 for a node that run
    // didn't list. With 10 nodes in this run, earlier run 2 and position 3 share slot 23.
    earlier_positions_.assign(earlier_runs.size() * width, -1);
    for (std::size_t run_at = 0; run_at < earlier_runs.size(); ++run_at) {
      const std::vector<NodeSummary>& nodes = earlier_runs[run_at].nodes;
      for (std::uint32_t position = 0; position < nodes.size(); ++position) {
        // Runs of one project mostly list their nodes in the same order: try the same place first.
        std::uint32_t here = position;
        if (position >= width || nodes[position].node != run->nodes[position].node) {
          auto found = run_nodes_.find(nodes[position].node);
          if (found == run_nodes_.end()) continue;
          here = found->second;
        } else {
          // Uses the first listing of a repeated name, because earlier_node reads the slot of the
          // position run_nodes_ holds.
          here = first_run_positions[position];
        }
        std::int32_t& slot = earlier_positions_[run_at * width + here];
        // The first listing in the earlier run wins.
        if (slot < 0) slot = static_cast<std::int32_t>(position);
      }
    }
  }
}

// Compares addresses and the span's length, not contents, so it is quick enough to ask for each
// failure but can't notice an input changed in place.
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
  // An id with an entry in the plan reads the flat list, and a parent without one, such as a
  // source, the table aside. An id nobody reads gives an empty span.
  if (auto entry = entries_.find(id); entry != entries_.end()) return readers_at(entry->second);
  auto found = other_readers_.find(id);
  if (found == other_readers_.end()) return {};
  return found->second;
}

std::span<const std::uint32_t> RunLookups::readers_at(std::uint32_t position) const {
  // The offsets have one item more than the plan has entries, so position + 1 is valid for the
  // last entry too. The position must come from this plan.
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

// Tells two kinds of absence apart: an empty optional means this run can't answer for the node,
// while a null pointer inside means the node is in the run but no state was recorded for it.
std::optional<const nuv_core::state::NodeState*> RunLookups::recorded_in_run(std::string_view node) const {
  if (run_ == nullptr) return std::nullopt;
  auto found = run_nodes_.find(node);
  if (found == run_nodes_.end()) return std::nullopt;
  return recorded_[name_ranks_[found->second]];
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
      // A negative slot is a definite no, so the earlier run isn't searched again.
      const std::int32_t position = earlier_positions_[run * run_->nodes.size() + found->second];
      return position < 0 ? nullptr : &earlier.nodes[static_cast<std::size_t>(position)];
    }
  }
  // Only nodes this run doesn't list, or lookups without a run, need the earlier run's own search.
  return earlier.get(node);
}

const std::vector<std::string_view>& RunLookups::buildable_names() const {
  // call_once lets several threads ask on one const object while a single one fills the list.
  // Without an index the list stays empty.
  std::call_once(buildable_once_, [this] {
    if (index_ == nullptr) return;
    for (const auto& [id, node] : index_->nodes) {
      if (node.builds_relation && nuv_core::failure::is_code(node.name)) buildable_names_.push_back(node.name);
    }
    // The sort brings equal names from different ids together for unique, and callers get the list
    // in byte order.
    std::sort(buildable_names_.begin(), buildable_names_.end());
    buildable_names_.erase(std::unique(buildable_names_.begin(), buildable_names_.end()), buildable_names_.end());
  });
  return buildable_names_;
}

}  // namespace nuv_state::failure
