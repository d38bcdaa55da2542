// The catalog's data layer: the query read from the URL, the facets, the sort, the decision
// wording, the column rows of the model view, and the catalog and node documents.

#include "catalog/catalog_sample.hpp"

#include <nuv_web/catalog/views.hpp>

#include <nuv_testing/golden_file.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace cat = nuv_web::catalog;
namespace db = nuv_web::dashboard;
namespace sample = nuv_web::catalog::sample;
using cat::CatalogQuery;
using cat::CatalogRow;
using cat::QueryPairs;

// A fixed time, so documents that depend on the current time can be compared with stored ones.
const nuv_core::state::Timestamp k_now = sample::dbs::at(1'700'000'100);

// Takes the route of a page request: the URL pairs become a query and the dashboard answers it.
// The result is a value of its own, but facet() returns references into it, so keep it in a
// variable while those are in use.
cat::CatalogDocument catalog_of(const nuv_web::server::Snapshot& snapshot, const QueryPairs& pairs,
                                bool show_errors = true) {
  return snapshot.dashboard().catalog_at(snapshot, CatalogQuery::from_pairs(pairs), show_errors, k_now);
}

std::vector<std::string> row_names(const std::vector<CatalogRow>& rows) {
  std::vector<std::string> out;
  for (const CatalogRow& row : rows) out.push_back(row.name);
  return out;
}

// The reference points into the document, so the document must outlive it. A missing key fails the
// test without stopping it, and the static empty facet gives the caller something valid to read
// meanwhile.
const cat::Facet& facet(const cat::CatalogDocument& document, std::string_view key) {
  for (const cat::Facet& found : document.facets) {
    if (found.key == key) return found;
  }
  static const cat::Facet k_none;
  ADD_FAILURE() << "no facet " << key;
  return k_none;
}

// Turns a facet into short texts that compare in one expectation: core with count 2 and selected
// becomes "core=2*". Order is kept, so the listings check it too.
std::vector<std::string> facet_listing(const cat::Facet& shown) {
  std::vector<std::string> out;
  for (const cat::FacetValue& value : shown.values) {
    out.push_back(value.value + "=" + std::to_string(value.count) + (value.selected ? "*" : ""));
  }
  return out;
}

TEST(CatalogQuery, FromPairsTakesWhatItKnows) {
  struct Case {
    const char* what;
    QueryPairs pairs;
    CatalogQuery want;
  };
  CatalogQuery defaults;
  CatalogQuery searched;
  searched.search = "Orders";
  CatalogQuery last_built;
  last_built.sort = "last_built";
  CatalogQuery descending;
  descending.descending = true;
  CatalogQuery picked;
  // What the last case must give: the tags arrive as b, a, an empty value and a again, and come
  // out sorted, once each and without the empty one. Tag and size aren't facet keys and are
  // dropped.
  picked.filters = {{"tag", {"a", "b"}}, {"type", {"seed"}}};
  // Repeated keys follow different rules. The last desc wins even when it turns the order back
  // off, whereas an unknown sort or a blank q is ignored and leaves the earlier value standing.
  // The search is trimmed of the wide space U+3000 as well as ASCII blanks.
  const std::vector<Case> cases = {
      {"empty", {}, defaults},
      {"unknown sort", {{"sort", "size"}}, defaults},
      {"sort, then an unknown one", {{"sort", "last_built"}, {"sort", "Name"}}, last_built},
      {"desc=yes is not true", {{"sort", "last_built"}, {"desc", "yes"}}, last_built},
      {"desc=1", {{"desc", "1"}}, descending},
      {"desc=true", {{"desc", "true"}}, descending},
      {"the last desc wins", {{"desc", "true"}, {"desc", "0"}}, defaults},
      {"the last desc wins again", {{"desc", "0"}, {"desc", "1"}}, descending},
      {"a blank q", {{"q", "  \t"}}, defaults},
      {"q trimmed", {{"q", " Orders\u3000"}}, searched},
      {"a blank q keeps the search", {{"q", "Orders"}, {"q", " "}}, searched},
      {"facets, an empty value, unknown and case-different keys",
       {{"tag", "b"}, {"tag", "a"}, {"type", "seed"}, {"tag", ""}, {"Tag", "c"}, {"size", "9"}, {"tag", "a"}},
       picked},
  };
  for (const Case& item : cases) EXPECT_EQ(CatalogQuery::from_pairs(item.pairs), item.want) << item.what;

  // Defaults write nothing, so an untouched catalog has a plain URL.
  EXPECT_TRUE(defaults.to_pairs().empty());
  CatalogQuery full = picked;
  full.search = "a b";
  full.sort = "layer";
  full.descending = true;
  // Facets are written in their own order, type before tag, although the filters list tag first. A
  // facet with two values repeats its key, then come q, sort and desc.
  const QueryPairs want = {{"type", "seed"}, {"tag", "a"}, {"tag", "b"}, {"q", "a b"}, {"sort", "layer"}, {"desc", "1"}};
  EXPECT_EQ(full.to_pairs(), want);
  // Writing a query out and reading it back must lose nothing, or links built from a filtered page
  // would open another one.
  EXPECT_EQ(CatalogQuery::from_pairs(full.to_pairs()), full);
}

TEST(CatalogQuery, MatchesFiltersAndSearch) {
  // The row has no layer and keeps its default decision, which the cases below match as unknown.
  CatalogRow row;
  row.id = "model.shop.stg_orders";
  row.name = "stg_orders";
  row.resource_type = "model";
  row.tags = {"a", "core"};
  row.lineage = cat::LineageConfidence::NotApplicable;
  struct Case {
    QueryPairs pairs;
    bool matches;
  };
  // Values of one facet are alternatives, so a with zzz still matches, while different facets must
  // all match, so tag a with type seed doesn't. Lineage is matched by its URL value n/a, not by a
  // spelling of the enumerator. The search ignores case and looks in the name and the id.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"tag", "a"}, {"tag", "zzz"}}, true},
      {{{"tag", "zzz"}}, false},
      {{{"tag", "a"}, {"type", "seed"}}, false},
      {{{"layer", "marts"}}, false},  // no layer at all
      {{{"lineage", "n/a"}}, true},
      {{{"lineage", "not_applicable"}}, false},
      {{{"decision", "unknown"}}, true},
      {{{"q", "ORDERS"}}, true},
      {{{"q", "shop.stg"}}, true},  // only in the id
      {{{"q", "customers"}}, false},
  };
  for (const Case& item : cases) {
    // The message shows just the first pair, enough to find the case in the list.
    EXPECT_EQ(CatalogQuery::from_pairs(item.pairs).matches(row), item.matches)
        << (item.pairs.empty() ? "" : item.pairs.front().first + "=" + item.pairs.front().second);
  }
}

