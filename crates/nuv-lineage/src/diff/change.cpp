/*
 * Writes one change as a JSON object whose "change" member, "column" or "rows", tells a reader
 * which other members follow.
 */
#include <nuv_lineage/diff/change.hpp>

namespace nuv_lineage::diff {

std::string_view to_string(ColumnChangeKind kind) {
  switch (kind) {
    case ColumnChangeKind::Added: return "added";
    case ColumnChangeKind::Removed: return "removed";
    case ColumnChangeKind::Modified: return "modified";
  }
  // Reached only by a value outside the enumerators.
  return "modified";
}

void write_json(nuv_core::json::Writer& out, const Change& change) {
  out.begin_object();
  if (const auto* column = std::get_if<ColumnChange>(&change)) {
    out.key("change").string("column");
    out.key("column");
    nuv_core::lineage::write_json(out, column->column);
    out.key("kind").string(to_string(column->kind));
  } else {
    out.key("change").string("rows");
    out.key("relation");
    // std::get throws if the change holds neither type, so a further alternative needs its own
    // branch.
    nuv_core::lineage::write_json(out, std::get<RowsChange>(change).relation);
  }
  out.end_object();
}

}  // namespace nuv_lineage::diff
