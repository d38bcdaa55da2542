/*
 * Writes an impact as JSON through a streaming writer, from the whole down to single reasons. The
 * writer of the impact calls the one for each node, which calls the one for each reason, and a
 * visit there picks the fields by the type the reason holds. Keys and values go out in call order,
 * so every begin needs its end and every key its value.
 */
#include <nuv_lineage/graph/impact.hpp>

#include <type_traits>

namespace nuv_lineage::graph {
namespace {

using nuv_core::json::Writer;

void write_fields(Writer& out, const ColumnReason& reason) {
  out.key("upstream");
  nuv_core::lineage::write_json(out, reason.upstream);
  out.key("change").string(diff::to_string(reason.change));
  out.key("output");
  // The key is written either way, so a reader finds `output` as null rather than missing.
  if (reason.output) {
    out.string(*reason.output);
  } else {
    out.null();
  }
  out.key("edge");
  nuv_core::lineage::write_json(out, reason.edge);
}

// Serves every reason but `ColumnReason`, whose plain overload wins over a template. A reason with
// more than `upstream` to show needs its own overload, or its other fields are silently left out.
template <typename Reason>
void write_fields(Writer& out, const Reason& reason) {
  out.key("upstream");
  nuv_core::lineage::write_json(out, reason.upstream);
}

}  // namespace

std::string_view reason_name(const ImpactReason& reason) {
  return std::visit(
      [](const auto& kind) -> std::string_view {
        using Kind = std::decay_t<decltype(kind)>;
        // Each alternative of the variant needs a line here, as the lambda has no return after the
        // last one.
        if constexpr (std::is_same_v<Kind, ColumnReason>) return "column";
        if constexpr (std::is_same_v<Kind, RowsReason>) return "rows";
        if constexpr (std::is_same_v<Kind, WildcardReason>) return "wildcard";
        if constexpr (std::is_same_v<Kind, NameCaptureReason>) return "name_capture";
        if constexpr (std::is_same_v<Kind, OpaqueReason>) return "opaque";
      },
      reason);
}

void write_json(Writer& out, const ImpactReason& reason) {
  out.begin_object();
  out.key("reason").string(reason_name(reason));
  std::visit([&out](const auto& kind) { write_fields(out, kind); }, reason);
  out.end_object();
}

void write_json(Writer& out, const NodeImpact& node) {
  out.begin_object();
  out.key("reasons").begin_array();
  for (const ImpactReason& reason : node.reasons) write_json(out, reason);
  out.end_array();
  out.key("changed_columns");
  out.string_array(node.changed_columns);
  out.key("rows_changed").boolean(node.rows_changed);
  out.end_object();
}

void write_json(Writer& out, const Pruned& pruned) {
  out.begin_object();
  out.key("node").string(pruned.node);
  out.key("upstream");
  nuv_core::lineage::write_json(out, pruned.upstream);
  out.key("unused_changed_columns");
  out.string_array(pruned.unused_changed_columns);
  out.end_object();
}

void write_json(Writer& out, const Impact& impact) {
  out.begin_object();
  out.key("nodes").begin_object();
  // Nodes are keyed by name in an object, while `pruned` is an array whose entries carry the node
  // as a field.
  for (const auto& [node, node_impact] : impact.nodes) {
    out.key(node);
    write_json(out, node_impact);
  }
  out.end_object();
  out.key("pruned").begin_array();
  for (const Pruned& pruned : impact.pruned) write_json(out, pruned);
  out.end_array();
  out.end_object();
}

}  // namespace nuv_lineage::graph
