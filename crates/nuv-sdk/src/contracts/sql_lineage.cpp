/*
 * Builds the lineage values of a SQL query and writes them as JSON. JoinKey::make brings a join
 * condition into one normal form, so that equal conditions compare equal in the set a QueryLineage
 * holds. A QueryLineage can start from opaque_result and take further sets through the chained
 * with_ methods. The write_json overloads nest from the query down to its columns, and sets are
 * written in their sorted order, so equal lineages give equal text.
 */
#include <nuv_sdk/contracts/sql_lineage.hpp>

#include <algorithm>

namespace nuv_sdk::contracts::sql_lineage {

namespace {

using nuv_core::json::Writer;

void write_inputs(Writer& out, const std::set<ColumnInput>& inputs) {
  out.begin_array();
  // Each input becomes a two-element array, the column first and then its kind.
  for (const auto& [column, kind] : inputs) {
    out.begin_array();
    nuv_core::lineage::write_json(out, column);
    nuv_core::lineage::write_json(out, kind);
    out.end_array();
  }
  out.end_array();
}

void write_relations(Writer& out, const std::set<RelationName>& relations) {
  out.begin_array();
  for (const RelationName& relation : relations) nuv_core::lineage::write_json(out, relation);
  out.end_array();
}

void write_columns(Writer& out, const std::vector<ColumnRef>& columns) {
  out.begin_array();
  for (const ColumnRef& column : columns) nuv_core::lineage::write_json(out, column);
  out.end_array();
}

}  // namespace

std::string_view to_string(Confidence confidence) {
  switch (confidence) {
    case Confidence::Unknown: return "unknown";
    case Confidence::Observed: return "observed";
    case Confidence::Inferred: return "inferred";
    case Confidence::Exact: return "exact";
  }
  return "unknown";
}

// Normalises a join condition's column pairs, or returns nothing when they don't link exactly two
// different relations. If a sorts before b, `a.x = b.x AND b.x = a.x` turns into the pair (a.x,
// b.x) twice and ends as one pair.
std::optional<JoinKey> JoinKey::make(std::vector<std::pair<ColumnRef, ColumnRef>> pairs) {
  if (pairs.empty()) return std::nullopt;
  // Each pair is turned so that the relation that sorts first is on the left; the pairs of one
  // condition may be written either way round (a.x = b.x AND b.y = a.y).
  for (auto& [left, right] : pairs) {
    // A relation joined to itself has no side that sorts first, so it gives no key.
    if (left.relation == right.relation) return std::nullopt;
    if (left.relation > right.relation) std::swap(left, right);
  }
  const RelationName& first = pairs.front().first.relation;
  const RelationName& second = pairs.front().second.relation;
  // After the turning, every pair must have the same two relations; a condition that also reaches
  // a third gives no key.
  for (const auto& [left, right] : pairs) {
    if (left.relation != first || right.relation != second) return std::nullopt;
  }
  // Sorting makes the key independent of the order the pairs were written in, and puts duplicates
  // side by side, which std::unique needs to remove them.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  JoinKey key;
  key.left.reserve(pairs.size());
  key.right.reserve(pairs.size());
  // Both lists are filled in step, so left[i] is the column compared with right[i].
  for (auto& [left, right] : pairs) {
    key.left.push_back(std::move(left));
    key.right.push_back(std::move(right));
  }
  return key;
}

// The result for a query whose columns couldn't be traced: it keeps the relations read and the
// reason, with no outputs.
QueryLineage QueryLineage::opaque_result(std::set<RelationName> relations_read, std::string message) {
  QueryLineage lineage;
  lineage.relations_read = std::move(relations_read);
  lineage.confidence = Confidence::Unknown;
  lineage.opaque = true;
  lineage.diagnostics.push_back(std::move(message));
  return lineage;
}

// Like the other with_ methods, replaces the whole set rather than adding to it, and moves the
// object through, so calls chain on a temporary.
QueryLineage QueryLineage::with_join_keys(std::set<JoinKey> keys) && {
  join_keys = std::move(keys);
  return std::move(*this);
}

QueryLineage QueryLineage::with_wildcards(std::set<RelationName> relations) && {
  wildcard_relations = std::move(relations);
  return std::move(*this);
}

QueryLineage QueryLineage::with_unresolved(std::set<ColumnRef> columns) && {
  unresolved = std::move(columns);
  return std::move(*this);
}

void write_json(Writer& out, const OutputColumn& column) {
  out.begin_object();
  out.key("name").string(column.name);
  out.key("inputs");
  write_inputs(out, column.inputs);
  out.key("expression_digest").string(column.expression_digest);
  out.key("confidence").string(to_string(column.confidence));
  out.end_object();
}

void write_json(Writer& out, const JoinKey& key) {
  out.begin_object();
  out.key("left");
  write_columns(out, key.left);
  out.key("right");
  write_columns(out, key.right);
  out.end_object();
}

void write_json(Writer& out, const QueryLineage& lineage) {
  out.begin_object();
  out.key("outputs").begin_array();
  for (const OutputColumn& column : lineage.outputs) write_json(out, column);
  out.end_array();
  out.key("row_inputs");
  write_inputs(out, lineage.row_inputs);
  out.key("relations_read");
  write_relations(out, lineage.relations_read);
  out.key("wildcard_relations");
  write_relations(out, lineage.wildcard_relations);
  out.key("row_digest").string(lineage.row_digest);
  out.key("confidence").string(to_string(lineage.confidence));
  out.key("opaque").boolean(lineage.opaque);
  out.key("diagnostics").begin_array();
  for (const std::string& diagnostic : lineage.diagnostics) out.string(diagnostic);
  out.end_array();
  // Join keys and unresolved columns are written only when there are some, so a reader must take a
  // missing key as an empty list; the keys above are always present.
  if (!lineage.join_keys.empty()) {
    out.key("join_keys").begin_array();
    for (const JoinKey& key : lineage.join_keys) write_json(out, key);
    out.end_array();
  }
  if (!lineage.unresolved.empty()) {
    out.key("unresolved");
    out.begin_array();
    for (const ColumnRef& column : lineage.unresolved) nuv_core::lineage::write_json(out, column);
    out.end_array();
  }
  out.end_object();
}

// Wraps the plain column names. Nothing means the relation's columns are unknown, which differs
// from a known relation with an empty list.
std::optional<RelationColumns> SchemaLookup::relation_columns(const RelationName& relation) const {
  std::optional<std::vector<std::string>> names = columns(relation);
  if (!names) return std::nullopt;
  return RelationColumns{std::move(*names), std::nullopt};
}

}  // namespace nuv_sdk::contracts::sql_lineage
