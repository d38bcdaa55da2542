// The catalog view and the model view, built on the per-request context.

#include <nuv_web/catalog/views.hpp>
#include <nuv_web/server/server.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace nuv_web::catalog {

namespace {

// Builds the data behind the catalog table and behind the page of one node. catalog_base_at makes
// a CatalogBase that holds every row, the facets with nothing selected and an empty cache of sort
// orders. catalog_of then applies one query to a base: it marks the facets, keeps the matching
// rows in order and copies out one page of them. catalog_at does both for a single query, and
// model_at gathers one node's details from the same kind of Context. Column names are matched
// across sources by their ASCII lower-case form, which this helper makes.
std::string lowered_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The node's column rows: types and their source, staleness, tests by column, upstream columns.
std::vector<ColumnView> column_views(const Context& context, const CatalogNode& node, LineageConfidence lineage) {
  const std::span<const nuv_lineage::exports::ColumnEdge* const> edges = context.edges_into(node.id);
  // Columns of this node that at least one lineage edge ends in. Edges that name no target column
  // are left out, so they don't vouch for any column.
  std::unordered_set<std::string> edge_columns;  // lower-cased
  for (const nuv_lineage::exports::ColumnEdge* edge : edges) {
    if (edge->to.column) edge_columns.insert(lowered_ascii(*edge->to.column));
  }
  std::unordered_map<std::string, std::vector<std::string>> upstreams = context.column_upstreams(node.id);
  std::unordered_map<std::string, std::vector<const CatalogTest*>> tests_by_column;  // lower-cased column
  for (const CatalogTest& test : node.tests) {
    // Tests without a column belong to the node as a whole and are listed by model_at only. The
    // pointers refer into node.tests, which outlives this map.
    if (test.column) tests_by_column[lowered_ascii(*test.column)].push_back(&test);
  }

  std::vector<ColumnView> out;
  out.reserve(node.columns.size());
  for (const CatalogColumn& column : node.columns) {
    ColumnView view;
    view.name = column.name;
    view.data_type = column.data_type;
    // With no data type the source stays unset. Otherwise a declared type is credited to the
    // declaration, and any other to the warehouse.
    if (column.data_type) view.type_source = column.type_declared ? TypeSource::Declared : TypeSource::Warehouse;
    // The date applies just to types read from the warehouse, so a declared type carries none.
    if (view.type_source == TypeSource::Warehouse) view.type_as_of = context.input().warehouse_as_of;
    const std::string lowered = lowered_ascii(column.name);
    // True when the warehouse is the column's one and only source. A column that a second source
    // also lists is never marked stale below.
    const bool warehouse_only = column.sources.size() == 1 && column.sources.front() == ColumnSource::Warehouse;
    // A column only the warehouse knows, with no edge ending in it, may be left over from an
    // earlier shape of the table. With no edges at all, each warehouse-only column gets the mark.
    view.possibly_stale = warehouse_only && (edges.empty() || !edge_columns.contains(lowered));
    view.description = column.description;
    if (const auto found = tests_by_column.find(lowered); found != tests_by_column.end()) {
      for (const CatalogTest* test : found->second) view.tests.push_back(test->name);
    }
    view.constraints = column.constraints;
    if (const auto found = upstreams.find(lowered); found != upstreams.end()) view.upstream = found->second;
    // The confidence belongs to the node, so all its columns get the same answer. Anything other
    // than Parsed counts as inferred here, including Unknown and Opaque.
    view.upstream_inferred = lineage != LineageConfidence::Parsed;
    out.push_back(std::move(view));
  }
  return out;
}

}  // namespace

// The positions of the base's rows in the order of each sort asked for. A stable sort of the rows
// a filter keeps is those rows in the order of the stable sort of them all, so a request only
// filters. Positions, not pointers: a copy of the base shares them and has the same rows.
struct SortedRows {
  // Guards orders. Requests that share a base can ask for an order at the same time.
  std::mutex mutex;
  // Keyed by sort name and direction. Once filled, an entry is not changed, so a caller can read
  // its vector without the lock.
  std::map<std::pair<std::string, bool>, std::shared_ptr<const std::vector<std::size_t>>> orders;

  // Sorts on the first request for an order and hands out the stored positions after that. The
  // lock is held during the sort, so a second caller waits and reuses the result. The base passed
  // in must have the same rows in the same order on every call, because the cache doesn't check.
  std::shared_ptr<const std::vector<std::size_t>> of(const CatalogBase& base, const CatalogQuery& query) {
    const std::lock_guard lock(mutex);
    auto& order = orders[{query.sort, query.descending}];
    if (!order) {
      std::vector<const CatalogRow*> rows;
      rows.reserve(base.rows.size());
      for (const CatalogRow& row : base.rows) rows.push_back(&row);
      sort(rows, query);
      std::vector<std::size_t> positions;
      positions.reserve(rows.size());
      // Subtracting the start of the vector turns a pointer back into a position. This works
      // because the pointers sorted above all point into base.rows.
      for (const CatalogRow* row : rows) positions.push_back(static_cast<std::size_t>(row - base.rows.data()));
      order = std::make_shared<const std::vector<std::size_t>>(std::move(positions));
    }
    return order;
  }
};

