/*
 * Tests the build of a lineage graph from project nodes, and the cache key on its own. A build
 * test scripts the analyzer with an answer, a failure or an exception per SQL text, runs the build
 * over a MemoryCache, and checks the graph, the counters and what the analyzer was asked or shown.
 * The SQL texts are mostly plain labels that tie a node to its scripted answer, so the two
 * spellings have to match. The cache key test puts the hashed bytes together by hand, which pins
 * the key's exact format.
 */
#include <nuv_lineage/build/build.hpp>

#include "lineage_fixtures.hpp"

#include <nuv_core/state/digest.hpp>
#include <nuv_testing/scripted_analyzer.hpp>

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace nuv_lineage::build {
namespace {

using namespace lineage_test;
using nuv_testing::ScriptedAnalyzer;
using project::LineageNode;
using Columns = std::vector<std::string>;
using nuv_sdk::contracts::sql_lineage::RelationColumns;

// A small shop: a source and a seed, a staging model over the source, a fact model over staging,
// the seed and a parent the project lacks, a Python model and a snapshot over staging.
std::vector<LineageNode> shop_nodes() {
  // Tests below change nodes by position: 1 is the customers seed and 2 the staging model, so a
  // new node belongs at the end.
  return {
      lineage_node("source.raw_orders", "main.raw_orders", {}, std::nullopt, Columns{"id", "amount", "status"}, NodeKind::Source),
      lineage_node("seed.customers", "main.customers", {}, std::nullopt, Columns{"id", "name"}, NodeKind::Seed),
      lineage_node("model.stg", "main.stg", {"source.raw_orders"}, "select stg", Columns{"catalog_only"}),
      lineage_node("model.fct", "main.fct", {"missing.x", "model.stg", "seed.customers"}, "select fct", std::nullopt),
      lineage_node("model.py", "main.py", {"model.stg"}, std::nullopt, Columns{"score"}),
      lineage_node("snapshot.snap", "main.snap", {"model.stg"}, std::nullopt, Columns{"order_id", "dbt_valid_from"},
                   NodeKind::Snapshot),
  };
}

// Each SQL text has to be spelled as in shop_nodes. Both answers read only relations of the node's
// own parents; the cache counts of later tests rest on that, since an answer that reads further
// isn't stored.
void script_shop(ScriptedAnalyzer& analyzer) {
  analyzer.answer("select stg", query({out("order_id", {{col("main.raw_orders", "id"), k_identity}}),
                                       out("amount", {{col("main.raw_orders", "amount"), k_transformation}})},
                                      {{col("main.raw_orders", "status"), k_filter}}, {rel("main.raw_orders")}));
  analyzer.answer("select fct", query({out("order_id", {{col("main.stg", "order_id"), k_identity}}),
                                       out("customer", {{col("main.customers", "name"), k_identity}})},
                                      {{col("main.stg", "order_id"), k_join}}, {rel("main.stg"), rel("main.customers")}));
}

// Unwraps a build that is expected to succeed. On an error it records a failure with the error's
// text and returns an empty build; ADD_FAILURE is used because the ASSERT macros can't appear in a
// function that returns a value.
LineageBuild built(const std::vector<LineageNode>& nodes, const ScriptedAnalyzer& analyzer, const cache::LineageCache& cache) {
  std::expected<LineageBuild, BuildError> result = build(nodes, analyzer, cache);
  if (!result) ADD_FAILURE() << to_string(result.error());
  return result ? std::move(*result) : LineageBuild{graph::ColumnGraph::from_nodes({}), 0, 0, 0, 0, {}};
}

TEST(LineageBuild, ShopInWavesWithCountsAndFallbackColumns) {
  ScriptedAnalyzer analyzer;
  script_shop(analyzer);
  const cache::MemoryCache cache;
  const LineageBuild result = built(shop_nodes(), analyzer, cache);
  // The source and the seed come first, then staging, then the fact model, the Python model and
  // the snapshot together. The parent missing.x matches no node and holds nothing up.
  EXPECT_EQ(result.waves, 3u);
  // Only the two models with SQL are analysed.
  EXPECT_EQ(result.analyzed, 2u);
  EXPECT_EQ(result.cached, 0u);
  EXPECT_EQ(result.opaque, 2u);  // the Python model and the snapshot; the seed and source are not
  EXPECT_EQ(result.unmatched_parents, (std::set<std::string>{"missing.x"}));
  // Once for the whole build, not once per analysed node.
  EXPECT_EQ(analyzer.versions_asked(), 1u);

  const graph::NodeLineage* stg = result.graph.node("model.stg");
  ASSERT_NE(stg, nullptr);
  EXPECT_EQ(stg->columns, (Columns{"order_id", "amount"}));  // analysed names over the catalog's
  EXPECT_EQ(stg->parent_relations, std::vector<RelationName>{rel("main.raw_orders")});
  ASSERT_TRUE(stg->cache_key);
  // The key is a SHA-256 digest in hex: 32 bytes, 64 digits.
  EXPECT_EQ(stg->cache_key->size(), 64u);

  const graph::NodeLineage* fct = result.graph.node("model.fct");
  ASSERT_NE(fct, nullptr);
  // The relations keep the order of the parents' ids, with the unmatched missing.x left out.
  EXPECT_EQ(fct->parent_relations, (std::vector<RelationName>{rel("main.stg"), rel("main.customers")}));
  // Staging's analysed outputs, not its catalog columns, and the seed's catalog columns.
  EXPECT_EQ(analyzer.seen("select fct"), (ScriptedAnalyzer::Seen{{rel("main.customers"), Columns{"id", "name"}},
                                                                 {rel("main.stg"), Columns{"order_id", "amount"}}}));

  // None of these four has SQL, so there is nothing to analyse and nothing to key.
  for (const char* id : {"model.py", "snapshot.snap", "seed.customers", "source.raw_orders"}) {
    SCOPED_TRACE(id);
    const graph::NodeLineage* other = result.graph.node(id);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->lineage, nullptr);
    EXPECT_EQ(other->cache_key, std::nullopt);
  }
  EXPECT_EQ(result.graph.node("model.py")->columns, Columns{"score"});
  // Neither node has a lineage, so the kind and the parents decide: a model is opaque, a seed
  // without parents isn't.
  EXPECT_TRUE(graph::is_opaque(*result.graph.node("model.py")));
  EXPECT_FALSE(graph::is_opaque(*result.graph.node("seed.customers")));
}

TEST(LineageBuild, EmptyProjectStillAsksTheVersionOnce) {
  const ScriptedAnalyzer analyzer;
  const cache::MemoryCache cache;
  const LineageBuild result = built({}, analyzer, cache);
  EXPECT_EQ(result.graph, graph::ColumnGraph::from_nodes({}));
  EXPECT_EQ(std::tie(result.analyzed, result.cached, result.opaque, result.waves), std::make_tuple(0u, 0u, 0u, 0u));
  EXPECT_TRUE(result.unmatched_parents.empty());
  // Asked even though there is no query to make a key for.
  EXPECT_EQ(analyzer.versions_asked(), 1u);
}

// A project that must not build, with the error kind and the whole message expected.
struct FailureCase {
  std::string_view name;
  std::vector<LineageNode> nodes;
  BuildErrorKind kind;
  std::string_view text;
};

TEST(LineageBuild, FailuresInTheirOrderWithTheirTexts) {
  // Together the cases fix which error wins: a repeated id over a relation built twice, and that
  // over a cycle. A source doesn't count as building its relation, so the message about m.x names
  // the seed and the snapshot. Analysis errors go by wave first and by name within a wave: b waits
  // for the seed c, so the failure of a, one wave earlier, is the one reported.
  const FailureCase cases[] = {
      {"repeated id", {lineage_node("a", "m.a", {}, std::nullopt, {}), lineage_node("a", "m.b", {}, std::nullopt, {})},
       BuildErrorKind::DuplicateNode, "duplicate node id `a`"},
      {"two models on one relation, the earlier first",
       {lineage_node("z", "m.x", {}, std::nullopt, {}), lineage_node("a", "m.x", {}, std::nullopt, {})},
       BuildErrorKind::DuplicateRelation, "nodes `z` and `a` both build `m.x`"},
      {"the name is tested before the relation",
       {lineage_node("a", "m.x", {}, std::nullopt, {}), lineage_node("a", "m.x", {}, std::nullopt, {})},
       BuildErrorKind::DuplicateNode, "duplicate node id `a`"},
      {"a seed and a snapshot on one relation, after a source there",
       {lineage_node("source.x", "m.x", {}, std::nullopt, {}, NodeKind::Source),
        lineage_node("seed.x", "m.x", {}, std::nullopt, {}, NodeKind::Seed),
        lineage_node("snapshot.x", "m.x", {}, std::nullopt, {}, NodeKind::Snapshot)},
       BuildErrorKind::DuplicateRelation, "nodes `seed.x` and `snapshot.x` both build `m.x`"},
      {"uniqueness before the cycle",
       {lineage_node("a", "m.a", {"b"}, std::nullopt, {}), lineage_node("b", "m.b", {"a"}, std::nullopt, {}),
        lineage_node("c", "m.a", {}, std::nullopt, {})},
       BuildErrorKind::DuplicateRelation, "nodes `a` and `c` both build `m.a`"},
      {"a cycle of two", {lineage_node("a", "m.a", {"b"}, std::nullopt, {}), lineage_node("b", "m.b", {"a"}, std::nullopt, {})},
       BuildErrorKind::DependencyCycle, "dependency cycle: a → b → a"},
      {"the first failing analysis by name within the wave",
       {lineage_node("m2", "m.b", {}, "fails too", {}), lineage_node("m1", "m.a", {}, "fails", {})},
       BuildErrorKind::AnalyzerFailed, "analyzer failed on `m1`: the parser gave up"},
      {"an earlier wave's failure first",
       {lineage_node("a", "m.a", {}, "fails too", {}), lineage_node("b", "m.b", {"c"}, "fails", {}),
        lineage_node("c", "m.c", {}, std::nullopt, {}, NodeKind::Seed)},
       BuildErrorKind::AnalyzerFailed, "analyzer failed on `a`: out of words"},
      {"an exception on a pool thread fails that node", {lineage_node("m", "m.a", {}, "throws", {})},
       BuildErrorKind::AnalyzerFailed, "analyzer failed on `m`: stack exhausted"},
  };
  ScriptedAnalyzer analyzer;
  // An error returned by the analyzer and an exception thrown from it must both end as
  // AnalyzerFailed with the text given here.
  analyzer.fail("fails", "the parser gave up").fail("fails too", "out of words").throw_on("throws", "stack exhausted");
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so that no case can draw on what an earlier one stored.
    const cache::MemoryCache cache;
    std::expected<LineageBuild, BuildError> result = build(c.nodes, analyzer, cache);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(to_string(result.error()), c.text);
  }
}