TEST(CatalogSort, KeysBothWaysWithAbsentKeysLast) {
  // The type label is derived from the id's prefix, so the type sort can be checked without
  // another argument.
  const auto make = [](std::string id, std::string name, std::optional<std::string> layer, db::Decision decision) {
    CatalogRow row;
    row.id = std::move(id);
    row.name = std::move(name);
    row.layer = std::move(layer);
    row.type_label = row.id.starts_with("seed") ? "seed" : "model";
    row.decision.decision = decision;
    return row;
  };
  // Two rows share the name a and differ in id, two share the layer marts, two have no layer, and
  // two the decision Build, so ties and absent keys turn up in several sorts.
  const std::vector<CatalogRow> rows = {
      make("model.p.b", "b", "marts", db::Decision::Reuse),
      make("model.p.a2", "a", std::nullopt, db::Decision::Unknown),
      make("seed.p.c", "c", std::nullopt, db::Decision::Build),
      make("model.p.a1", "a", "staging", db::Decision::NeverBuilt),
      make("model.p.d", "d", "marts", db::Decision::Build),
  };
  struct Case {
    QueryPairs pairs;
    std::vector<std::string> ids;
  };
  // Decisions sort by their rank, not their text: Build, Reuse, NeverBuilt, Unknown. Build holds c
  // and d, so ascending gives c, d, b, a1, a2. Descending reverses the ranks but leaves c before
  // d, because the tie-break by name keeps its direction.
  const std::vector<Case> cases = {
      {{}, {"model.p.a1", "model.p.a2", "model.p.b", "seed.p.c", "model.p.d"}},
      {{{"desc", "1"}}, {"model.p.d", "seed.p.c", "model.p.b", "model.p.a1", "model.p.a2"}},
      // Rows without a layer last both ways; ties by name, then id, never reversed.
      {{{"sort", "layer"}}, {"model.p.b", "model.p.d", "model.p.a1", "model.p.a2", "seed.p.c"}},
      {{{"sort", "layer"}, {"desc", "1"}}, {"model.p.a1", "model.p.b", "model.p.d", "model.p.a2", "seed.p.c"}},
      {{{"sort", "decision"}}, {"seed.p.c", "model.p.d", "model.p.b", "model.p.a1", "model.p.a2"}},
      {{{"sort", "decision"}, {"desc", "true"}}, {"model.p.a2", "model.p.a1", "model.p.b", "seed.p.c", "model.p.d"}},
      {{{"sort", "type"}}, {"model.p.a1", "model.p.a2", "model.p.b", "model.p.d", "seed.p.c"}},
      // Never built by anyone: every key absent, so name then id.
      {{{"sort", "last_built"}, {"desc", "1"}}, {"model.p.a1", "model.p.a2", "model.p.b", "seed.p.c", "model.p.d"}},
  };
  for (const Case& item : cases) {
    // The sort works in place, so each case starts from a fresh copy and can't profit from the
    // order the last one left.
    std::vector<CatalogRow> sorted = rows;
    cat::sort(sorted, CatalogQuery::from_pairs(item.pairs));
    std::vector<std::string> ids;
    for (const CatalogRow& row : sorted) ids.push_back(row.id);
    EXPECT_EQ(ids, item.ids) << (item.pairs.empty() ? "default" : item.pairs.front().second);
  }

  // Build times order as their RFC 3339 texts; a row never built stays last descending too.
  std::vector<CatalogRow> built = rows;
  // Row 0 is b and row 2 is c. Descending puts b, built at 200, before c, built at 100, and the
  // three unbuilt rows follow by name.
  built[0].last_build = cat::BuildRef{1, "r", "r", sample::dbs::at(200)};
  built[2].last_build = cat::BuildRef{1, "r", "r", sample::dbs::at(100)};
  cat::sort(built, CatalogQuery::from_pairs(QueryPairs{{"sort", "last_built"}, {"desc", "1"}}));
  EXPECT_EQ(row_names(built), (std::vector<std::string>{"b", "c", "a", "a", "d"}));
}

