// The diagram as a Graphviz digraph: each entity one node whose HTML-like label is a table of its
// columns with their types and key notes; each relationship an edge labelled with its columns,
// basis and, when not known, that its cardinality is unknown.
#include <nuv_erd/erd.hpp>

#include "render/text.hpp"

namespace nuv_erd {
namespace {

void append_cell(std::string& out, const Entity& entity, const Column& column) {
  out += "<tr><td align=\"left\">";
  if (column.primary_key) out += "<u>";
  out += render::html_escaped(column.name);
  if (column.primary_key) out += "</u>";
  std::vector<std::string> notes;
  // An empty type (a warehouse that doesn't say) would leave an empty <font>, which Graphviz refuses.
  if (column.data_type && !column.data_type->empty()) notes.push_back(render::html_escaped(*column.data_type));
  if (column.primary_key) {
    notes.emplace_back(entity.primary_key && entity.primary_key->basis == Basis::Inferred ? "PK?" : "PK");
  }
  if (column.foreign_key) notes.emplace_back("FK");
  if (!notes.empty()) {
    out += " <font color=\"#666666\">";
    for (std::size_t position = 0; position < notes.size(); ++position) {
      if (position > 0) out += ' ';
      out += notes[position];
    }
    out += "</font>";
  }
  out += "</td></tr>";
}

void append_table(std::string& out, const Entity& entity) {
  out += "<table border=\"0\" cellborder=\"1\" cellspacing=\"0\"><tr><td bgcolor=\"#e8eef7\"><b>";
  out += render::html_escaped(entity.name);
  out += "</b></td></tr>";
  for (const Column& column : entity.columns) append_cell(out, entity, column);
  out += "</table>";
}

std::string edge_label(const Relationship& relationship) {
  std::string text = render::joined(relationship.from_columns);
  text += " \u2192 ";
  text += render::joined(relationship.to_columns);
  text += " (";
  text += to_string(relationship.basis);
  if (relationship.cardinality == Cardinality::Unknown) text += ", cardinality unknown";
  text += ')';
  return render::quoted_label(text);
}

}  // namespace

std::string Erd::to_dot() const {
  const auto ids = render::identifiers(*this, render::Dialect::Dot);
  std::string out =
      "digraph erd {\n"
      "  graph [rankdir=LR];\n"
      "  node [shape=plain, fontname=\"Helvetica\"];\n"
      "  edge [fontname=\"Helvetica\", fontsize=10, arrowhead=crow, arrowtail=tee, dir=both];\n";
  for (const Entity& entity : entities) {
    out += "  ";
    out += ids.at(entity.id);
    out += " [label=<";
    append_table(out, entity);
    out += ">];\n";
  }
  for (const Relationship& relationship : relationships) {
    const std::optional<render::Ends> ends = render::ends_of(ids, relationship);
    if (!ends) continue;
    out += "  ";
    out += ends->from;
    out += " -> ";
    out += ends->to;
    out += " [label=\"";
    out += edge_label(relationship);
    out += "\", arrowhead=tee, arrowtail=";
    out += relationship.cardinality == Cardinality::OneToOne ? "tee" : "crow";
    if (relationship.basis == Basis::Inferred) out += ", style=dashed";
    out += "];\n";
  }
  out += "}\n";
  return out;
}

}  // namespace nuv_erd
