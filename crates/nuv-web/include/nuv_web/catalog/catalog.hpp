#pragma once
// The catalog's data layer: the catalog input the serve command builds once per load, the query
// read from the URL, the rows with their facets and sort, and the per-request context that the
// catalog and model views are built on. Pure computation over what is already in memory.

#include <nuv_web/dashboard/model.hpp>

#include <nuv_lineage/exports/graph_document.hpp>

#include <nuv_sdk/contracts/relation_link.hpp>

#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuv_web::dashboard {

// A node's next-run decision as the web shows it, in this order.
enum class Decision : std::uint8_t { Build, Reuse, NeverBuilt, Unknown };
// "build", "reuse", "never_built", "unknown".
[[nodiscard]] std::string_view to_string(Decision decision);
// "Build", "Reuse", "Never built", "Unknown".
[[nodiscard]] std::string_view label(Decision decision);

struct DecisionReason {
  nuv_core::state::ReasonCode code = nuv_core::state::ReasonCode::NeverBuilt;
  std::string label;    // the code's word with "_" as blanks
  std::string message;  // the reason's text, run ids shortened
  friend bool operator==(const DecisionReason&, const DecisionReason&) = default;
};

struct NodeDecision {
  Decision decision = Decision::Unknown;
  std::vector<DecisionReason> reasons;
  std::string summary;
  friend bool operator==(const NodeDecision&, const NodeDecision&) = default;
};

}  // namespace nuv_web::dashboard

namespace nuv_web::catalog {

// ---- The catalog input ----

// Where a column is known from, in this order.
enum class ColumnSource : std::uint8_t { Declared, Warehouse, InformationSchema };

struct CatalogColumn {
  std::string name;
  std::vector<std::string> constraints;
  std::vector<ColumnSource> sources;  // in the enum's order
  std::optional<std::string> data_type;
  bool type_declared = false;  // the type came from the project's declaration, not catalog.json
  std::optional<std::string> description;
  friend bool operator==(const CatalogColumn&, const CatalogColumn&) = default;
};

struct CatalogTest {
  std::string id;
  std::string name;
  std::optional<std::string> column;
  bool unit = false;    // a unit test rather than a data test
  bool direct = false;  // the node is among the test's dependencies
  friend bool operator==(const CatalogTest&, const CatalogTest&) = default;
};

struct CatalogNode {
  std::string id;
  std::string name;
  std::string resource_type;  // "model", "seed" or "snapshot"
  std::vector<std::string> tags;
  std::vector<std::string> parents;
  std::vector<CatalogColumn> columns;
  std::vector<CatalogTest> tests;
  std::optional<std::string> language;
  std::optional<std::string> layer;
  std::optional<std::string> materialization;
  std::optional<std::string> description;
  std::optional<std::string> relation;
  std::optional<std::string> file;
  std::optional<std::string> code;
  nuv_sdk::contracts::relation_link::RelationLinkFields links;
  friend bool operator==(const CatalogNode&, const CatalogNode&) = default;
};

// The node's last test record as the last build carries it.
struct LastTest {
  std::string run_id;
  nuv_core::state::Timestamp at;
  std::optional<std::string> checks;  // the checks digest the tests ran with
  bool current = false;               // the node's checks now are the ones tested
  friend bool operator==(const LastTest&, const LastTest&) = default;
};

struct LastBuild {
  std::optional<std::uint64_t> snapshot;  // the snapshot that recorded the build, when known
  std::string run_id;
  nuv_core::state::Timestamp built_at;
  std::optional<LastTest> tested;
  friend bool operator==(const LastBuild&, const LastBuild&) = default;
};

using TextMap = std::map<std::string, std::string, std::less<>>;
using LastBuilds = std::map<std::string, LastBuild, std::less<>>;

// What the catalog shows, built once per load of the project.
struct CatalogInput {
  std::vector<CatalogNode> nodes;  // by id, bytewise
  std::optional<std::string> layer_note;
  std::optional<std::string> warehouse_as_of;
  TextMap names;  // display names of the sources by unique id
  LastBuilds last_builds;

