// /api/search, /api/node and /api/impact: light answers made on the request's worker from the
// one snapshot the request copied.

#include <nuv_web/server/api.hpp>
#include <nuv_web/server/router.hpp>
#include <nuv_web/server/server.hpp>

#include <nuv_web/query/query.hpp>
#include <nuv_web/search/search.hpp>

#include "server/ascii.hpp"

#include <nuv_lineage/diff/change.hpp>
#include <nuv_lineage/graph/impact.hpp>

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_web::server {

namespace {

using query::FieldSpec;
using query::FieldType;

// A larger `limit` is lowered to this without an error.
constexpr std::uint64_t k_most_hits = 200;

// For query strings that can't be read into a record. Failures found later, such as an unknown
// node, go through error() instead.
Response rejected(const std::string& error) { return plain(400, query::rejection_text(error)); }

}  // namespace

// The index and the document must come from the same snapshot, because index entries refer to
// nodes and columns by their position in the document. A blank `q` or a `limit` of 0 gives an
// empty list, not an error.
Response search_answer(const Snapshot& snapshot, std::optional<std::string_view> query) {
  auto record = SearchQuery::read(query);
  if (!record) return rejected(record.error());
  // The cap is applied before the cast, so the narrowing to size_t can't lose anything: a limit of
  // 1000 becomes 200, one of 20 stays 20.
  const std::vector<search::SearchHit> hits =
      snapshot.search_index().search(snapshot.document, record->q,
                                     static_cast<std::size_t>(std::min(record->limit, k_most_hits)));
  return json(nuv_core::json::to_compact(search::to_json(hits)));
}

// Takes an id or an unambiguous name, as find_node does. The "lineage" member is always written:
// it is null when the index has no entry for the node or the entry carries no lineage.
Response node_answer(const Snapshot& snapshot, std::optional<std::string_view> query) {
  auto record = NodeQuery::read(query);
  if (!record) return rejected(record.error());
  auto found = find_node(snapshot.document, record->id);
  if (!found) return error(found.error().status, found.error().message);
  nuv_core::json::Writer out;
  out.begin_object();
  out.key("node");
  nuv_lineage::exports::write_json(out, **found);
  out.key("lineage");
  // Looked up by the id of the node found, since the request may have given its name.
  const nuv_lineage::graph::NodeLineage* lineage = snapshot.index->node((*found)->id);
  if (lineage != nullptr && lineage->lineage) {
    nuv_sdk::contracts::sql_lineage::write_json(out, *lineage->lineage);
  } else {
    out.null();
  }
  out.end_object();
  return json(out.take());
}

// Builds one change and asks the index what it reaches. Without `column` the change is to the
// node's rows, and `kind` is then not looked at, so even an unknown kind passes. With `column` it
// is a column change, "modified" unless `kind` says otherwise.
Response impact_answer(const Snapshot& snapshot, std::optional<std::string_view> query) {
  auto record = ImpactQuery::read(query);
  if (!record) return rejected(record.error());
  auto found = find_node(snapshot.document, record->node);
  if (!found) return error(found.error().status, found.error().message);
  const nuv_lineage::graph::NodeLineage* entry = snapshot.index->node((*found)->id);
  // The change needs the entry's relation, so a node absent from the index is a 404 here, whereas
  // node_answer still answers with a null lineage.
  if (entry == nullptr) return error(404, fmt::format("no node `{}`", record->node));

  using nuv_lineage::diff::ColumnChangeKind;
  nuv_lineage::diff::Change change = nuv_lineage::diff::RowsChange{entry->relation};
  if (record->column) {
    // The kind is judged before the column, so an unknown kind is named even beside an unknown
    // column. The served graph is the build the change is in, so an added column is one of its
    // columns like any other.
    const std::string kind = record->kind.value_or("modified");
    ColumnChangeKind change_kind = ColumnChangeKind::Modified;
    if (kind == "added") {
      change_kind = ColumnChangeKind::Added;
    } else if (kind == "removed") {
      change_kind = ColumnChangeKind::Removed;
    } else if (kind != "modified") {
      return error(400, fmt::format("unknown kind `{}`", kind));
    }
    // From here on the graph's own spelling is used: a request for "ORDER_ID" makes a change to
    // "order_id" if that is the known column.
    auto column = known_column(entry->columns, *record->column);
    if (!column) return error(400, column.error());
    change = nuv_lineage::diff::ColumnChange{{entry->relation, std::move(*column)}, change_kind};
  }
  // impact() takes a span of changes; the single local is passed as a span of length one.
  const nuv_lineage::graph::Impact impact = snapshot.index->impact(std::span<const nuv_lineage::diff::Change>(&change, 1));
  nuv_core::json::Writer out;
  out.begin_object();
  out.key("change");
  nuv_lineage::diff::write_json(out, change);
  out.key("impact");
  nuv_lineage::graph::write_json(out, impact);
  out.end_object();
  return json(out.take());
}

// `limit` is assigned only when given, so its absence keeps the default of SearchQuery. The cap is
// applied in search_answer, not here.
std::expected<SearchQuery, std::string> SearchQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 2> k_fields{{{"q", FieldType::Text, true}, {"limit", FieldType::Unsigned, false}}};
  auto fields = query::read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  SearchQuery record;
  record.q = std::move(*(*fields)[0].text);
  if ((*fields)[1].number) record.limit = *(*fields)[1].number;
  return record;
}

