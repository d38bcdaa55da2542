#pragma once
// The catalog view and the model view: the records the catalog and model pages draw and the
// catalog API writes as JSON, each written compact in one walk of the record.

#include <nuv_web/catalog/catalog.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv_web::catalog {

// The whole catalog: facets over every node, and the rows that pass the query, sorted.
struct CatalogDocument {
  std::uint32_t schema_version = 2;
  CatalogQuery query;
  DecisionSource decisions;
  std::optional<std::string> layer_source;
  std::vector<Facet> facets;
  std::uint64_t total = 0;  // catalog nodes before filtering
  std::vector<CatalogRow> rows;
  // How many rows the query keeps, and where `rows` begins among them: the whole list unless the
  // view was asked for one page of it. Not written to the JSON form.
  std::uint64_t matched = 0;
  std::uint64_t first = 0;
  friend bool operator==(const CatalogDocument&, const CatalogDocument&) = default;
};

// What the catalog view makes of every node before any query: the plan facts, every row in the
// input's order, and the facets with their counts and nothing selected. It depends on the plan
// (one per 30-second window), the served graph and `show_errors` only, so the server makes it
// once per plan and every request of that window filters, sorts and pages it.
struct SortedRows;  // views.cpp
struct CatalogBase {
  DecisionSource decisions;
  std::optional<std::string> layer_source;
  std::vector<Facet> facets;
  std::uint64_t total = 0;
  std::vector<CatalogRow> rows;
  // Every row in the order of each sort asked for, made by the first request that asks for it
  // (`catalog_base_at` sets it up; without it every request sorts the rows it keeps).
  std::shared_ptr<SortedRows> sorted;
};

// One page of the rows a query keeps: `size` rows from the `number`th page (counted from 1); a
// page past the last one is the last one.
struct RowPage {
  std::size_t number = 1;
  std::size_t size = 0;
};

// The catalog view of a query over the base: the facets with the query's selections, the rows
// that pass it, sorted, and of those only the page's when a page is asked for.
[[nodiscard]] CatalogDocument catalog_of(const CatalogBase& base, const CatalogQuery& query,
                                         std::optional<RowPage> page = std::nullopt);

// Where a column's type comes from, in this order.
enum class TypeSource : std::uint8_t { Warehouse, Declared };
// "warehouse", "declared".
[[nodiscard]] std::string_view to_string(TypeSource source);

struct ColumnView {
  std::string name;
  std::optional<std::string> data_type;
  std::optional<TypeSource> type_source;
  std::optional<std::string> type_as_of;  // only for a warehouse type
  bool possibly_stale = false;
  std::optional<std::string> description;
  std::vector<std::string> tests;
  std::vector<std::string> constraints;
  std::vector<std::string> upstream;
  bool upstream_inferred = true;
  friend bool operator==(const ColumnView&, const ColumnView&) = default;
};

struct CodeView {
  std::optional<std::string> language;
  std::optional<std::string> raw;  // an empty code counts as absent
  friend bool operator==(const CodeView&, const CodeView&) = default;
};

// A data test or a unit test, in this order.
enum class TestKind : std::uint8_t { Data, Unit };
// "data", "unit".
[[nodiscard]] std::string_view to_string(TestKind kind);

struct TestOutcome {
  std::string outcome = "passed";
  std::string run_id;
  nuv_core::state::Timestamp at;
  friend bool operator==(const TestOutcome&, const TestOutcome&) = default;
};

struct TestView {
  std::string id;
  std::string name;
  std::optional<std::string> column;
  TestKind kind = TestKind::Data;
  std::optional<TestOutcome> last_outcome;
  friend bool operator==(const TestView&, const TestView&) = default;
};

struct ChecksPassed {
  std::string run_id;
  nuv_core::state::Timestamp at;
  bool checks_changed_since = false;
  friend bool operator==(const ChecksPassed&, const ChecksPassed&) = default;
};

struct NodeLinks {
  std::string lineage;  // "lineage?node={id}"
  std::string why;      // "state/plan?node={id}"
  friend bool operator==(const NodeLinks&, const NodeLinks&) = default;
};

// Everything the dashboard knows of one catalog node.
struct NodeDocument {
  std::uint32_t schema_version = 2;
  std::string id;
  std::string name;
  std::string resource_type;
  std::string type_label;
  std::optional<std::string> layer;
  std::optional<std::string> layer_source;
  std::optional<std::string> materialization;
  std::vector<std::string> tags;
  std::optional<std::string> description;
  std::optional<std::string> relation;
  nuv_sdk::contracts::relation_link::RelationLinkFields relation_link;
  std::optional<std::string> file;  // only where errors may be shown
  dashboard::NodeDecision decision;
  DecisionSource decisions;
  std::optional<BuildRef> last_build;
  LineageConfidence lineage = LineageConfidence::NotApplicable;
  std::vector<std::string> lineage_notes;
  std::vector<ColumnView> columns;
  std::vector<NodeLink> upstream;
  std::vector<NodeLink> downstream;
  CodeView code;
  std::vector<TestView> tests;
  std::optional<ChecksPassed> checks_passed;
  NodeLinks links;
  friend bool operator==(const NodeDocument&, const NodeDocument&) = default;
};

// The JSON documents, compact, keys in field order.
void write_json(nuv_core::json::Writer& out, const CatalogQuery& query);
void write_json(nuv_core::json::Writer& out, const DecisionSource& source);
void write_json(nuv_core::json::Writer& out, const dashboard::NodeDecision& decision);
void write_json(nuv_core::json::Writer& out, const CatalogRow& row);
void write_json(nuv_core::json::Writer& out, const CatalogDocument& document);
void write_json(nuv_core::json::Writer& out, const NodeDocument& document);
[[nodiscard]] std::string to_json(const CatalogDocument& document);
[[nodiscard]] std::string to_json(const NodeDocument& document);

}  // namespace nuv_web::catalog