  // The nodes sorted by id (stable); no note, no warehouse time, both maps empty.
  [[nodiscard]] static CatalogInput make(std::vector<CatalogNode> nodes);
  [[nodiscard]] CatalogInput with_names(TextMap display_names) &&;
  [[nodiscard]] CatalogInput with_last_builds(LastBuilds builds) &&;
  [[nodiscard]] CatalogInput with_warehouse_as_of(std::optional<std::string> text) &&;
  [[nodiscard]] CatalogInput with_layer_note(std::optional<std::string> note) &&;
  friend bool operator==(const CatalogInput&, const CatalogInput&) = default;
};

// ---- The query ----

// The facet keys in their fixed order, with their labels.
struct FacetKey {
  std::string_view key;
  std::string_view label;
};
[[nodiscard]] std::span<const FacetKey> facet_keys();
// "name", "type", "layer", "materialized", "lineage", "decision", "last_built".
[[nodiscard]] std::span<const std::string_view> sort_keys();

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
using Filters = std::map<std::string, std::set<std::string>, std::less<>>;

struct CatalogRow;

struct CatalogQuery {
  Filters filters;
  std::optional<std::string> search;  // never empty
  std::string sort = "name";
  bool descending = false;

  // Never fails: what it doesn't understand it ignores.
  [[nodiscard]] static CatalogQuery from_pairs(std::span<const std::pair<std::string, std::string>> pairs);
  // The pairs that give this query back, defaults left out.
  [[nodiscard]] QueryPairs to_pairs() const;
  [[nodiscard]] bool selected(std::string_view key, std::string_view value) const;
  [[nodiscard]] bool matches(const CatalogRow& row) const;
  friend bool operator==(const CatalogQuery&, const CatalogQuery&) = default;
};

// ---- Rows and facets ----

// How well a node's column lineage is known, in this order.
enum class LineageConfidence : std::uint8_t { Parsed, Inferred, Observed, Unknown, Opaque, NotApplicable };
// "parsed" ... "opaque", "not_applicable".
[[nodiscard]] std::string_view to_string(LineageConfidence confidence);
// As the lineage facet spells it: the same, but "n/a" for not_applicable.
[[nodiscard]] std::string_view facet_word(LineageConfidence confidence);
// From a graph node: opaque, else its confidence mapped; not_applicable without one.
[[nodiscard]] LineageConfidence confidence_of(const nuv_lineage::exports::GraphNode* node);

struct BuildRef {
  std::optional<std::uint64_t> snapshot;
  std::string run_id;
  std::string short_run_id;  // the first 8 characters
  nuv_core::state::Timestamp built_at;
  friend bool operator==(const BuildRef&, const BuildRef&) = default;
};

struct CatalogRow {
  std::string id;
  std::string name;
  std::string resource_type;
  std::string type_label;
  std::optional<std::string> layer;
  std::optional<std::string> materialization;
  std::vector<std::string> tags;
  LineageConfidence lineage = LineageConfidence::NotApplicable;
  dashboard::NodeDecision decision;
  std::optional<std::string> health;  // always absent
  std::optional<BuildRef> last_build;
  std::string href;
  friend bool operator==(const CatalogRow&, const CatalogRow&) = default;
};

struct FacetValue {
  std::string value;
  std::string label;
  std::uint64_t count = 0;
  bool selected = false;
  friend bool operator==(const FacetValue&, const FacetValue&) = default;
};

struct Facet {
  std::string key;
  std::string label;
  std::optional<std::string> note;
  std::vector<FacetValue> values;
  friend bool operator==(const Facet&, const Facet&) = default;
};

struct NodeLink {
  std::string id;
  std::string name;
  std::optional<std::string> href;
  friend bool operator==(const NodeLink&, const NodeLink&) = default;
};

// "catalog/" and the id percent-encoded (ASCII letters, digits, "-", ".", "_", "~" kept).
[[nodiscard]] std::string node_href(std::string_view id);
// The id percent-encoded as `node_href` does, without the prefix.
[[nodiscard]] std::string encode_id(std::string_view id);
// "{language} {type}" for a language neither empty nor "sql", else the type.
[[nodiscard]] std::string type_label(const CatalogNode& node);

// The plan facts of one request: what the decisions rest on.
struct DecisionSource {
  dashboard::StoreState state{};
  std::optional<std::uint64_t> based_on;
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  bool relations_checked = false;
  std::vector<std::string> caveats;
  friend bool operator==(const DecisionSource&, const DecisionSource&) = default;
};

// The reuse caveat, also the decision facet's note after its first sentence.
inline constexpr std::string_view k_offline_caveat =
    "Reuse is decided offline: a reused node's relation isn't checked by this plan (it is when a run starts).";

// A row's values under one facet key.
[[nodiscard]] std::vector<std::string> facet_values(const CatalogRow& row, std::string_view key);

class Context;

// The ordered (value, label) pairs of one facet before counting.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> facet_order(
    const Context& context, std::span<const CatalogRow> rows, std::string_view key,
    const std::map<std::string, std::uint64_t, std::less<>>& counts);
// The six facets over all rows, in facet-key order.
[[nodiscard]] std::vector<Facet> facets(const Context& context, std::span<const CatalogRow> rows,
                                        const CatalogQuery& query);