// Leaves the base unchanged apart from its order cache, and copies the rows it returns, so the
// document doesn't depend on the base's lifetime.
CatalogDocument catalog_of(const CatalogBase& base, const CatalogQuery& query, std::optional<RowPage> page) {
  CatalogDocument document;
  document.query = query;
  document.decisions = base.decisions;
  document.layer_source = base.layer_source;
  document.total = base.total;
  // The base's facets have nothing selected: the query's values are marked, and those a facet
  // doesn't list are added after its own, with no count.
  document.facets = base.facets;
  for (Facet& facet : document.facets) {
    for (FacetValue& value : facet.values) value.selected = query.selected(facet.key, value.value);
    if (const auto chosen = query.filters.find(facet.key); chosen != query.filters.end()) {
      // Only the base's own values need comparing, since the chosen ones are distinct. The length
      // is taken before anything is added, and the end iterator is made afresh each round because
      // push_back can reallocate the vector.
      const std::size_t listed = facet.values.size();
      for (const std::string& value : chosen->second) {
        const auto end = facet.values.begin() + static_cast<std::ptrdiff_t>(listed);
        if (std::none_of(facet.values.begin(), end, [&](const FacetValue& shown) { return shown.value == value; })) {
          // A value from the URL that the facet doesn't list still gets a checked box with count
          // 0, so the user can see it and clear it.
          facet.values.push_back({value, value, 0, true});
        }
      }
    }
  }
  std::vector<const CatalogRow*> kept;
  kept.reserve(base.rows.size());
  if (base.sorted) {
    // Filtering while walking the stored order yields sorted rows with no further sort. The else
    // branch filters first and then sorts what is left.
    const auto order = base.sorted->of(base, query);
    for (const std::size_t position : *order) {
      if (query.matches(base.rows[position])) kept.push_back(&base.rows[position]);
    }
  } else {
    for (const CatalogRow& row : base.rows) {
      if (query.matches(row)) kept.push_back(&row);
    }
    sort(kept, query);
  }
  // Counted before paging, so it's the number of rows the query matches and not the number on the
  // page.
  document.matched = kept.size();
  std::size_t first = 0;
  std::size_t last = kept.size();
  if (page && page->size > 0) {
    // Rounds up: 45 rows at 20 a page give (45 + 19) / 20 = 3 pages. Page 9 is then clamped to 3,
    // so first is 40 and last is min(45, 60) = 45. The minimum of one page keeps the clamp's
    // bounds in order when nothing matched. With no page, or a size of 0, all matches are
    // returned.
    const std::size_t pages = std::max<std::size_t>(1, (kept.size() + page->size - 1) / page->size);
    first = (std::clamp<std::size_t>(page->number, 1, pages) - 1) * page->size;
    last = std::min(kept.size(), first + page->size);
  }
  document.first = first;
  document.rows.reserve(last - first);
  for (std::size_t index = first; index < last; ++index) document.rows.push_back(*kept[index]);
  return document;
}

std::string_view to_string(TypeSource source) { return source == TypeSource::Declared ? "declared" : "warehouse"; }
std::string_view to_string(TestKind kind) { return kind == TestKind::Unit ? "unit" : "data"; }

}  // namespace nuv_web::catalog

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;

Dashboard Dashboard::with_catalog(catalog::CatalogInput input) && {
  catalog_input = std::make_shared<const catalog::CatalogInput>(std::move(input));
  return std::move(*this);
}

// Takes an input that is already shared, so several dashboards can use one without copying it.
Dashboard Dashboard::with_catalog(std::shared_ptr<const catalog::CatalogInput> input) && {
  catalog_input = std::move(input);
  return std::move(*this);
}

catalog::CatalogBase Dashboard::catalog_base_at(const server::Snapshot& snapshot, bool show_errors,
                                               cs::Timestamp now) const {
  const catalog::PlanDecisions decisions = plan_decisions(*this, show_errors, now);
  const catalog::Context context(*this, decisions, snapshot.document, show_errors);
  const catalog::CatalogInput& input = context.input();

  catalog::CatalogBase base;
  base.rows.reserve(input.nodes.size());
  for (const catalog::CatalogNode& node : input.nodes) base.rows.push_back(context.row(node));
  base.decisions = decisions.source;
  base.layer_source = input.layer_note;
  // The facets are made from the rows, so this has to follow the loop above. The empty query keeps
  // every value unselected, and catalog_of marks the selected ones for each request.
  base.facets = catalog::facets(context, base.rows, catalog::CatalogQuery{});
  base.total = input.nodes.size();
  // Starts empty and fills as orders are asked for. Copies of this base share it through the
  // pointer.
  base.sorted = std::make_shared<catalog::SortedRows>();
  return base;
}

