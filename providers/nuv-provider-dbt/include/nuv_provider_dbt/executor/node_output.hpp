#pragma once
// What dbt said of each failing node while its output was captured, kept so that a failure can
// be shown with dbt's own words after the run. dbt names the node of a log line in its
// `node_info`; a node's lines are kept from its first error on, each made display-safe and
// redacted line by line (quoted literals, SQL and settings' values removed), within bounds that
// hold whatever dbt prints.

#include <nuv_provider_dbt/events/dbt_line.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::executor {

inline constexpr std::size_t k_node_output_lines = 20;    // lines kept of one node
inline constexpr std::size_t k_node_output_nodes = 1000;  // nodes whose lines are kept
inline constexpr std::size_t k_node_output_width = 300;   // characters kept of one line

// One node's kept lines, and how many more there were.
struct NodeLines {
  std::vector<std::string> lines;
  std::size_t dropped = 0;
  friend bool operator==(const NodeLines&, const NodeLines&) = default;
};

class NodeOutput {
 public:
  // Keeps the line's text when it names a node that has had an error-level line, this one
  // included: each line of the text (dbt's messages span several), redacted and cut to
  // `k_node_output_width`, blank ones left out. Past `k_node_output_lines` a node's lines are
  // only counted; nodes past the first `k_node_output_nodes` to fail are not kept.
  void add(const events::DbtLine& line);
  void clear() { nodes_.clear(); }
  // The node's lines, or none when it said nothing kept.
  [[nodiscard]] const NodeLines* find(std::string_view node) const;
  // Every node's lines, by unique id.
  [[nodiscard]] const std::map<std::string, NodeLines, std::less<>>& nodes() const { return nodes_; }

 private:
  std::map<std::string, NodeLines, std::less<>> nodes_;
};

}  // namespace nuv_provider_dbt::executor
