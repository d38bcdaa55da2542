/*
 * Works out which sources each node reads and answers queries from the result. The constructor
 * gives nodes and sources their positions, sizes one bit row per node, then resolves the nodes
 * depth first, merging each finished dependency's row into the node that depends on it. The
 * indexes and row width must be ready before the first resolve, and the queries only read what the
 * constructor has filled.
 */
#include "explain/source_reach.hpp"

#include <algorithm>

namespace nuv_state::explain {
namespace {

constexpr std::uint8_t k_not_yet = 0;
// Set while a node is on the stack, which is how a cycle is noticed.
constexpr std::uint8_t k_resolving = 1;
constexpr std::uint8_t k_done = 2;

}  // namespace

SourceReach::SourceReach(const Project& project) {
  node_index_.reserve(project.nodes.size());
  for (std::uint32_t at = 0; at < project.nodes.size(); ++at) {
    // The first node with an id wins. A later one with the same id keeps its row, so positions
    // still match the project's list, but that row is not resolved and stays zero.
    if (node_index_.emplace(project.nodes[at].id, at).second) sorted_nodes_.push_back(project.nodes[at].id);
  }
  std::sort(sorted_nodes_.begin(), sorted_nodes_.end());
  source_index_.reserve(project.sources.size());
  for (const Source& source : project.sources) {
    if (source_index_.emplace(source.id, static_cast<std::uint32_t>(source_ids_.size())).second) {
      source_ids_.push_back(source.id);
    }
  }
  // Rounds up to whole words: 64 sources take 1 word, 65 take 2, and none take 0.
  words_ = (source_ids_.size() + 63) / 64;
  bits_.assign(project.nodes.size() * words_, 0);
  progress_.assign(project.nodes.size(), k_not_yet);
  // Within a cycle, what a row gathers depends on which node is resolved first. Sorted order keeps
  // that choice from following the order of the project's list.
  for (std::string_view id : sorted_nodes_) resolve(node_index_.at(id), project);
  // The walk records an unknown id each time it meets one, so repeats are dropped here;
  // std::unique needs them side by side, hence the sort first.
  std::sort(other_ids_.begin(), other_ids_.end());
  other_ids_.erase(std::unique(other_ids_.begin(), other_ids_.end()), other_ids_.end());
}

void SourceReach::resolve(std::uint32_t start, const Project& project) {
  if (progress_[start] != k_not_yet) return;
  // Each frame is a node being resolved and the position of its next dependency; a finished
  // frame's row is folded into the frame below it.
  struct Frame {
    std::uint32_t node;
    std::size_t next;
  };
  std::vector<Frame> stack{{start, 0}};
  progress_[start] = k_resolving;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const std::vector<std::string>& depends_on = project.nodes[top.node].depends_on;
    if (top.next < depends_on.size()) {
      const std::string_view dependency = depends_on[top.next++];
      // Sources are looked up before nodes, so an id that is both counts as a source.
      if (auto source = source_index_.find(dependency); source != source_index_.end()) {
        // Position 70, for example, sets bit 6 of word 1.
        row(top.node)[source->second / 64] |= std::uint64_t{1} << (source->second % 64);
        continue;
      }
      auto node = node_index_.find(dependency);
      if (node == node_index_.end()) {
        other_ids_.push_back(dependency);
        continue;
      }
      // A finished row is merged at once, an untouched node gets a frame of its own, and one still
      // being resolved closes a cycle and is skipped, which keeps the walk finite.
      if (progress_[node->second] == k_done) {
        std::uint64_t* into = row(top.node);
        const std::uint64_t* from = row(node->second);
        for (std::size_t word = 0; word < words_; ++word) into[word] |= from[word];
      } else if (progress_[node->second] == k_not_yet) {
        progress_[node->second] = k_resolving;
        stack.push_back({node->second, 0});  // `top` is not used after this point
      }
      continue;
    }
    // Copied out because pop_back destroys the frame that top refers to.
    const std::uint32_t finished = top.node;
    progress_[finished] = k_done;
    stack.pop_back();
    // The frame below is the one that pushed this node as its dependency, so it inherits the
    // node's sources.
    if (!stack.empty()) {
      std::uint64_t* into = row(stack.back().node);
      const std::uint64_t* from = row(finished);
      for (std::size_t word = 0; word < words_; ++word) into[word] |= from[word];
    }
  }
}

std::optional<std::uint32_t> SourceReach::node_position(std::string_view node) const {
  auto at = node_index_.find(node);
  if (at == node_index_.end()) return std::nullopt;
  return at->second;
}

// The position isn't checked, so it must be one that node_position returned. An unknown source
// returns before any row is read, which also covers a project without sources, whose rows have no
// words.
bool SourceReach::reads(std::uint32_t node, std::string_view source) const {
  auto bit = source_index_.find(source);
  if (bit == source_index_.end()) return false;
  return (row(node)[bit->second / 64] >> (bit->second % 64) & 1) != 0;
}

std::vector<std::string_view> SourceReach::sources_of(std::string_view node) const {
  std::vector<std::string_view> sources;
  auto at = node_index_.find(node);
  if (at == node_index_.end()) return sources;
  const std::uint64_t* bits = row(at->second);
  for (std::size_t position = 0; position < source_ids_.size(); ++position) {
    if ((bits[position / 64] >> (position % 64) & 1) != 0) sources.push_back(source_ids_[position]);
  }
  // Bits follow the order of the project's sources, so the ids still need sorting.
  std::sort(sources.begin(), sources.end());
  return sources;
}

}  // namespace nuv_state::explain
