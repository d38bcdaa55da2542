/*
 * Covers the comparison of two recorded states, or of a recorded state with the current project,
 * and the lookup of the sources that each node reads. Small builders make node states and
 * snapshots that differ only in what a test passes. They go through changes for one node,
 * diff_states for two snapshots or diff_project for a snapshot and a project. The results are
 * compared as JSON text, so the order of the entries and the spelling of the keys are checked
 * along with the values. The sources_read tests follow parent links through chains, unknown ids
 * and a cycle.
 */
#include <nuv_state/explain/diff.hpp>

#include "project_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace nuv_state;
using namespace nuv_state::testing;
namespace explain = nuv_state::explain;

std::string json_of(const explain::StateDiff& diff) {
  nuv_core::json::Writer out;
  explain::write_json(out, diff);
  return out.take();
}

// A single Change is written as one object, so the array has to be opened and closed here; no
// changes gives "[]".
std::string json_of(const std::vector<explain::Change>& changes) {
  nuv_core::json::Writer out;
  out.begin_array();
  for (const explain::Change& change : changes) explain::write_json(out, change);
  out.end_array();
  return out.take();
}

// built_at is the same for each state made here, so a reported difference can come only from the
// SQL, the run id, the inputs or the parents.
state::NodeState node_state(std::string_view sql, std::string run_id,
                            std::map<std::string, std::optional<state::DataVersion>, std::less<>> inputs = {},
                            std::map<std::string, std::string, std::less<>> parents = {}) {
  state::NodeState recorded;
  recorded.fingerprint = print(sql);
  recorded.run_id = std::move(run_id);
  recorded.built_at = at(100);
  recorded.inputs = std::move(inputs);
  recorded.parents = std::move(parents);
  return recorded;
}

// Having two components lets a test change one while the other is dropped or kept, which a
// fingerprint of the SQL alone can't show.
state::Fingerprint two_parts(std::string_view sql, std::string_view config) {
  return state::Fingerprint::from_digests({{"config", state::sha256_hex(config)}, {"sql", state::sha256_hex(sql)}});
}

struct ChangesCase {
  std::string_view name;
  state::NodeState older;
  state::NodeState newer;
  std::string want;
};

// The cases pin what counts as a change and the order of the list. An input is compared by its
// version value only, so "7" against "7" is no change even when the exactness differs. In the last
// case B comes before a because uppercase letters sort first in byte order, and p is left out
// because both sides name r0.
TEST(Changes, CodeFirstThenDataThenNewInputsThenParents) {
  state::NodeState code_older = node_state("x", "r1");
  code_older.fingerprint = two_parts("x", "c");
  state::NodeState code_newer = node_state("y", "r2");
  // Against the older config and sql, this has meta and another sql digest: sql is changed, meta
  // is added and config is removed.
  code_newer.fingerprint = state::Fingerprint::from_digests({{"meta", "m"}, {"sql", state::sha256_hex("y")}});
  const ChangesCase cases[] = {
      {"the same build gives nothing", node_state("x", "r1"), node_state("x", "r2"), "[]"},
      {"code lists changed, added and removed components", code_older, code_newer,
       R"([{"kind":"code","changed":["sql"],"added":["meta"],"removed":["config"]}])"},
      {"an input dropped by the newer state is not reported", node_state("x", "r1", {{"s", semantic("1")}}),
       node_state("x", "r2"), "[]"},
      {"a new input without a version has both sides absent", node_state("x", "r1"),
       node_state("x", "r2", {{"s", std::nullopt}}), R"([{"kind":"data","source":"s","before":null,"after":null}])"},
      {"an equal version value is no change, whatever its exactness",
       node_state("x", "r1", {{"s", semantic("7")}}),
       node_state("x", "r2", {{"s", state::DataVersion{"7", state::Exactness::Proxy, "probe"}}}), "[]"},
      {"a version where there was none has no before", node_state("x", "r1", {{"s", std::nullopt}}),
       node_state("x", "r2", {{"s", semantic("7")}}), R"([{"kind":"data","source":"s","before":null,"after":"7"}])"},
      {"changed inputs before new ones, each in source order",
       node_state("x", "r1", {{"b", semantic("1")}, {"d", semantic("1")}}),
       node_state("x", "r2", {{"a", semantic("1")}, {"b", semantic("2")}, {"c", std::nullopt}, {"d", semantic("2")}}),
       R"([{"kind":"data","source":"b","before":"1","after":"2"},{"kind":"data","source":"d","before":"1","after":"2"},)"
       R"({"kind":"data","source":"a","before":null,"after":"1"},{"kind":"data","source":"c","before":null,"after":null}])"},
      {"parents in byte order of their union", node_state("x", "r1", {}, {{"p", "r0"}, {"q", "r0"}, {"B", "r0"}}),
       node_state("x", "r2", {}, {{"a", "r1"}, {"p", "r0"}, {"q", "r1"}}),
       R"([{"kind":"upstream","parent":"B","before":"r0","after":null},)"
       R"({"kind":"upstream","parent":"a","before":null,"after":"r1"},)"
       R"({"kind":"upstream","parent":"q","before":"r0","after":"r1"}])"},
  };
  for (const ChangesCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_of(explain::changes(c.older, c.newer)), c.want);
  }
}

