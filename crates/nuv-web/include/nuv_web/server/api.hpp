#pragma once
// The node search, node and impact routes of the web API: their query records and the two
// lookups that resolve what a client names.

#include <nuv_lineage/exports/graph_document.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_web::server {

class AppState;
class Router;

struct SearchQuery {
  std::string q;
  std::uint64_t limit = 20;
  // The record from the raw query string, or the reader's error text.
  [[nodiscard]] static std::expected<SearchQuery, std::string> read(std::optional<std::string_view> query);
};

struct NodeQuery {
  std::string id;
  [[nodiscard]] static std::expected<NodeQuery, std::string> read(std::optional<std::string_view> query);
};

struct ImpactQuery {
  std::string node;
  std::optional<std::string> column;
  std::optional<std::string> kind;
  [[nodiscard]] static std::expected<ImpactQuery, std::string> read(std::optional<std::string_view> query);
};

struct ApiError {
  unsigned status = 400;
  std::string message;
};

// The node whose id is the text, else the one node with that name: 404 "no node `{text}`", or
// 400 "`{text}` is ambiguous: {ids}; use the id" when several share the name.
[[nodiscard]] std::expected<const nuv_lineage::exports::GraphNode*, ApiError> find_node(
    const nuv_lineage::exports::GraphDocument& document, std::string_view text);

// The column as given when the node has it, else the one known column equal to it ignoring
// ASCII case, spelled as the node has it; otherwise the message to answer with 400: "`{column}`
// is ambiguous: {names}; use the id" when several match ignoring case, "no column `{column}`"
// when none does, and why it can't be checked when the node's columns are unknown.
[[nodiscard]] std::expected<std::string, std::string> known_column(std::span<const std::string> known,
                                                                   std::string_view column);

struct Response;
class Snapshot;

// The routes' answers from one snapshot and the raw query string: the hits (at most 200), the
// node with its query lineage, and the impact of one change; 400 in plain text for a query the
// record refuses, the JSON error form for what can't be looked up.
[[nodiscard]] Response search_answer(const Snapshot& snapshot, std::optional<std::string_view> query);
[[nodiscard]] Response node_answer(const Snapshot& snapshot, std::optional<std::string_view> query);
[[nodiscard]] Response impact_answer(const Snapshot& snapshot, std::optional<std::string_view> query);

// Registers /api/search, /api/node and /api/impact.
void add_lineage_api(Router& router, const std::shared_ptr<AppState>& state);

}  // namespace nuv_web::server