TEST(LineageBuild, OfManyThrowingTasksOnThePoolTheFirstByNameIsReported) {
  ScriptedAnalyzer analyzer("scripted/1", false);
  std::vector<LineageNode> nodes;
  for (int model = 0; model < 64; ++model) {
    const std::string name = fmt::format("model.m{:02}", model);
    // Every third model throws, from 02 to 62, which makes 21 of the 64. The name serves as the
    // SQL text too, so it is also what the exception is scripted on.
    if (model % 3 == 2) analyzer.throw_on(name, fmt::format("thrown by {}", name));
    nodes.push_back(lineage_node(name, "m." + name, {}, name, std::nullopt));
  }
  // With the input reversed, taking the first throwing node in input order would report m62
  // instead of m02.
  std::reverse(nodes.begin(), nodes.end());
  // The limit holds for as long as this object lives, so it has to stay in scope through all
  // rounds.
  const tbb::global_control two_threads(tbb::global_control::max_allowed_parallelism, 2);
  // Which task throws first can differ from run to run; the node reported must not.
  for (int round = 0; round < 5; ++round) {
    const cache::MemoryCache cache;
    std::expected<LineageBuild, BuildError> result = build(nodes, analyzer, cache);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "analyzer failed on `model.m02`: thrown by model.m02");
  }
}