// Without a target argument the snapshot has none, which the target test uses as a case of its
// own.
state::StateSnapshot snapshot_of(std::map<std::string, state::NodeState, std::less<>> nodes,
                                 std::optional<state::TargetIdentity> target = std::nullopt) {
  state::StateSnapshot snapshot;
  snapshot.nodes = std::move(nodes);
  snapshot.target = std::move(target);
  return snapshot;
}

// The run id decides whether a node was rebuilt. Node a goes from r1 to r2 with the same SQL, so
// it is listed with rebuilt true and an empty list of changes. Node b keeps r1 and is left out.
TEST(DiffStates, AddedRemovedAndRebuiltByRunId) {
  const state::StateSnapshot older = snapshot_of({{"a", node_state("a", "r1")},
                                                  {"b", node_state("b", "r1")},
                                                  {"gone", node_state("g", "r1")}});
  state::StateSnapshot newer = snapshot_of({{"a", node_state("a", "r2")},
                                            {"b", node_state("b", "r1")},
                                            {"new", node_state("n", "r2")}});
  // Only b's test record differs: not rebuilt, not reported.
  newer.nodes.at("b").tested = state::TestRecord{"r2", at(200)};
  EXPECT_EQ(json_of(explain::diff_states(older, newer)),
            R"({"added":["new"],"removed":["gone"],"changed":[{"node":"a","rebuilt":true,"changes":[]}]})");
  // A snapshot compared with itself still gives all three keys, each with an empty list.
  EXPECT_EQ(json_of(explain::diff_states(older, older)), R"({"added":[],"removed":[],"changed":[]})");
}

// The target belongs to the whole snapshot but is reported per node, as the last change of a node
// that was rebuilt. Here a goes from r1 to r2 and gets the entry after its code change, while b
// stays at r1 and isn't listed at all.
TEST(DiffStates, TargetChangeEndsEveryRebuiltNodeOnly) {
  // All three fields are set here, so the target prints as "dev (shop, sqlite)"; prod has only its
  // first field and prints without brackets.
  const state::TargetIdentity dev{"dev", "shop", "sqlite"};
  const state::TargetIdentity prod{"prod"};
  const state::StateSnapshot older = snapshot_of({{"a", node_state("a", "r1")}, {"b", node_state("b", "r1")}}, dev);
  const state::StateSnapshot rebuilt_a =
      snapshot_of({{"a", node_state("a2", "r2")}, {"b", node_state("b", "r1")}}, prod);
  EXPECT_EQ(json_of(explain::diff_states(older, rebuilt_a)),
            R"({"added":[],"removed":[],"changed":[{"node":"a","rebuilt":true,"changes":[)"
            R"({"kind":"code","changed":["sql"],"added":[],"removed":[]},)"
            R"j({"kind":"target","before":"dev (shop, sqlite)","after":"prod"}]}]})j");
  // Another target but no rebuilt node: no target change anywhere.
  EXPECT_EQ(json_of(explain::diff_states(older, snapshot_of(older.nodes, prod))),
            R"({"added":[],"removed":[],"changed":[]})");
  // A target only on one side is a change; the same one on both is none.
  EXPECT_EQ(json_of(explain::diff_states(snapshot_of(older.nodes), snapshot_of(rebuilt_a.nodes, dev))),
            R"({"added":[],"removed":[],"changed":[{"node":"a","rebuilt":true,"changes":[)"
            R"({"kind":"code","changed":["sql"],"added":[],"removed":[]},)"
            R"j({"kind":"target","before":null,"after":"dev (shop, sqlite)"}]}]})j");
  // Both sides have dev now, so the code change is all that remains for a.
  EXPECT_EQ(json_of(explain::diff_states(older, snapshot_of(rebuilt_a.nodes, dev))),
            R"({"added":[],"removed":[],"changed":[{"node":"a","rebuilt":true,"changes":[)"
            R"({"kind":"code","changed":["sql"],"added":[],"removed":[]}]}]})");
}

