/*
 * Writes a diagram as one JSON object through a streaming writer. Erd::to_json makes the writer,
 * the Erd overload opens the outer object and hands entities and relationships to their own
 * overloads, and an entity goes on to its columns and keys. Each overload closes what it opens, so
 * it can stand as an array element or as the value after a key. Optional members are written even
 * when absent, as null, so the set of JSON keys doesn't depend on the data.
 */
#include <nuv_erd/erd.hpp>

#include <nuv_core/json/writer.hpp>

namespace nuv_erd {
namespace {

using nuv_core::json::Writer;

// An empty text is written as an empty string and only a missing one as null, so a reader can tell
// the two apart.
void optional_text(Writer& out, std::string_view name, const std::optional<std::string>& text) {
  out.key(name);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

void write_json(Writer& out, const Key& key) {
  out.begin_object();
  out.key("columns").string_array(key.columns);
  out.key("basis").string(to_string(key.basis));
  out.key("evidence").string_array(key.evidence);
  out.end_object();
}

void write_json(Writer& out, const Column& column) {
  out.begin_object();
  out.key("name").string(column.name);
  optional_text(out, "data_type", column.data_type);
  optional_text(out, "description", column.description);
  out.key("primary_key").boolean(column.primary_key);
  out.key("foreign_key").boolean(column.foreign_key);
  out.key("not_null").boolean(column.not_null);
  out.end_object();
}

void write_json(Writer& out, const Entity& entity) {
  out.begin_object();
  out.key("id").string(entity.id);
  out.key("name").string(entity.name);
  out.key("kind").string(to_string(entity.kind));
  optional_text(out, "description", entity.description);
  optional_text(out, "relation", entity.relation);
  out.key("columns").begin_array();
  for (const Column& column : entity.columns) write_json(out, column);
  out.end_array();
  // The key goes out before the test because both branches supply its value: a whole key object,
  // or null for an entity without a primary key.
  out.key("primary_key");
  if (entity.primary_key) {
    write_json(out, *entity.primary_key);
  } else {
    out.null();
  }
  out.key("unique_keys").begin_array();
  for (const Key& key : entity.unique_keys) write_json(out, key);
  out.end_array();
  out.end_object();
}

void write_json(Writer& out, const Relationship& relationship) {
  out.begin_object();
  out.key("from").string(relationship.from);
  out.key("from_columns").string_array(relationship.from_columns);
  out.key("to").string(relationship.to);
  out.key("to_columns").string_array(relationship.to_columns);
  out.key("cardinality").string(to_string(relationship.cardinality));
  out.key("optional").boolean(relationship.optional);
  out.key("basis").string(to_string(relationship.basis));
  out.key("evidence").string_array(relationship.evidence);
  out.end_object();
}

void write_json(Writer& out, const Erd& erd) {
  out.begin_object();
  out.key("schema_version").unsigned_integer(erd.schema_version);
  out.key("entities").begin_array();
  // Array order is the order of the vectors; nothing is sorted on the way out.
  for (const Entity& entity : erd.entities) write_json(out, entity);
  out.end_array();
  out.key("relationships").begin_array();
  for (const Relationship& relationship : erd.relationships) write_json(out, relationship);
  out.end_array();
  out.key("diagnostics").string_array(erd.diagnostics);
  out.end_object();
}

std::string Erd::to_json() const {
  Writer out(true, nuv_core::json::Escape::Output);
  write_json(out, *this);
  return out.take();
}

}  // namespace nuv_erd