TEST(LineageBuild, AFailingWaveKeepsWhatItsOtherNodesCached) {
  ScriptedAnalyzer analyzer;
  analyzer.fail("fails", "no").answer("works", query({}, {}, {}));
  const cache::MemoryCache cache;
  // Neither node has parents, so both are in one wave, and the answer for b must reach the cache
  // although a fails.
  const std::vector<LineageNode> nodes{lineage_node("a", "m.a", {}, "fails", {}), lineage_node("b", "m.b", {}, "works", {})};
  ASSERT_FALSE(build(nodes, analyzer, cache));
  // The key is made by hand from the analyzer's version, b's SQL and no relations, as b has no
  // parents.
  const std::shared_ptr<const QueryLineage> kept = cache.get(cache_key("scripted/1", "works", {}));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, query({}, {}, {}));
}

TEST(LineageBuild, WavesFollowTheLongestPathAndSelfParentsAreNoCycle) {
  const ScriptedAnalyzer analyzer;
  const cache::MemoryCache cache;
  // The four nodes take one wave each: d waits for c, although its other parent a is done in the
  // first wave. That a names itself as a parent adds no wave and no cycle.
  const std::vector<LineageNode> nodes{
      lineage_node("a", "m.a", {"a"}, std::nullopt, {}, NodeKind::Seed),
      lineage_node("b", "m.b", {"a"}, std::nullopt, {}),
      lineage_node("c", "m.c", {"b"}, std::nullopt, {}),
      lineage_node("d", "m.d", {"a", "c"}, std::nullopt, {}),
  };
  const LineageBuild result = built(nodes, analyzer, cache);
  EXPECT_EQ(result.waves, 4u);  // d's parents are in waves 0 and 2
  // A seed naming itself: its own relation is its parent relation, so it counts as opaque.
  EXPECT_EQ(result.graph.node("a")->parent_relations, std::vector<RelationName>{rel("m.a")});
  EXPECT_TRUE(result.unmatched_parents.empty());
}

