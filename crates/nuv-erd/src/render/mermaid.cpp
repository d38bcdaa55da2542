// The diagram as a Mermaid erDiagram: one block of typed columns per entity with its key marks,
// then one line per relationship whose markers give cardinality and optionality and whose
// connector is dotted for a guess from naming.
#include <nuv_erd/erd.hpp>

#include "render/text.hpp"

namespace nuv_erd {
namespace {

void append_column(std::string& out, const Entity& entity, const Column& column) {
  out += "        ";
  // A warehouse that gives no type (or an empty one) draws as "unknown", not as a bare "_".
  out += column.data_type && !column.data_type->empty() ? render::attribute_word(*column.data_type) : "unknown";
  out += ' ';
  out += render::attribute_word(column.name);
  if (column.primary_key && column.foreign_key) {
    out += " PK, FK";
  } else if (column.primary_key) {
    out += " PK";
  } else if (column.foreign_key) {
    out += " FK";
  }
  if (column.primary_key && entity.primary_key && entity.primary_key->basis != Basis::Declared) {
    out += " \"";
    out += to_string(entity.primary_key->basis);
    out += " key\"";
  }
  out += '\n';
}

// The marker at the `to` end.
std::string_view one_side(const Relationship& relationship) {
  if (relationship.cardinality == Cardinality::Unknown) return "o{";
  return relationship.optional ? "o|" : "||";
}

std::string label(const Relationship& relationship) {
  std::string text = render::joined(relationship.from_columns);
  if (relationship.basis == Basis::Inferred || relationship.basis == Basis::Joined) {
    text += " (";
    text += to_string(relationship.basis);
    text += ')';
  }
  return render::mermaid_label(text);
}

}  // namespace

std::string Erd::to_mermaid() const {
  const auto ids = render::identifiers(*this, render::Dialect::Mermaid);
  std::string out = "erDiagram\n";
  for (const Entity& entity : entities) {
    out += "    ";
    out += ids.at(entity.id);
    out += " {\n";
    for (const Column& column : entity.columns) append_column(out, entity, column);
    out += "    }\n";
  }
  for (const Relationship& relationship : relationships) {
    const std::optional<render::Ends> ends = render::ends_of(ids, relationship);
    if (!ends) continue;
    out += "    ";
    out += ends->from;
    out += ' ';
    out += relationship.cardinality == Cardinality::OneToOne ? "|o" : "}o";
    out += relationship.basis == Basis::Inferred ? ".." : "--";
    out += one_side(relationship);
    out += ' ';
    out += ends->to;
    out += " : \"";
    out += label(relationship);
    out += "\"\n";
  }
  return out;
}

}  // namespace nuv_erd