// The server keeps each sort's order of every row on the base and only filters: the same rows,
// in the same order, on every page, as filtering and then sorting, for each sort both ways.
TEST(CatalogBase, KeptSortOrdersGiveTheSameDocuments) {
  const nuv_web::server::Snapshot snapshot = sample::recorded_snapshot();
  const db::Dashboard dashboard = snapshot.dashboard();
  const cat::CatalogBase kept = dashboard.catalog_base_at(snapshot, true, k_now);
  // Without kept orders both sides below would take the same path and the comparison would prove
  // nothing, so the test stops here.
  ASSERT_TRUE(kept.sorted);
  cat::CatalogBase each = kept;
  // Clearing the kept orders on a copy forces the path that filters and then sorts, which serves
  // as the reference.
  each.sorted = nullptr;
  const cat::CatalogBase copy = kept;  // shares the kept orders
  std::vector<QueryPairs> queries;
  // The last name is no known sort, so it covers the fall back to the default. Eight names both
  // ways and the three filtered queries below make 19 queries, each asked for three page choices.
  for (const char* sort : {"name", "type", "layer", "materialized", "decision", "last_built", "lineage", "nonsense"}) {
    queries.push_back({{"sort", sort}});
    queries.push_back({{"sort", sort}, {"desc", "1"}});
  }
  queries.push_back({{"tag", "core"}, {"sort", "decision"}});
  queries.push_back({{"type", "model"}, {"desc", "1"}});
  queries.push_back({{"q", "o"}, {"sort", "layer"}, {"desc", "1"}});
  for (const QueryPairs& pairs : queries) {
    const CatalogQuery query = CatalogQuery::from_pairs(pairs);
    // No page at all and two different pages: a wrong order can hide inside a full set of rows but
    // shows where the pages are cut.
    for (const std::optional<cat::RowPage> page :
         {std::optional<cat::RowPage>{}, std::optional<cat::RowPage>{cat::RowPage{1, 2}},
          std::optional<cat::RowPage>{cat::RowPage{2, 2}}}) {
      const cat::CatalogDocument want = cat::catalog_of(each, query, page);
      EXPECT_EQ(cat::catalog_of(kept, query, page), want) << pairs.front().first << "=" << pairs.front().second;
      // Asking the same base twice checks that answering a query doesn't disturb the orders it
      // keeps.
      EXPECT_EQ(cat::catalog_of(kept, query, page), want) << "asked again";
      EXPECT_EQ(cat::catalog_of(copy, query, page), want) << "from a copy";
    }
  }
}