TEST(LineageBuild, SecondBuildOnOneCacheTakesEveryStoredAnalysisFromIt) {
  ScriptedAnalyzer analyzer;
  script_shop(analyzer);
  const cache::MemoryCache cache;
  const LineageBuild first = built(shop_nodes(), analyzer, cache);
  const LineageBuild second = built(shop_nodes(), analyzer, cache);
  // The first build made both analyses and the second none, so the count stays at two. Each build
  // still accounts for both queries, as analysed or as cached.
  EXPECT_EQ(analyzer.analyses(), 2u);
  EXPECT_EQ(std::tie(second.analyzed, second.cached), std::make_tuple(0u, 2u));
  EXPECT_EQ(first.analyzed + first.cached, second.analyzed + second.cached);
  EXPECT_EQ(second.graph, first.graph);  // same keys, same lineage
}

// A build over the cache of an earlier one, with its graph: the nodes whose key is unchanged hold
// the earlier graph's lineage itself, the graph shares its indexes, and it is the graph a build on
// a fresh cache makes.
TEST(LineageBuild, LaterBuildHoldsTheEarlierLineageAndIndexes) {
  ScriptedAnalyzer analyzer;
  script_shop(analyzer);
  const cache::MemoryCache cache;
  const LineageBuild first = built(shop_nodes(), analyzer, cache);
  // Gets the first build's graph besides its cache; the test above passes the cache alone.
  const std::expected<LineageBuild, BuildError> second = build(shop_nodes(), analyzer, cache, &first.graph);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(analyzer.analyses(), 2u);
  for (const auto& [id, node] : first.graph.nodes()) {
    SCOPED_TRACE(id);
    // Compares pointers: an equal copy of the lineage would fail here. For nodes without SQL both
    // are null.
    EXPECT_EQ(second->graph.node(id)->lineage, node.lineage);
  }
  // The addresses are compared, as equal indexes built a second time would not show any sharing.
  EXPECT_EQ(&second->graph.uses(), &first.graph.uses());
  EXPECT_EQ(&second->graph.readers(), &first.graph.readers());
  const cache::MemoryCache fresh_cache;
  // Sharing must not show in the result: a build that starts from nothing gives an equal graph.
  EXPECT_EQ(second->graph, built(shop_nodes(), analyzer, fresh_cache).graph);
}

// A changed SQL text, or a parent whose known columns changed, gives the node a new key and a
// fresh analysis; the others keep the earlier lineage.
TEST(LineageBuild, ChangedSqlOrParentColumnsAreAnalysedAgain) {
  ScriptedAnalyzer analyzer;
  script_shop(analyzer);
  // Has the same output names as the first staging query and only drops the filter on status.
  // Staging's known columns therefore stay as they were, and the fact model that reads them keeps
  // its key.
  analyzer.answer("select stg again", query({out("order_id", {{col("main.raw_orders", "id"), k_identity}}),
                                             out("amount", {{col("main.raw_orders", "amount"), k_transformation}})},
                                            {}, {rel("main.raw_orders")}));
  const cache::MemoryCache cache;
  const LineageBuild first = built(shop_nodes(), analyzer, cache);
  struct Case {
    std::string_view change;
    std::function<void(std::vector<LineageNode>&)> apply;
    std::set<std::string> analysed_again;
  };
  // The first case changes a node's own text; the second changes only what the fact query is told
  // about a parent. The positions are those of shop_nodes.
  const Case cases[] = {
      {"the staging SQL", [](std::vector<LineageNode>& nodes) { nodes[2].sql = "select stg again"; }, {"model.stg"}},
      {"a column of the customers seed", [](std::vector<LineageNode>& nodes) { nodes[1].columns->push_back("email"); },
       {"model.fct"}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.change);
    std::vector<LineageNode> nodes = shop_nodes();
    test_case.apply(nodes);
    // Taken before the build because the analyzer counts on across the cases.
    const std::uint64_t analyses = analyzer.analyses();
    // Both cases start from the first graph, not from each other's result.
    const std::expected<LineageBuild, BuildError> later = build(nodes, analyzer, cache, &first.graph);
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(analyzer.analyses(), analyses + test_case.analysed_again.size());
    EXPECT_EQ(later->analyzed, test_case.analysed_again.size());
    for (const auto& [id, node] : later->graph.nodes()) {
      SCOPED_TRACE(id);
      // Nodes without SQL have no analysis that could be kept or made again.
      if (node.lineage == nullptr) continue;
      if (test_case.analysed_again.contains(id)) {
        EXPECT_NE(node.cache_key, first.graph.node(id)->cache_key);
      } else {
        // The pointer itself, so the earlier lineage object has to be held on to.
        EXPECT_EQ(node.lineage, first.graph.node(id)->lineage);
      }
    }
    const cache::MemoryCache fresh_cache;
    // However much was reused, the graph must equal one built from the same nodes with an empty
    // cache.
    EXPECT_EQ(later->graph, built(nodes, analyzer, fresh_cache).graph);
  }
}

