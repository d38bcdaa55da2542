/*
 * Writes a state diff as nested JSON: the diff object lists added and removed nodes and holds an
 * object for each changed node, which in turn holds its array of changes. A change is tagged with
 * its kind, and std::visit then picks the write_fields overload that adds that kind's own fields
 * to the same object. The shared Writer is filled strictly in order, so each key is followed at
 * once by its value and what is begun is ended in the same function.
 */
#include <nuv_state/explain/diff.hpp>

#include <type_traits>

namespace nuv_state::explain {
namespace {

using nuv_core::json::Writer;

// Absent text becomes an explicit null because the caller has already written the key, which needs
// a value. Text that is present but empty is still written as a string, so the two stay distinct.
void write_optional(Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

void write_fields(Writer& out, const CodeChange& change) {
  out.key("changed");
  out.string_array(change.changed);
  out.key("added");
  out.string_array(change.added);
  out.key("removed");
  out.string_array(change.removed);
}

void write_fields(Writer& out, const CodeUnknownChange& change) { out.key("why").string(change.why); }

void write_fields(Writer& out, const DataChange& change) {
  out.key("source").string(change.source);
  out.key("before");
  write_optional(out, change.before);
  out.key("after");
  write_optional(out, change.after);
}

void write_fields(Writer& out, const TargetChange& change) {
  out.key("before");
  write_optional(out, change.before);
  out.key("after");
  write_optional(out, change.after);
}

void write_fields(Writer& out, const UpstreamChange& change) {
  out.key("parent").string(change.parent);
  out.key("before");
  write_optional(out, change.before);
  out.key("after");
  write_optional(out, change.after);
}

}  // namespace

// Matches the exact type at compile time, so a new kind of change needs a branch here as well as a
// write_fields overload. The views point at string literals and outlive the change.
std::string_view kind_name(const Change& change) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, CodeChange>) return "code";
        if constexpr (std::is_same_v<Kind, CodeUnknownChange>) return "code_unknown";
        if constexpr (std::is_same_v<Kind, DataChange>) return "data";
        if constexpr (std::is_same_v<Kind, TargetChange>) return "target";
        if constexpr (std::is_same_v<Kind, UpstreamChange>) return "upstream";
      },
      change);
}

void write_json(Writer& out, const Change& change) {
  out.begin_object();
  out.key("kind").string(kind_name(change));
  // The fields land beside "kind" in the object already open, so an overload must neither open an
  // object of its own nor reuse that key.
  std::visit([&out](const auto& kind) { write_fields(out, kind); }, change);
  out.end_object();
}

void write_json(Writer& out, const NodeDiff& diff) {
  out.begin_object();
  out.key("node").string(diff.node);
  out.key("rebuilt").boolean(diff.rebuilt);
  out.key("changes").begin_array();
  for (const Change& change : diff.changes) write_json(out, change);
  out.end_array();
  out.end_object();
}

void write_json(Writer& out, const StateDiff& diff) {
  out.begin_object();
  out.key("added");
  out.string_array(diff.added);
  out.key("removed");
  out.string_array(diff.removed);
  // Here "changed" holds node objects, while the key of the same name in a code change holds plain
  // strings.
  out.key("changed").begin_array();
  for (const NodeDiff& node : diff.changed) write_json(out, node);
  out.end_array();
  out.end_object();
}

}  // namespace nuv_state::explain