TEST(CatalogHref, PercentEncodesEveryOtherByte) {
  // Letters, digits, dot, underscore, hyphen and tilde stay as they are. The link has no leading
  // slash, so it resolves against the page's base.
  EXPECT_EQ(cat::node_href("model.shop.orders_v2-x~"), "catalog/model.shop.orders_v2-x~");
  // A slash inside an id has to be encoded, or it would split the path into another segment.
  EXPECT_EQ(cat::node_href("model.a/b c"), "catalog/model.a%2Fb%20c");
  // Encoding goes byte by byte, so the two UTF-8 bytes of one accented letter become two escapes.
  EXPECT_EQ(cat::node_href("model.\xc3\xa9"), "catalog/model.%C3%A9");
}

TEST(CatalogFacets, OrdersCountsNotesAndSelections) {
  const nuv_web::server::Snapshot snapshot = sample::recorded_snapshot();
  // The two selections narrow the rows to none, yet the counts below still cover the whole
  // catalog: model=3 although no row is left. Selecting a value therefore doesn't change the
  // numbers beside the others.
  const cat::CatalogDocument document = catalog_of(snapshot, {{"layer", "gone"}, {"tag", "core"}});
  // Layers by their shallowest node (staging at depth 0, marts at 1), not by name; the selected
  // layer no node has comes last, with count 0.
  EXPECT_EQ(facet_listing(facet(document, "layer")), (std::vector<std::string>{"staging=1", "marts=2", "gone=0*"}));
  // Seed comes after view, so the values aren't in plain alphabetical order.
  EXPECT_EQ(facet_listing(facet(document, "materialized")),
            (std::vector<std::string>{"snapshot=1", "table=2", "view=1", "seed=1"}));
  EXPECT_EQ(facet_listing(facet(document, "type")), (std::vector<std::string>{"model=3", "seed=1", "snapshot=1"}));
  EXPECT_EQ(facet_listing(facet(document, "tag")), (std::vector<std::string>{"core=2*", "finance=1"}));
  // A decision no node has is still listed, with 0, so its place in the list is fixed; the label
  // check below relies on never_built being at index 2.
  EXPECT_EQ(facet_listing(facet(document, "decision")),
            (std::vector<std::string>{"build=2", "reuse=2", "never_built=0", "unknown=1"}));
  // Orders counts as parsed, customers as inferred and the python model as opaque. The seed, in
  // the graph without a confidence, and the snapshot, not in the graph, make up n/a=2.
  EXPECT_EQ(facet_listing(facet(document, "lineage")),
            (std::vector<std::string>{"parsed=1", "inferred=1", "observed=0", "unknown=0", "opaque=1", "n/a=2"}));
  EXPECT_EQ(facet(document, "decision").values[2].label, "Never built");
  EXPECT_EQ(facet(document, "lineage").note, "Column lineage from the SQL; seeds have none (n/a).");
  EXPECT_EQ(facet(document, "decision").note,
            "From the plan against the latest snapshot, made offline. Reuse is decided offline: a reused node's "
            "relation isn't checked by this plan (it is when a run starts).");
  EXPECT_FALSE(facet(document, "type").note.has_value());
  EXPECT_TRUE(document.rows.empty());  // the only layer selected is one no node has
  // The total is taken before filtering, so it stays 5 while the rows are empty.
  EXPECT_EQ(document.total, 5u);

  // An empty catalog: the fixed facets still list every value; the layer facet says so.
  const nuv_web::server::Snapshot empty(sample::GraphDocument{}, "target",
                                        nuv_lineage::graph::ColumnGraph::from_nodes({}));
  const cat::CatalogDocument none = catalog_of(empty, {});
  EXPECT_EQ(none.total, 0u);
  EXPECT_EQ(facet(none, "decision").values.size(), 4u);
  EXPECT_EQ(facet(none, "lineage").values.size(), 6u);
  EXPECT_TRUE(facet(none, "layer").values.empty());
  EXPECT_EQ(facet(none, "layer").note, "No layers: the project doesn't say.");
  EXPECT_FALSE(none.layer_source.has_value());
}