TEST(LineageBuild, QueryReadingBeyondItsParentsIsNeverStored) {
  ScriptedAnalyzer analyzer;
  // Reads its own relation (an incremental model) and a table outside the project.
  analyzer.answer("incremental", query({out("id", {{col("main.inc", "id"), k_identity}})}, {}, {rel("main.inc")}));
  // Reads the parent's main.a as well: one relation beyond the parents is enough to keep the
  // answer out of the cache.
  analyzer.answer("external", query({out("id", {{col("ext.t", "id"), k_identity}})}, {}, {rel("ext.t"), rel("main.a")}));
  const cache::MemoryCache cache;
  const std::vector<LineageNode> nodes{
      lineage_node("a", "main.a", {}, std::nullopt, Columns{"id"}, NodeKind::Seed),
      lineage_node("inc", "main.inc", {"a"}, "incremental", std::nullopt),
      lineage_node("ext", "main.ext", {"a"}, "external", std::nullopt),
  };
  // The result is dropped; this build is there to give the cache a chance to store something.
  built(nodes, analyzer, cache);
  const LineageBuild second = built(nodes, analyzer, cache);
  // Nothing was stored, so each build analyses both queries: 2 + 2 = 4 analyses.
  EXPECT_EQ(std::tie(second.analyzed, second.cached), std::make_tuple(2u, 0u));
  EXPECT_EQ(analyzer.analyses(), 4u);
}

TEST(LineageBuild, OpaqueOrEmptyAnalysesPassOnTheKnownColumns) {
  ScriptedAnalyzer analyzer;
  analyzer.answer("opaque", opaque_query({rel("m.src")}));
  analyzer.answer("no outputs", query({}, {}, {rel("m.src")}));
  analyzer.answer("reads both", query({}, {}, {rel("m.opaque"), rel("m.empty")}));
  const cache::MemoryCache cache;
  const std::vector<LineageNode> nodes{
      lineage_node("src", "m.src", {}, std::nullopt, Columns{"id"}, NodeKind::Source),
      lineage_node("opaque", "m.opaque", {"src"}, "opaque", Columns{"catalog_a"}),
      lineage_node("empty", "m.empty", {"src"}, "no outputs", Columns{"catalog_b"}),
      lineage_node("down", "m.down", {"empty", "opaque"}, "reads both", std::nullopt),
  };
  const LineageBuild result = built(nodes, analyzer, cache);
  // An answer without outputs is not opaque, so only the other node is counted.
  EXPECT_EQ(result.opaque, 1u);
  EXPECT_EQ(result.graph.node("opaque")->columns, Columns{"catalog_a"});
  // The graph keeps the empty list from the analysis, while the reader of this node is shown the
  // catalog's catalog_b, as the next check says.
  EXPECT_EQ(result.graph.node("empty")->columns, Columns{});
  EXPECT_EQ(analyzer.seen("reads both"),
            (ScriptedAnalyzer::Seen{{rel("m.empty"), Columns{"catalog_b"}}, {rel("m.opaque"), Columns{"catalog_a"}}}));
}

