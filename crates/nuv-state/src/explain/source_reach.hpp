#pragma once
// Which sources each project node reads, directly or through its upstream nodes: the memoised,
// cycle-safe walk behind `sources_read`, kept as one bit row per node so that a large project
// with many sources neither copies id sets from node to node nor recurses along long chains.

#include <nuv_state/project.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nuv_state::explain {

class SourceReach {
 public:
  // Resolves every node of the project in ascending byte order of its id. The project must
  // outlive the reach: it keeps views of the project's ids.
  explicit SourceReach(const Project& project);

  // The position in the project's node list of the first node with that id, or none.
  [[nodiscard]] std::optional<std::uint32_t> node_position(std::string_view node) const;
  // Whether the node at that position reads the source; false for a source the project doesn't have.
  [[nodiscard]] bool reads(std::uint32_t node, std::string_view source) const;
  // The source ids the node reads, ascending; empty for an id that isn't a node.
  [[nodiscard]] std::vector<std::string_view> sources_of(std::string_view node) const;
  // The node ids in ascending byte order, without repeats.
  [[nodiscard]] const std::vector<std::string_view>& node_ids() const { return sorted_nodes_; }
  // Ids met among the dependencies that are neither a node nor a source, ascending.
  [[nodiscard]] const std::vector<std::string_view>& other_ids() const { return other_ids_; }

 private:
  void resolve(std::uint32_t start, const Project& project);
  [[nodiscard]] std::uint64_t* row(std::uint32_t node) { return bits_.data() + static_cast<std::size_t>(node) * words_; }
  [[nodiscard]] const std::uint64_t* row(std::uint32_t node) const {
    return bits_.data() + static_cast<std::size_t>(node) * words_;
  }

  std::unordered_map<std::string_view, std::uint32_t> node_index_;    // id -> first node of that id
  std::unordered_map<std::string_view, std::uint32_t> source_index_;  // id -> bit position
  std::vector<std::string_view> source_ids_;                          // by bit position
  std::vector<std::string_view> sorted_nodes_;
  std::vector<std::string_view> other_ids_;
  std::vector<std::uint8_t> progress_;  // per node: 0 not yet, 1 being resolved, 2 done
  std::size_t words_ = 0;               // 64-bit words per row
  std::vector<std::uint64_t> bits_;     // one row of words_ per node
};

}  // namespace nuv_state::explain
