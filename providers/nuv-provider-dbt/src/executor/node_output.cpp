/*
 * Keeps a limited number of displayable output lines per dbt node, for nodes that have logged an
 * error, and counts the lines beyond the limit.
 */
#include <nuv_provider_dbt/executor/node_output.hpp>

#include <nuv_core/redact/line.hpp>

namespace nuv_provider_dbt::executor {

void NodeOutput::add(const events::DbtLine& line) {
  if (!line.node || line.node->empty()) return;
  auto kept = nodes_.find(*line.node);
  if (kept == nodes_.end()) {
    // An error opens a node's entry; after that its lines are kept at any level, even when no new
    // node fits.
    if (line.level < events::LogLevel::Error || nodes_.size() >= k_node_output_nodes) return;
    kept = nodes_.emplace(*line.node, NodeLines{}).first;
  }
  NodeLines& node = kept->second;
  std::string_view text = line.text;
  while (true) {
    const std::size_t feed = text.find('\n');
    const std::string_view piece = text.substr(0, feed);
    if (node.lines.size() < k_node_output_lines) {
      if (std::optional<std::string> shown = nuv_core::redact::value_line(piece, k_node_output_width)) {
        node.lines.push_back(std::move(*shown));
      }
    } else if (piece.find_first_not_of(" \t\r") != std::string_view::npos) {
      // Blank pieces aren't counted, so the number reflects text the reader misses.
      ++node.dropped;
    }
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
}

const NodeLines* NodeOutput::find(std::string_view node) const {
  const auto kept = nodes_.find(node);
  return kept == nodes_.end() ? nullptr : &kept->second;
}

}  // namespace nuv_provider_dbt::executor