// Declared columns of a node whose query can't say which columns it makes may be only some of
// its relation's: the analyzer is told so, and so are readers of a `*` that passes them on. A
// catalog's columns, a source's or seed's declarations and a traced model's outputs are all of
// them.
TEST(LineageBuild, DeclaredColumnsOfOpaqueNodesMayBeOnlySome) {
  ScriptedAnalyzer analyzer;
  analyzer.answer("opaque", opaque_query({rel("m.src")}));
  QueryLineage star = query({out("id", {{col("m.stg", "id"), k_identity}})}, {}, {rel("m.stg")});
  // The queries "star" and "named" read the same column of m.stg. Only this one marks the relation
  // as read through a wildcard, which is what hands stg's declaration on.
  star.wildcard_relations = {rel("m.stg")};
  analyzer.answer("star", star);
  analyzer.answer("named", query({out("id", {{col("m.stg", "id"), k_identity}})}, {}, {rel("m.stg")}));
  analyzer.answer("reads both", query({}, {}, {rel("m.loc"), rel("m.named"), rel("m.cat"), rel("m.seed"), rel("m.py")}));
  // Takes a copy of the node and marks its columns as declared rather than taken from a catalog.
  auto declared = [](LineageNode node) {
    node.columns_declared = true;
    return node;
  };
  const cache::MemoryCache cache;
  const std::vector<LineageNode> nodes{
      lineage_node("src", "m.src", {}, std::nullopt, std::nullopt, NodeKind::Source),
      declared(lineage_node("seed", "m.seed", {}, std::nullopt, Columns{"a"}, NodeKind::Seed)),
      declared(lineage_node("stg", "m.stg", {"src"}, "opaque", Columns{"id"})),
      declared(lineage_node("py", "m.py", {"src"}, std::nullopt, Columns{"p"})),
      lineage_node("cat", "m.cat", {"src"}, "opaque", Columns{"c"}),
      lineage_node("loc", "m.loc", {"stg"}, "star", std::nullopt),
      declared(lineage_node("named", "m.named", {"stg"}, "named", Columns{"id", "other"})),
      lineage_node("down", "m.down", {"cat", "loc", "named", "py", "seed"}, "reads both", std::nullopt),
  };
  const LineageBuild result = built(nodes, analyzer, cache);
  auto declared_by = [&](std::string_view id) { return result.graph.node(id)->columns_declared_by; };
  // stg and py can't be traced, so each rests on its own declaration and names its own relation.
  EXPECT_EQ(declared_by("stg"), rel("m.stg"));
  EXPECT_EQ(declared_by("py"), rel("m.py"));
  // Names stg rather than loc: the relation recorded is the one whose declaration the columns go
  // back to.
  EXPECT_EQ(declared_by("loc"), rel("m.stg"));
  // The query is traced, so its analysed outputs take the place of the declared id and other.
  EXPECT_EQ(declared_by("named"), std::nullopt);
  // Opaque as well, but its columns were not marked as declared.
  EXPECT_EQ(declared_by("cat"), std::nullopt);
  EXPECT_EQ(declared_by("seed"), std::nullopt);
  // Each pair holds a relation that was read and the relation whose declaration its columns rest
  // on.
  EXPECT_EQ(analyzer.declared("star"), (ScriptedAnalyzer::Declared{{rel("m.stg"), rel("m.stg")}}));
  // Of the five relations read, only two may have more columns than listed; for loc the pair leads
  // back to stg.
  EXPECT_EQ(analyzer.declared("reads both"),
            (ScriptedAnalyzer::Declared{{rel("m.loc"), rel("m.stg")}, {rel("m.py"), rel("m.py")}}));

  // The same columns, as a catalog's, key the reader differently.
  std::vector<LineageNode> from_catalog = nodes;
  // Position 2 is stg.
  from_catalog[2].columns_declared = false;
  const LineageBuild catalogued = built(from_catalog, analyzer, cache);
  EXPECT_EQ(catalogued.graph.node("loc")->columns_declared_by, std::nullopt);
  // The SQL of loc and the column names it is shown are the same in both builds. Whether stg's
  // columns were declared is the only difference, and it must be enough to change the key.
  EXPECT_NE(catalogued.graph.node("loc")->cache_key, result.graph.node("loc")->cache_key);
}

// SQL over the size the analyzer reads is never handed to it: the node is opaque and says why.
TEST(LineageBuild, SqlOverTheCapIsOpaqueWithoutAnalysis) {
  ScriptedAnalyzer analyzer;
  // Seven characters over the limit: "select " in front of as many digits as the limit allows.
  const std::string huge = "select " + std::string(k_max_analyzed_sql_bytes, '1');
  const cache::MemoryCache cache;
  const std::vector<LineageNode> nodes{
      lineage_node("src", "m.src", {}, std::nullopt, Columns{"id"}, NodeKind::Source),
      lineage_node("huge", "m.huge", {"src"}, huge, Columns{"catalog_a"}),
  };
  const LineageBuild result = built(nodes, analyzer, cache);
  EXPECT_EQ(result.opaque, 1u);
  const auto* node = result.graph.node("huge");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->columns, Columns{"catalog_a"});
  // Unlike a node without SQL, this one has a lineage: an opaque one that carries the message.
  ASSERT_NE(node->lineage, nullptr);
  EXPECT_TRUE(node->lineage->opaque);
  EXPECT_EQ(node->lineage->diagnostics,
            std::vector<std::string>{"the compiled SQL is " + std::to_string(huge.size()) + " bytes, over the " +
                                     std::to_string(k_max_analyzed_sql_bytes) + " bytes the analyzer reads"});
}

