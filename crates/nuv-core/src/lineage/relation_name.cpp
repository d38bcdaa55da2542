/*
 * Builds relation names from checked parts and writes them, and columns within them, as dotted
 * text or as JSON. RelationName::make refuses an empty list or an empty part, and the writers take
 * the parts in order.
 */
#include <nuv_core/lineage/relation_name.hpp>

#include <algorithm>

namespace nuv_core::lineage {

std::string to_string(const RelationNameError& error) {
  switch (error.kind) {
    case RelationNameErrorKind::NoParts:
      return "a relation name needs at least one part";
    case RelationNameErrorKind::EmptyPart:
      return "relation name parts must not be empty";
  }
  return "a relation name needs at least one part";
}

std::expected<RelationName, RelationNameError> RelationName::make(std::vector<std::string> parts) {
  if (parts.empty()) return std::unexpected(RelationNameError{RelationNameErrorKind::NoParts});
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& part) { return part.empty(); })) {
    return std::unexpected(RelationNameError{RelationNameErrorKind::EmptyPart});
  }
  return RelationName(std::move(parts));
}

// An empty `out` marks the first part, which works because make lets no empty part through. Dots
// inside a part are not escaped, so "a.b", "c" and "a", "b.c" both give "a.b.c"; the JSON array
// keeps them apart.
std::string to_string(const RelationName& name) {
  std::string out;
  for (const std::string& part : name.parts()) {
    if (!out.empty()) out.push_back('.');
    out += part;
  }
  return out;
}

std::string to_string(const ColumnRef& column) {
  return to_string(column.relation) + "." + column.column;
}

void write_json(json::Writer& out, const RelationName& name) {
  out.begin_array();
  for (const std::string& part : name.parts()) out.string(part);
  out.end_array();
}

void write_json(json::Writer& out, const ColumnRef& column) {
  out.begin_object();
  out.key("relation");
  write_json(out, column.relation);
  out.key("column").string(column.column);
  out.end_object();
}

}  // namespace nuv_core::lineage
