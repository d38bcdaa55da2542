#pragma once
// The stored JSON document of a state snapshot. Writing is compact, keys in record order and maps
// in ascending key order. Reading is strict where it matters (required keys, a record key given
// twice, exactness words, timestamps) and lenient elsewhere: unknown keys are skipped at every
// level, a map key given twice keeps its last value, null stands for an absent optional value.
// Whether a document's schema version may be read at all is the state store's decision.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace nuv_core::state {

// The compact document of a snapshot.
[[nodiscard]] std::string to_json(const StateSnapshot& snapshot);

// Reads one whole document (only white space may surround it). The error is the JSON reader's,
// with its position; a missing key is named, nesting is bounded like every JSON read.
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot(std::string_view text);
// The same for a large text the caller drops afterwards: its pages are given back as the records
// grow (see `json::Cursor::give_back_passed_text`), so `text` holds garbage afterwards.
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot_consuming(std::string& text);

// One node of a document as `read_snapshot_nodes` hands it over. Its texts are valid during that
// call only. Each map's entries are in ascending key order, a key given twice with its last value,
// as `read_snapshot` keeps them.
struct NodeView {
  using Pair = std::pair<std::string_view, std::string_view>;
  struct Version {
    std::string_view value;
    Exactness exactness = Exactness::None;
    std::string_view source;
  };
  using Input = std::pair<std::string_view, std::optional<Version>>;
  struct Tested {
    std::string_view run_id;
    Timestamp at;
    std::optional<std::string_view> checks;
  };

  std::string_view id;
  std::string_view digest;
  std::span<const Pair> components;
  std::span<const Pair> cosmetic;
  Timestamp built_at;
  std::string_view run_id;
  std::span<const Input> inputs;
  std::span<const Pair> parents;  // parent id, the run id of its build
  std::optional<Tested> tested;
  std::optional<std::string_view> checks_failed_in;

  // The node as `read_snapshot` gives it.
  [[nodiscard]] NodeState state() const;
};

using OnNode = std::function<void(const NodeView&)>;

// Reads one whole document as `read_snapshot` does, with the same acceptance and the same errors,
// but hands each node to `on_node` as soon as it is read, in the document's order, and keeps none:
// the snapshot returned has no nodes. A node id given twice is handed over twice, the later one
// standing for the node as `read_snapshot` keeps it. On a failure some nodes may have been handed
// over already.
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot_nodes(std::string_view text,
                                                                                 const OnNode& on_node);
// The same for a large text the caller drops afterwards (see `read_snapshot_consuming`).
[[nodiscard]] std::expected<StateSnapshot, json::ParseError> read_snapshot_nodes_consuming(std::string& text,
                                                                                           const OnNode& on_node);

}  // namespace nuv_core::state