TEST(LineageBuild, KeysChangeWithTheParentsKnownColumnsOnly) {
  ScriptedAnalyzer analyzer;
  analyzer.answer("child", query({out("id", {{col("m.src", "id"), k_identity}})}, {}, {rel("m.src")}));
  analyzer.answer("grandchild", query({out("id", {{col("m.child", "id"), k_identity}})}, {}, {rel("m.child")}));
  // A chain of three nodes in which only the source's columns vary.
  auto nodes_with = [](Columns source_columns) {
    return std::vector<LineageNode>{
        lineage_node("src", "m.src", {}, std::nullopt, std::move(source_columns), NodeKind::Source),
        lineage_node("child", "m.child", {"src"}, "child", std::nullopt),
        lineage_node("grandchild", "m.grandchild", {"child"}, "grandchild", std::nullopt),
    };
  };
  const cache::MemoryCache cache;
  const LineageBuild before = built(nodes_with({"id", "name"}), analyzer, cache);
  const LineageBuild after = built(nodes_with({"id", "full_name"}), analyzer, cache);
  // Renaming name to full_name changes what child is told about its parent, so child gets a new
  // key. Its only output is still id, so nothing changes for grandchild, whose analysis comes from
  // the cache: one analysed, one cached.
  EXPECT_NE(before.graph.node("child")->cache_key, after.graph.node("child")->cache_key);
  EXPECT_EQ(before.graph.node("grandchild")->cache_key, after.graph.node("grandchild")->cache_key);
  EXPECT_EQ(std::tie(after.analyzed, after.cached), std::make_tuple(1u, 1u));
}

// dbt projects declare sources over the tables their seeds load; such a source is no conflict.
TEST(LineageBuild, SourceOverAnotherNodesRelationStaysANodeWithoutTheRelation) {
  ScriptedAnalyzer analyzer;
  analyzer.answer("reads", query({out("id", {{col("m.x", "id"), k_identity}})}, {}, {rel("m.x")}));
  const LineageNode seed = lineage_node("seed.x", "m.x", {}, std::nullopt, Columns{"id", "seeded"}, NodeKind::Seed);
  const LineageNode source = lineage_node("source.x", "m.x", {}, std::nullopt, Columns{"id", "declared"}, NodeKind::Source);
  const LineageNode other_source =
      lineage_node("source.y", "m.x", {}, std::nullopt, Columns{"id", "second"}, NodeKind::Source);
  // Both parents stand for m.x, so the query's one relation could be answered by either node.
  const LineageNode model = lineage_node("model.m", "m.m", {"seed.x", "source.x"}, "reads", std::nullopt);
  struct Case {
    std::string_view name;
    std::vector<LineageNode> nodes;
    std::string_view owner;
    Columns owner_columns;
  };
  // The seed owns the relation whether it comes before or after the source. With sources alone,
  // the one listed first owns it.
  const Case cases[] = {
      {"source first", {source, seed, model}, "seed.x", {"id", "seeded"}},
      {"seed first", {seed, source, model}, "seed.x", {"id", "seeded"}},
      {"two sources: the earlier", {other_source, source, model}, "source.y", {"id", "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cache::MemoryCache cache;
    const LineageBuild result = built(c.nodes, analyzer, cache);
    // A source that doesn't get the relation is still a node, so each case keeps all three.
    ASSERT_EQ(result.graph.nodes().size(), 3u);
    ASSERT_NE(result.graph.node_for(rel("m.x")), nullptr);
    EXPECT_EQ(result.graph.node_for(rel("m.x"))->name, c.owner);
    // In none of the cases does source.x own the relation, yet it keeps its own declared columns.
    EXPECT_EQ(result.graph.node("source.x")->columns, (Columns{"id", "declared"}));
    // The query is shown the owner's columns alone, not a mix of both nodes' lists.
    EXPECT_EQ(analyzer.seen("reads"), (ScriptedAnalyzer::Seen{{rel("m.x"), c.owner_columns}}));
  }
}

TEST(LineageBuild, ManyBuildsOnTwoThreadsGiveEqualGraphs) {
  // Forty independent models in one wave and a fan-in model after them.
  ScriptedAnalyzer analyzer("scripted/1", false);
  std::vector<LineageNode> nodes{lineage_node("src", "m.src", {}, std::nullopt, Columns{"id", "v"}, NodeKind::Source)};
  std::vector<std::string> all_models;
  std::set<RelationName> all_relations;
  for (int model = 0; model < 40; ++model) {
    const std::string name = fmt::format("model.m{:02}", model);
    const std::string relation = fmt::format("m.m{:02}", model);
    // The second output is named after the model's number, v0 to v39, so a result filed under the
    // wrong model would make the graphs differ.
    analyzer.answer(name, query({out("id", {{col("m.src", "id"), k_identity}}), out(fmt::format("v{}", model), {{col("m.src", "v"), k_aggregation}})},
                                {{col("m.src", "id"), k_group_by}}, {rel("m.src")}));
    nodes.push_back(lineage_node(name, relation, {"src"}, name, std::nullopt));
    all_models.push_back(name);
    all_relations.insert(rel(relation));
  }
  analyzer.answer("fan in", query({}, {}, all_relations));
  nodes.push_back(lineage_node("model.z", "m.z", all_models, "fan in", std::nullopt));

  const cache::MemoryCache reference_cache;
  // Built before the thread limit below is set; every later graph is compared with this one.
  const LineageBuild reference = built(nodes, analyzer, reference_cache);
  const tbb::global_control two_threads(tbb::global_control::max_allowed_parallelism, 2);
  for (int round = 0; round < 20; ++round) {
    // A new cache in each round, so that all queries are analysed again instead of looked up.
    const cache::MemoryCache cache;
    const LineageBuild result = built(nodes, analyzer, cache);
    ASSERT_EQ(result.graph, reference.graph) << "round " << round;
    // Forty models and the fan-in make 41 analyses; the source, the models and the fan-in make
    // three waves.
    EXPECT_EQ(std::tie(result.analyzed, result.opaque, result.waves), std::make_tuple(41u, 0u, 3u));
  }
  // Two callers building at once on one shared cache agree as well.
  const cache::MemoryCache shared;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < 2; ++caller) {
    callers.emplace_back([&] {
      // Only the graphs are compared: how many analyses each caller finds in the shared cache
      // depends on timing.
      for (int round = 0; round < 5; ++round) EXPECT_EQ(built(nodes, analyzer, shared).graph, reference.graph);
    });
  }
  // The threads use the cache and nodes by reference, so they have to end before those go out of
  // scope.
  for (std::thread& caller : callers) caller.join();
}

// One piece of the hashed text: its size as eight bytes, lowest first, then the bytes themselves.
// "id" becomes a 2, seven zero bytes and the two letters. The sizes keep "ab" and "c" apart from
// "a" and "bc", which would otherwise join to the same text.
std::string part(std::string_view bytes) {
  std::string out;
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((bytes.size() >> shift) & 0xFF));
  return out + std::string(bytes);
}