TEST(CatalogFacets, DepthsSurviveCyclesAndLongChains) {
  // A 20,000-long chain: the depth is found without recursion.
  std::vector<cat::CatalogNode> nodes;
  // Long enough that a walk using one stack frame per parent would risk overflowing the stack.
  constexpr int k_chain = 20'000;
  for (int index = 0; index < k_chain; ++index) {
    std::vector<std::string> parents;
    // Each node reads the one before it. The five-digit padding must match the format of the ids,
    // or the chain would break into unrelated nodes.
    if (index > 0) parents.push_back(fmt::format("model.p.n{:05}", index - 1));
    // Only the first node is in deep, the other 19,999 are in shallow. By name the order would be
    // the same, so the depth checks below carry the proof for the chain.
    nodes.push_back(sample::node(fmt::format("model.p.n{:05}", index), fmt::format("n{:05}", index), "model",
                                 index == 0 ? "deep" : "shallow", "view", std::move(parents)));
  }
  // A cycle: b and c read each other, and c is in the layer "aa".
  nodes.push_back(sample::node("model.q.b", "b", "model", "zz", "view", {"model.q.c"}));
  // With its parent reading it back, neither node has a root to count from; the walk has to stop
  // by itself.
  nodes.push_back(sample::node("model.q.c", "c", "model", "aa", "view", {"model.q.b"}));
  const nuv_web::server::Snapshot snapshot =
      nuv_web::server::Snapshot(sample::GraphDocument{}, "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
          .with_dashboard(db::Dashboard("p", "dev").with_catalog(cat::CatalogInput::make(std::move(nodes))));
  const cat::PlanDecisions decisions;
  const db::Dashboard dashboard = snapshot.dashboard();
  // Built by hand from empty decisions: depths depend on the parents alone, not on a plan.
  const cat::Context context(dashboard, decisions, snapshot.document, true);
  // Depth counts the steps to the farthest root, so the last of 20,000 nodes in a row is at
  // 19,999. An id that isn't in the catalog gets 0 rather than an error.
  EXPECT_EQ(context.depth("model.p.n19999"), 19'999u);
  EXPECT_EQ(context.depth("model.p.n00000"), 0u);
  EXPECT_EQ(context.depth("source.nowhere"), 0u);
  // Only bounded, because a depth within a cycle has no single right value.
  EXPECT_LE(context.depth("model.q.b"), 2u);
  EXPECT_LE(context.depth("model.q.c"), 2u);
  // "deep" holds only depth 0, "shallow" starts at depth 1; the cycle's layers tie at depth 1
  // or 2 and fall back to their names.
  const cat::CatalogDocument document = catalog_of(snapshot, {});
  const std::vector<std::string> layers = facet_listing(facet(document, "layer"));
  // Checked before indexing: deep, shallow, zz and aa. Only the first place is compared after
  // that, as the cycle's layers have no fixed depth.
  ASSERT_EQ(layers.size(), 4u);
  EXPECT_EQ(layers[0], "deep=1");
}

TEST(CatalogDecisions, WordingByPlanAndStoreState) {
  const nuv_web::server::Snapshot snapshot = sample::recorded_snapshot();
  const db::Dashboard dashboard = snapshot.dashboard();
  const cat::PlanDecisions planned = db::plan_decisions(dashboard, true, k_now);
  // The wording below is read from plan entries; without a plan it would come from the store's
  // state instead.
  ASSERT_NE(planned.plan, nullptr);
  const cat::Context context(dashboard, planned, snapshot.document, true);

  // The run is named by the first eight characters of its id. The summary says which component
  // changed, while the reason carries a label and a full sentence.
  const db::NodeDecision staging = db::decision_text(context, "model.shop.stg_orders");
  EXPECT_EQ(staging.decision, db::Decision::Build);
  EXPECT_EQ(staging.summary, "sql changed since run 0f5e2c1a");
  ASSERT_EQ(staging.reasons.size(), 1u);
  EXPECT_EQ(staging.reasons[0].label, "code changed");
  EXPECT_EQ(staging.reasons[0].message, "its code changed since run 0f5e2c1a");
  // A node can be reused without a recorded reason, and the summary then says so rather than
  // staying blank.
  EXPECT_EQ(db::decision_text(context, "seed.shop.raw_customers").summary, "no reason recorded");
  EXPECT_EQ(db::decision_text(context, "seed.shop.raw_customers").decision, db::Decision::Reuse);
  // Orders didn't change itself: its summary names the parent that builds and why, by display name
  // and not by id.
  EXPECT_EQ(db::decision_text(context, "model.shop.orders").summary, "stg_orders builds: its code changed");
  // The plan has no entry for the snapshot node. That is a normal answer, Unknown with a summary
  // and no reasons, not a failure.
  const db::NodeDecision absent = db::decision_text(context, "snapshot.shop.orders_snapshot");
  EXPECT_EQ(absent.decision, db::Decision::Unknown);
  EXPECT_EQ(absent.summary, "not in the plan");
  EXPECT_TRUE(absent.reasons.empty());
  EXPECT_EQ(planned.source.caveats, std::vector<std::string>{std::string(cat::k_offline_caveat)});
  // The number of the snapshot the plan was made against, the same 7 the sample's last builds
  // carry.
  EXPECT_EQ(planned.source.based_on, 7u);

  // Without a plan entry, by the store's state.
  struct Case {
    db::StoreState state;
    bool failed;
    db::Decision decision;
    std::string summary;
  };
  // With no plan, NoRuns and NoStore mean the node has never been built, while an unreadable store
  // or project leaves the answer unknown. Recorded appears twice because a plan error changes its
  // wording.
  const std::vector<Case> cases = {
      {db::StoreState::NoRuns, false, db::Decision::NeverBuilt, "no run recorded yet, so it builds next run"},
      {db::StoreState::NoStore, false, db::Decision::NeverBuilt,
       "no state store yet: nothing was ever recorded, so it builds next run"},
      {db::StoreState::Unreadable, false, db::Decision::Unknown,
       "the state store can't be read, so the decision isn't known"},
      {db::StoreState::ProjectUnreadable, false, db::Decision::Unknown,
       "the project can't be read, so the decision isn't known"},
      {db::StoreState::Recorded, false, db::Decision::Unknown, "not in the plan"},
      {db::StoreState::Recorded, true, db::Decision::Unknown, "the plan couldn't be made, so the decision isn't known"},
  };
  for (const Case& item : cases) {
    // No plan is set, so the state and the error are what the wording has to go on.
    cat::PlanDecisions facts;
    facts.source.state = item.state;
    if (item.failed) facts.source.error = "the manifest is gone";
    const cat::Context bare(dashboard, facts, snapshot.document, true);
    // Orders has a last build in the sample, yet NoRuns and NoStore still give NeverBuilt: the
    // state decides here, not the node's build record.
    const db::NodeDecision decision = db::decision_text(bare, "model.shop.orders");
    EXPECT_EQ(decision.decision, item.decision) << item.summary;
    EXPECT_EQ(decision.summary, item.summary);
    EXPECT_TRUE(decision.reasons.empty());
  }
}

TEST(CatalogDecisions, PlanErrorsShownOnlyOnLoopbackAndRunIdsShortened) {
  // A copy to edit. Entry 0 must be the one for model.shop.customers, since the checks below read
  // the changed reasons from that node.
  auto plan = sample::dbs::plan();
  // The same id stands twice, so replacing just the first match would fail the test, and the third
  // id belongs to a run that isn't listed.
  plan.entries[0].reasons = {{nuv_core::state::ReasonCode::CodeChanged,
                              "since " + std::string(sample::dbs::k_run) + " and " + std::string(sample::dbs::k_run) +
                                  "; not r-unlisted-run"}};
  plan.entries[0].changed_components = {"sql", "config"};
  // Put together by hand because the edited plan has to go in when the dashboard is made; the
  // graph and catalog are the usual ones.
  const auto shop = nuv_web::server::Snapshot(sample::graph(), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
                        .with_dashboard(sample::dbs::dashboard(sample::dbs::recorded(
                                            std::make_shared<const nuv_core::state::ExecutionPlan>(plan)))
                                            .with_catalog(sample::input()));
  const db::Dashboard dashboard = shop.dashboard();
  const cat::PlanDecisions planned = db::plan_decisions(dashboard, true, k_now);
  const cat::Context context(dashboard, planned, shop.document, true);
  // Both occurrences shortened; the unlisted run's id is a last build's, so it is shortened too.
  const db::NodeDecision customers = db::decision_text(context, "model.shop.customers");
  EXPECT_EQ(customers.reasons.at(0).message, "since 0f5e2c1a and 0f5e2c1a; not r-unlist");
  // A reused node whose first reason is code_changed stays reused, and its summary says what
  // changed since its last build.
  EXPECT_EQ(customers.decision, db::Decision::Reuse);
  // The run named here is the node's own last build, the older one, and not the run its reason
  // mentions.
  EXPECT_EQ(customers.summary, "sql, config changed since run 9d8c7b6a");

  // The plan slot holds an error text instead of a plan, which stands for a plan that couldn't be
  // made.
  const auto failing = nuv_web::server::Snapshot(sample::graph(), "target", nuv_lineage::graph::ColumnGraph::from_nodes({}))
                           .with_dashboard(sample::dbs::dashboard(sample::dbs::recorded(
                                               std::unexpected(std::string("manifest.json is missing"))))
                                               .with_catalog(sample::input()));
  // The flag decides who sees the cause: with true the document carries the original message, with
  // false a general one that points to the log.
  EXPECT_EQ(catalog_of(failing, {}, true).decisions.error, "manifest.json is missing");
  const cat::CatalogDocument remote = catalog_of(failing, {}, false);
  EXPECT_EQ(remote.decisions.error, "the plan couldn't be made; see the server log");
  EXPECT_TRUE(remote.decisions.caveats.empty());
  // The rows are still served without a plan, and their summaries never quote the cause.
  EXPECT_EQ(remote.rows.at(0).decision.summary, "the plan couldn't be made, so the decision isn't known");
}

TEST(CatalogDocument, GoldenDocuments) {
  const nuv_web::server::Snapshot snapshot = sample::recorded_snapshot();
  nuv_testing::expect_golden("catalog/catalog.json", cat::to_json(catalog_of(snapshot, {})));
  // Type, tag, search, sort and direction together. Type and tag leave orders and customers; the
  // search, trimmed and without regard to case, then leaves orders alone.
  nuv_testing::expect_golden(
      "catalog/catalog_filtered.json",
      cat::to_json(catalog_of(snapshot, {{"type", "model"}, {"tag", "core"}, {"sort", "layer"}, {"desc", "1"},
                                         {"q", " ORDERS "}})));
  // A dashboard without a state store, asked for a tag no node has, so the stored document holds
  // the missing store and the selected but empty value at once.
  const nuv_web::server::Snapshot none =
      sample::snapshot(sample::dbs::dashboard(db::NoStore{{".nuv/state.db", "/work/shop/.nuv/state.db"}}));
  nuv_testing::expect_golden("catalog/catalog_no_store.json", cat::to_json(catalog_of(none, {{"tag", "nothing"}})));

  const auto model = snapshot.dashboard().model_at(snapshot, "model.shop.orders", true, k_now);
  // Stops before the optional is dereferenced in the next line.
  ASSERT_TRUE(model.has_value());
  nuv_testing::expect_golden("catalog/node_orders.json", cat::to_json(*model));
}

TEST(ModelView, ColumnsTestsLinksAndChecks) {
  const nuv_web::server::Snapshot snapshot = sample::recorded_snapshot();
  const db::Dashboard dashboard = snapshot.dashboard();
  // Ids are matched exactly, case included, unlike column names.
  EXPECT_FALSE(dashboard.model_at(snapshot, "model.shop.ORDERS", true, k_now).has_value());
  // The source is in the lineage graph and is a parent of orders, but it isn't a catalog node, so
  // it has no page.
  EXPECT_FALSE(dashboard.model_at(snapshot, "source.shop.raw.payments", true, k_now).has_value());

  const cat::NodeDocument orders = *dashboard.model_at(snapshot, "model.shop.orders", true, k_now);
  // The cases below are paired with the columns by position, so a different number would make the
  // indexing meaningless or run past the end.
  ASSERT_EQ(orders.columns.size(), 4u);
  // as_of and stale say whether a warehouse time is present and whether the column is flagged as
  // possibly gone.
  struct Case {
    std::string name;
    std::optional<cat::TypeSource> source;
    bool as_of;
    bool stale;
    std::vector<std::string> upstream;
    std::vector<std::string> tests;
  };
  // The order is that of the sample's columns. The test recorded for ORDER_ID shows up under
  // order_id, and total collects three edges, one of which names it Total.
  const std::vector<Case> cases = {
      // A declared type has no warehouse time.
      {"order_id", cat::TypeSource::Declared, false, false, {}, {"not_null"}},
      // Warehouse-only, but an edge ends in it (names compared lower-cased).
      {"AMOUNT", cat::TypeSource::Warehouse, true, false, {"stg_orders.amount"}, {}},
      // Its own column bare, other nodes by display name (a source by its names entry);
      // duplicates once.
      {"total", cat::TypeSource::Warehouse, true, false, {"amount", "raw.payments.paid", "stg_orders.amount"}, {}},
      // Known from the warehouse and the declarations: never stale.
      {"note", cat::TypeSource::Warehouse, true, false, {}, {}},
  };
  for (std::size_t index = 0; index < cases.size(); ++index) {
    const cat::ColumnView& view = orders.columns[index];
    const Case& item = cases[index];
    EXPECT_EQ(view.name, item.name);
    EXPECT_EQ(view.type_source, item.source) << item.name;
    EXPECT_EQ(view.type_as_of.has_value(), item.as_of) << item.name;
    EXPECT_EQ(view.possibly_stale, item.stale) << item.name;
    EXPECT_EQ(view.upstream, item.upstream) << item.name;
    EXPECT_EQ(view.tests, item.tests) << item.name;
    EXPECT_FALSE(view.upstream_inferred) << item.name;  // parsed lineage
  }
  // Upstream links by name: raw.payments (a source, no link), raw_customers, stg_orders.
  ASSERT_EQ(orders.upstream.size(), 3u);
  EXPECT_EQ(orders.upstream[0].name, "raw.payments");
  EXPECT_FALSE(orders.upstream[0].href.has_value());
  EXPECT_EQ(orders.upstream[2].href, "catalog/model.shop.stg_orders");
  // Orders doesn't list its readers; the link is found because the snapshot node names orders as a
  // parent.
  ASSERT_EQ(orders.downstream.size(), 1u);
  EXPECT_EQ(orders.downstream[0].id, "snapshot.shop.orders_snapshot");
  // Tests passed in the recorded run; only direct tests show that outcome.
  ASSERT_TRUE(orders.checks_passed.has_value());
  EXPECT_FALSE(orders.checks_passed->checks_changed_since);
  EXPECT_TRUE(orders.tests[0].last_outcome.has_value());
  EXPECT_EQ(orders.tests[1].kind, cat::TestKind::Unit);
  EXPECT_FALSE(orders.tests[2].last_outcome.has_value());
  // Both links are relative and carry the id as a query value, where the node's own page has it in
  // the path.
  EXPECT_EQ(orders.links.lineage, "lineage?node=model.shop.orders");
  EXPECT_EQ(orders.links.why, "state/plan?node=model.shop.orders");
  EXPECT_EQ(orders.file, "models/marts/orders.sql");
  // The same flag that hides plan errors also withholds the file path.
  EXPECT_FALSE(dashboard.model_at(snapshot, "model.shop.orders", false, k_now)->file.has_value());

  // Warehouse-only with no edge into the node at all: possibly stale; inferred lineage.
  const cat::NodeDocument customers = *dashboard.model_at(snapshot, "model.shop.customers", true, k_now);
  // customer_id is declared as well as seen in the warehouse, so it isn't in doubt; lifetime is
  // known from the warehouse alone and no edge ends in it.
  EXPECT_FALSE(customers.columns[0].possibly_stale);
  EXPECT_TRUE(customers.columns[1].possibly_stale);
  // The parent's display name and column. The inferred flag below follows from the confidence the
  // graph gives customers, where orders, being exact, has it off.
  EXPECT_EQ(customers.columns[0].upstream, std::vector<std::string>{"raw_customers.id"});
  EXPECT_TRUE(customers.columns[0].upstream_inferred);

  // The seed's checks changed since the tested run; the python model's empty code is no code.
  const cat::NodeDocument seed = *dashboard.model_at(snapshot, "seed.shop.raw_customers", true, k_now);
  EXPECT_EQ(seed.type_label, "seed");
  ASSERT_TRUE(seed.checks_passed.has_value());
  // The recorded digest no longer stands for the present checks, so the seed's test shows no
  // outcome although the run passed and the test is a direct one.
  EXPECT_TRUE(seed.checks_passed->checks_changed_since);
  EXPECT_FALSE(seed.tests.at(0).last_outcome.has_value());
  const cat::NodeDocument staging = *dashboard.model_at(snapshot, "model.shop.stg_orders", true, k_now);
  // The language goes into the label, so the same resource type reads differently for a python
  // model.
  EXPECT_EQ(staging.type_label, "python model");
  EXPECT_EQ(staging.lineage, cat::LineageConfidence::Opaque);
  EXPECT_EQ(staging.code.language, "python");
  EXPECT_FALSE(staging.code.raw.has_value());
  // Not in the served graph: n/a, no notes.
  const cat::NodeDocument snap = *dashboard.model_at(snapshot, "snapshot.shop.orders_snapshot", true, k_now);
  // Being absent from the graph counts as not applicable, not as unknown lineage.
  EXPECT_EQ(snap.lineage, cat::LineageConfidence::NotApplicable);
  EXPECT_TRUE(snap.lineage_notes.empty());
}

}  // namespace
