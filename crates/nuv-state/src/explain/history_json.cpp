/*
 * Writes a node's history events and the explanation of a planned build as JSON. An event is one
 * flat object: its name comes first, then std::visit picks the overload that adds the fields of
 * its type, with the changes of a build written by the same code as in a state diff. An
 * explanation is a tree, written depth first by paired open and close helpers that leave the
 * causes array open while the nested causes go in.
 */
#include <nuv_state/explain/history.hpp>

#include <cstddef>
#include <type_traits>

namespace nuv_state::explain {
namespace {

using nuv_core::json::Writer;

void write_snapshot(Writer& out, nuv_core::state::SnapshotId snapshot) {
  out.key("snapshot").unsigned_integer(snapshot.value);
}

void write_fields(Writer& out, const BuiltEvent& event) {
  write_snapshot(out, event.snapshot);
  out.key("run_id").string(event.run_id);
  out.key("built_at");
  nuv_core::state::write_json(out, event.built_at);
  out.key("first").boolean(event.first);
  out.key("changes").begin_array();
  for (const Change& change : event.changes) write_json(out, change);
  out.end_array();
  // Left out when absent rather than written as null, so a reader has to test for the key.
  if (event.checks_failed_in) out.key("checks_failed_in").string(*event.checks_failed_in);
}

void write_fields(Writer& out, const TestedEvent& event) {
  write_snapshot(out, event.snapshot);
  out.key("run_id").string(event.run_id);
  out.key("at");
  nuv_core::state::write_json(out, event.at);
}

// A dropped event carries just the snapshot in which the node was gone; it has no run or time to
// write.
void write_fields(Writer& out, const DroppedEvent& event) { write_snapshot(out, event.snapshot); }

void write_fields(Writer& out, const TestsFailedEvent& event) {
  write_snapshot(out, event.snapshot);
  out.key("run_id").string(event.run_id);
  out.key("at");
  nuv_core::state::write_json(out, event.at);
}

// Opens one explanation object up to its `causes` array, which stays open for the causes.
void open_explanation(Writer& out, const Explanation& explanation) {
  out.begin_object();
  out.key("entry");
  nuv_core::state::write_json(out, explanation.entry);
  out.key("causes").begin_array();
}

// Closes the array left open by open_explanation, so it must follow all the causes. The repeated
// flag is written only when true; explain gives such an entry no causes, and the flag tells it
// apart from one that has none to show.
void close_explanation(Writer& out, const Explanation& explanation) {
  out.end_array();
  if (explanation.repeated) out.key("repeated").boolean(true);
  out.end_object();
}

}  // namespace

// A new event type needs a branch here and a write_fields overload, since write_json uses both for
// the same event.
std::string_view event_name(const NodeEvent& event) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, BuiltEvent>) return "built";
        if constexpr (std::is_same_v<Kind, TestedEvent>) return "tested";
        if constexpr (std::is_same_v<Kind, DroppedEvent>) return "dropped";
        if constexpr (std::is_same_v<Kind, TestsFailedEvent>) return "tests_failed";
      },
      event);
}

void write_json(Writer& out, const NodeEvent& event) {
  out.begin_object();
  out.key("event").string(event_name(event));
  std::visit([&out](const auto& kind) { write_fields(out, kind); }, event);
  out.end_object();
}

// For an explanation A with causes B and C the order is open A, open B, close B, open C, close C,
// close A. Causes keep the order of their vector.
void write_json(Writer& out, const Explanation& explanation) {
  // A chain of causes can be as long as the project's longest dependency path, so the tree is
  // walked with an explicit stack: each frame is an open explanation and its next cause.
  struct Frame {
    // Points into the caller's tree, which isn't changed during the walk, so growing the stack
    // leaves these pointers valid.
    const Explanation* node;
    std::size_t next_cause;
  };
  std::vector<Frame> open;
  open_explanation(out, explanation);
  open.push_back({&explanation, 0});
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next_cause < top.node->causes.size()) {
      const Explanation& cause = top.node->causes[top.next_cause];
      // Advanced before the push, which may move the frames; otherwise the walk would come back to
      // the same cause without end.
      ++top.next_cause;
      open_explanation(out, cause);
      open.push_back({&cause, 0});  // `top` is not used after this point
      continue;
    }
    close_explanation(out, *top.node);
    open.pop_back();
  }
}

}  // namespace nuv_state::explain