// A number as a piece of its own: the size 8 in eight bytes, then the number in eight more, lowest
// first. The piece is made with zeros and the loop overwrites bytes 8 to 15, so a count of 2 puts
// a 2 in byte 8.
std::string count_part(std::uint64_t count) {
  std::string out = part(std::string(8, '\0'));
  for (int index = 0; index < 8; ++index) out[8 + index] = static_cast<char>((count >> (8 * index)) & 0xFF);
  return out;
}

TEST(CacheKey, LengthPrefixedPartsOverRelationsAndTheirColumns) {
  const RelationName orders = rel("main.orders");
  const RelationName unknown = rel("main.zz");
  const RelationColumns columns{{"id", "amount"}, std::nullopt};
  // The key takes pointers to the names and columns; null columns mean that nothing is known about
  // the relation's columns.
  const KeyedRelation relations[] = {{&orders, &columns}, {&unknown, nullptr}};
  // The order is fixed: format tag, analyzer version, SQL, then each relation by name. Known
  // columns follow as a count and their names; for unknown ones a marker takes the place of the
  // count.
  const std::string expected = part("nuv-lineage/1") + part("v/2") + part("select 1") + part("main.orders") +
                               count_part(2) + part("id") + part("amount") + part("main.zz") + part("<unknown>");
  EXPECT_EQ(cache_key("v/2", "select 1", relations), nuv_core::state::sha256_hex(expected));
  // Columns that may be only some of the relation's say whose declarations they are.
  const RelationColumns declared{{"id", "amount"}, rel("main.stg")};
  const KeyedRelation declared_relations[] = {{&orders, &declared}};
  // The marker and the declaring relation come after the last column, so a list without a
  // declaration keeps the plain form above.
  EXPECT_EQ(cache_key("v/2", "select 1", declared_relations),
            nuv_core::state::sha256_hex(part("nuv-lineage/1") + part("v/2") + part("select 1") + part("main.orders") +
                                        count_part(2) + part("id") + part("amount") + part("<declared by>") +
                                        part("main.stg")));

  const RelationColumns none;
  const KeyedRelation empty_known[] = {{&orders, &none}};
  const KeyedRelation absent[] = {{&orders, nullptr}};
  // A relation known to have no columns isn't the same as one whose columns are unknown: the first
  // writes a count of 0, the second the marker.
  EXPECT_NE(cache_key("v/2", "select 1", empty_known), cache_key("v/2", "select 1", absent));
  EXPECT_NE(cache_key("v/2", "select 1", {}), cache_key("v/3", "select 1", {}));
  // The SQL goes in byte for byte, so one trailing space already makes another key.
  EXPECT_NE(cache_key("v/2", "select 1", {}), cache_key("v/2", "select 1 ", {}));
}

}  // namespace
}  // namespace nuv_lineage::build