// Each recorded node shows one rule. In m.base, src.a moves from 1 to 2, while src.b has no
// version on either side and gives nothing. For m.top only src.a is reported, since it still
// reaches that source through m.base. The recorded src.a of m.unknown already equals the current
// 2, so its unknown code is the only entry.
TEST(DiffProject, CodeUnknownAndDataOfSourcesStillRead) {
  Node unknown = model("m.unknown", {"src.a"});
  // The fingerprint holds an error in place of a value, and its text must reach the output
  // unchanged as the "why" of the code_unknown entry.
  unknown.fingerprint = std::unexpected(std::string("the compiled SQL is missing"));
  Project project{{model("m.base", {"src.a", "src.b"}), model("m.top", {"m.base"}), unknown, model("m.added")},
                  {source("src.a", semantic("2")), source("src.b"), source("src.c", semantic("9"))}};
  const state::StateSnapshot recorded = snapshot_of({
      {"m.base", built(project.nodes[0], "r1", at(1), {{"src.a", semantic("1")}, {"src.b", std::nullopt}})},
      // Reads src.a through m.base; src.c it no longer reads; src.gone the project doesn't have.
      {"m.top", built(project.nodes[1], "r1", at(1),
                      {{"src.a", semantic("1")}, {"src.c", semantic("1")}, {"src.gone", semantic("1")}})},
      {"m.unknown", built(model("m.unknown"), "r1", at(1), {{"src.a", semantic("2")}})},
      {"m.removed", built(model("m.removed"), "r1", at(1))},
  });
  EXPECT_EQ(json_of(explain::diff_project(recorded, project)),
            R"({"added":["m.added"],"removed":["m.removed"],"changed":[)"
            R"({"node":"m.base","rebuilt":false,"changes":[{"kind":"data","source":"src.a","before":"1","after":"2"}]},)"
            R"({"node":"m.top","rebuilt":false,"changes":[{"kind":"data","source":"src.a","before":"1","after":"2"}]},)"
            R"({"node":"m.unknown","rebuilt":false,"changes":[{"kind":"code_unknown","why":"the compiled SQL is missing"}]}]})");
}

// The recorded fingerprint is the older side. Its config component has no counterpart in the
// project's current fingerprint and counts as removed, while the two sql digests differ.
TEST(DiffProject, CodeChangeAgainstTheCurrentFingerprint) {
  Project project{{model("m.a")}, {}};
  state::NodeState recorded = built(project.nodes[0], "r1", at(1));
  recorded.fingerprint = two_parts("old", "c");
  EXPECT_EQ(json_of(explain::diff_project(snapshot_of({{"m.a", recorded}}), project)),
            R"({"added":[],"removed":[],"changed":[{"node":"m.a","rebuilt":false,"changes":[)"
            R"({"kind":"code","changed":["sql"],"added":[],"removed":["config"]}]}]})");
}

// Writes each id with its sources as one JSON object. An id with an empty set still gets its key,
// so the tests can tell it from an id that is missing.
std::string sets_of(const std::map<std::string, IdSet, std::less<>>& sets) {
  nuv_core::json::Writer out;
  out.begin_object();
  for (const auto& [id, sources] : sets) {
    out.key(id).begin_array();
    for (const std::string& source : sources) out.string(source);
    out.end_array();
  }
  out.end_object();
  return out.take();
}

// The nodes are listed from d down to a, so each child comes before its parents and the result
// can't depend on the order of the list. d gets s1 through c, b and a, and s2 directly. The id
// elsewhere is neither a node nor a source, yet it has an entry with an empty set.
TEST(SourcesRead, ThroughAnyNumberOfParentsWithOtherIdsEmpty) {
  const Project project{{model("d", {"c", "s2"}), model("c", {"b"}), model("b", {"a", "elsewhere"}), model("a", {"s1"})},
                        {source("s1"), source("s2")}};
  EXPECT_EQ(sets_of(explain::sources_read(project)),
            R"({"a":["s1"],"b":["s1"],"c":["s1"],"d":["s1","s2"],"elsewhere":[]})");
}

TEST(SourcesRead, ACycleContributesNothingWhereItIsMetAgain) {
  // a is resolved first: it reads b, which reads a (being resolved: nothing) and s2. b's set is
  // stored without s1, and a gets both.
  const Project project{{model("a", {"b", "s1"}), model("b", {"a", "s2"})}, {source("s1"), source("s2")}};
  EXPECT_EQ(sets_of(explain::sources_read(project)), R"({"a":["s1","s2"],"b":["s2"]})");
}

TEST(SourcesRead, ALongChainResolvesWithoutRecursion) {
  // n000000 reads n000001, ... and the last reads s: resolving the smallest id first walks the
  // whole chain at once.
  constexpr int k_length = 20000;
  // Padding to six digits makes byte order the same as number order, so n000000 is the smallest
  // id. The letter, six digits and the terminator take 8 of the 16 bytes.
  auto id_of = [](int at) {
    char id[16];
    std::snprintf(id, sizeof id, "n%06d", at);
    return std::string(id);
  };
  Project project;
  project.sources.push_back(source("s"));
  for (int at = 0; at < k_length; ++at) {
    // The last node, at 19999, has no successor and reads the source instead, so s has to travel
    // back through all 20000 nodes.
    project.nodes.push_back(model(id_of(at), {at + 1 < k_length ? id_of(at + 1) : std::string("s")}));
  }
  const auto sets = explain::sources_read(project);
  // Stops the test before the lookups below if an entry is missing or one too many. The source s
  // has no entry of its own, so the size equals the number of nodes.
  ASSERT_EQ(sets.size(), static_cast<std::size_t>(k_length));
  EXPECT_EQ(sets.at("n000000"), IdSet{"s"});
  EXPECT_EQ(sets.at("n019999"), IdSet{"s"});
}

}  // namespace