std::expected<NodeQuery, std::string> NodeQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 1> k_fields{{{"id", FieldType::Text, true}}};
  auto fields = query::read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return NodeQuery{std::move(*(*fields)[0].text)};
}

// `kind` is kept as plain text; impact_answer judges it, and only when a column is given.
std::expected<ImpactQuery, std::string> ImpactQuery::read(std::optional<std::string_view> query) {
  static constexpr std::array<FieldSpec, 3> k_fields{
      {{"node", FieldType::Text, true}, {"column", FieldType::Text, false}, {"kind", FieldType::Text, false}}};
  auto fields = query::read_query(query, k_fields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return ImpactQuery{std::move(*(*fields)[0].text), std::move((*fields)[1].text), std::move((*fields)[2].text)};
}

// An exact id wins over names, wherever it stands in the document, so names are only collected
// until the scan is over. Two nodes named "orders" make that name a 400 that lists both ids. The
// pointer returned points into `document` and must not outlive it.
std::expected<const nuv_lineage::exports::GraphNode*, ApiError> find_node(
    const nuv_lineage::exports::GraphDocument& document, std::string_view text) {
  std::vector<const nuv_lineage::exports::GraphNode*> named;
  for (const nuv_lineage::exports::GraphNode& node : document.nodes) {
    if (node.id == text) return &node;
    if (node.name == text) named.push_back(&node);
  }
  if (named.empty()) return std::unexpected(ApiError{404, fmt::format("no node `{}`", text)});
  if (named.size() == 1) return named.front();
  std::string ids;
  for (const nuv_lineage::exports::GraphNode* node : named) ids += (ids.empty() ? "" : ", ") + node->id;
  return std::unexpected(ApiError{400, fmt::format("`{}` is ambiguous: {}; use the id", text, ids)});
}

// An exact match wins; otherwise a single match that differs in ASCII case alone gives its known
// spelling. With "ID" and "id" both known, "id" is found and "Id" is ambiguous.
std::expected<std::string, std::string> known_column(std::span<const std::string> known, std::string_view column) {
  if (std::find(known.begin(), known.end(), column) != known.end()) return std::string(column);
  std::vector<const std::string*> folded;
  for (const std::string& name : known) {
    if (ascii::equal_ignoring_case(name, column)) folded.push_back(&name);
  }
  if (folded.size() == 1) return *folded.front();
  if (folded.size() > 1) {
    std::string names;
    for (const std::string* name : folded) names += (names.empty() ? "" : ", ") + *name;
    return std::unexpected(fmt::format("`{}` is ambiguous: {}; use the id", column, names));
  }
  // With no known columns nothing can have matched, so this tells an unknown column list apart
  // from a column that isn't in a known one.
  if (known.empty()) {
    return std::unexpected(fmt::format("the columns of this node are unknown, so `{}` can't be checked; omit `column` "
                                       "to analyze a change to its rows",
                                       column));
  }
  return std::unexpected(fmt::format("no column `{}`", column));
}

// The pointer from snapshot() is a temporary that lives until the end of the return expression,
// which keeps the document and index alive while the answer is made. The Response must therefore
// not refer to snapshot data.
void add_lineage_api(Router& router, const std::shared_ptr<AppState>& state) {
  // Each request answers from the one snapshot it copied.
  router.add("/api/search", [state](const Call& call) { return search_answer(*state->snapshot(), call.query); });
  router.add("/api/node", [state](const Call& call) { return node_answer(*state->snapshot(), call.query); });
  router.add("/api/impact", [state](const Call& call) { return impact_answer(*state->snapshot(), call.query); });
}

}  // namespace nuv_web::server