catalog::CatalogDocument Dashboard::catalog_at(const server::Snapshot& snapshot, const catalog::CatalogQuery& query,
                                               bool show_errors, cs::Timestamp now) const {
  // A base for one query: sorting the rows it keeps costs less than sorting them all.
  catalog::CatalogBase base = catalog_base_at(snapshot, show_errors, now);
  // Without a cache catalog_of takes its other branch, which filters before it sorts.
  base.sorted = nullptr;
  return catalog::catalog_of(base, query);
}

// Gives nothing when the dashboard has no catalog or no node has this exact id, so a caller can
// tell a missing node from one with few details.
std::optional<catalog::NodeDocument> Dashboard::model_at(const server::Snapshot& snapshot, std::string_view id,
                                                         bool show_errors, cs::Timestamp now) const {
  if (!catalog_input) return std::nullopt;
  const auto found = std::find_if(catalog_input->nodes.begin(), catalog_input->nodes.end(),
                                  [&](const catalog::CatalogNode& node) { return node.id == id; });
  if (found == catalog_input->nodes.end()) return std::nullopt;
  const catalog::CatalogNode& node = *found;

  const catalog::PlanDecisions decisions = plan_decisions(*this, show_errors, now);
  const catalog::Context context(*this, decisions, snapshot.document, show_errors);
  const nuv_lineage::exports::GraphNode* graph_node = context.graph_node(node.id);

  catalog::NodeDocument document;
  document.id = node.id;
  document.name = node.name;
  document.resource_type = node.resource_type;
  document.type_label = catalog::type_label(node);
  document.layer = node.layer;
  document.layer_source = catalog_input->layer_note;
  document.materialization = node.materialization;
  document.tags = node.tags;
  document.description = node.description;
  document.relation = node.relation;
  document.relation_link = node.links;
  // The file is filled in only when errors may be shown, so otherwise the document holds no path.
  if (show_errors) document.file = node.file;
  document.decision = decision_text(context, node.id);
  document.decisions = decisions.source;
  document.last_build = context.last_build(node.id);
  document.lineage = catalog::confidence_of(graph_node);
  if (graph_node != nullptr) document.lineage_notes = graph_node->diagnostics;
  document.columns = catalog::column_views(context, node, document.lineage);
  document.upstream = context.links(node.parents);
  document.downstream = context.links(context.downstream(node.id));
  document.code.language = node.language;
  // Empty code is treated like missing code, so code.raw is never set to an empty text.
  if (node.code && !node.code->empty()) document.code.raw = node.code;

  // Filled only if the node has a recorded last build and that build carries a test result.
  // Otherwise checks_passed stays unset, and so do the outcomes of the tests below.
  if (const auto build = catalog_input->last_builds.find(node.id);
      build != catalog_input->last_builds.end() && build->second.tested) {
    const catalog::LastTest& tested = *build->second.tested;
    const bool checks_changed = std::any_of(document.decision.reasons.begin(), document.decision.reasons.end(),
                                            [](const DecisionReason& reason) { return reason.code == cs::ReasonCode::ChecksChanged; });
    // The last value says the checks have changed since that run. Either sign is enough: the
    // decision gives ChecksChanged as a reason, or the stored result is no longer current.
    document.checks_passed = catalog::ChecksPassed{tested.run_id, tested.at, checks_changed || !tested.current};
  }
  document.tests.reserve(node.tests.size());
  for (const catalog::CatalogTest& test : node.tests) {
    catalog::TestView view{test.id, test.name, test.column, test.unit ? catalog::TestKind::Unit : catalog::TestKind::Data,
                           std::nullopt};
    // The recorded pass covers the node's checks together. It is credited to a single test only
    // while the checks are unchanged and the test is direct; other tests are listed without an
    // outcome.
    if (document.checks_passed && !document.checks_passed->checks_changed_since && test.direct) {
      view.last_outcome = catalog::TestOutcome{"passed", document.checks_passed->run_id, document.checks_passed->at};
    }
    document.tests.push_back(std::move(view));
  }
  // Encoding keeps an id with "&" or "=" from splitting the query part of these links: "a&b"
  // becomes "node=a%26b".
  const std::string encoded = catalog::encode_id(node.id);
  document.links = catalog::NodeLinks{"lineage?node=" + encoded, "state/plan?node=" + encoded};
  return document;
}

}  // namespace nuv_web::dashboard