// Sorts the rows in place by the query (stable).
void sort(std::vector<CatalogRow>& rows, const CatalogQuery& query);
// The same order, of rows kept elsewhere.
void sort(std::vector<const CatalogRow*>& rows, const CatalogQuery& query);

// ---- The per-request context ----

// The plan facts and the plan they came from, made once per request.
struct PlanDecisions {
  DecisionSource source;
  std::shared_ptr<const nuv_core::state::ExecutionPlan> plan;  // none without a plan
};

class Context {
 public:
  Context(const dashboard::Dashboard& dashboard, const PlanDecisions& decisions,
          const nuv_lineage::exports::GraphDocument& graph, bool show_errors);

  [[nodiscard]] const CatalogInput& input() const { return *input_; }
  [[nodiscard]] const DecisionSource& decisions() const { return decisions_->source; }
  [[nodiscard]] bool show_errors() const { return show_errors_; }
  // Distinct run ids, longest first.
  [[nodiscard]] const std::vector<std::string>& run_ids() const { return run_ids_; }

  [[nodiscard]] const CatalogNode* node(std::string_view id) const;
  [[nodiscard]] const nuv_core::state::PlanEntry* plan_entry(std::string_view id) const;
  [[nodiscard]] const nuv_lineage::exports::GraphNode* graph_node(std::string_view id) const;
  // The catalog nodes that list the id among their parents, in input order.
  [[nodiscard]] std::span<const std::string> downstream(std::string_view id) const;

  // The text with every run id shortened to its first 8 characters, longest ids first, in one
  // pass over the text.
  [[nodiscard]] std::string shorten_run_ids(std::string_view text) const;
  // The display name: the catalog node's, the input's names entry, the graph node's, the id.
  [[nodiscard]] std::string display_name(std::string_view id) const;
  [[nodiscard]] NodeLink link(std::string_view id) const;
  // The links of the ids, sorted by name, then id, duplicates removed.
  [[nodiscard]] std::vector<NodeLink> links(std::span<const std::string> ids) const;
  [[nodiscard]] std::optional<BuildRef> last_build(std::string_view id) const;
  [[nodiscard]] CatalogRow row(const CatalogNode& node) const;
  // The node's dependency depth, memoised; a cycle counts as 0. Iterative.
  [[nodiscard]] std::uint64_t depth(std::string_view id) const;
  // The column-lineage edges of the served graph that end in the node.
  [[nodiscard]] std::span<const nuv_lineage::exports::ColumnEdge* const> edges_into(std::string_view id) const;
  // What a column of the node is computed from: bare names within the node, "{name}.{column}"
  // for other nodes; sorted bytewise without duplicates.
  [[nodiscard]] std::vector<std::string> column_upstream(std::string_view node_id, std::string_view column) const;
  // The same for every column of the node at once, by ASCII lower-cased column name: one walk of
  // the edges into the node.
  [[nodiscard]] std::unordered_map<std::string, std::vector<std::string>> column_upstreams(std::string_view node_id) const;

 private:
  const dashboard::Dashboard* dashboard_;
  const PlanDecisions* decisions_;
  const CatalogInput* input_;
  const nuv_lineage::exports::GraphDocument* graph_;
  bool show_errors_ = false;
  std::vector<std::string> run_ids_;
  // The run ids by their first `run_key_size_` bytes, each list longest first: one hash probe
  // per position of a text finds the ids that may start there.
  std::size_t run_key_size_ = 0;
  std::unordered_map<std::string_view, std::vector<const std::string*>> run_ids_by_key_;
  std::unordered_map<std::string_view, const CatalogNode*> nodes_;
  std::unordered_map<std::string_view, const nuv_core::state::PlanEntry*> entries_;
  std::unordered_map<std::string_view, const nuv_lineage::exports::GraphNode*> graph_nodes_;
  std::unordered_map<std::string_view, std::vector<std::string>> downstream_;
  struct Lazy;
  std::shared_ptr<Lazy> lazy_;  // memoised depths and the edge index, filled on first use
};

}  // namespace nuv_web::catalog

namespace nuv_web::dashboard {

// The plan facts of a request, from the dashboard's plan cache when it holds recorded state.
[[nodiscard]] catalog::PlanDecisions plan_decisions(const Dashboard& dashboard, bool show_errors,
                                                    nuv_core::state::Timestamp now);
// A node's decision: from its plan entry, else from the store state.
[[nodiscard]] NodeDecision decision_text(const catalog::Context& context, std::string_view id);

}  // namespace nuv_web::dashboard
