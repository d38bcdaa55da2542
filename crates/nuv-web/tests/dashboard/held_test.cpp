// Held snapshots give back exactly what the store gave, and keep once what consecutive snapshots
// repeat.

#include <nuv_web/dashboard/held.hpp>

#include <nuv_core/state/snapshot_json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace nuv_web::dashboard::state {
namespace {

namespace cs = nuv_core::state;

// Dereferences the result without a check, so it is meant for seconds that a timestamp can hold;
// the tests below go from about -2'000'000'000 to 5'000'000'000.
cs::Timestamp at(std::int64_t seconds) { return *cs::Timestamp::from_seconds(seconds); }

// The build time is fixed and the fingerprint depends on the code alone, so two nodes made from
// the same code differ in nothing but their run. The sharing test relies on this.
cs::NodeState node(const std::string& run, const std::string& code) {
  cs::NodeState state;
  state.fingerprint = cs::Fingerprint::from_digests({{"code", code}, {"scheme", "dbt/2"}});
  state.fingerprint.cosmetic = {{"description", code + "-d"}};
  state.built_at = at(1'700'000'000);
  state.run_id = run;
  return state;
}

// One snapshot with every part a node or snapshot may carry.
cs::StateSnapshot everything() {
  cs::StateSnapshot snapshot;
  snapshot.schema_version = cs::k_marked_snapshot_schema_version;
  snapshot.parent = cs::SnapshotId{4};
  snapshot.created_at = at(1'700'000'100);
  snapshot.run_id = "run-long-enough-to-leave-the-small-buffer";
  snapshot.target = cs::TargetIdentity{.name = "dev", .profile = "shop", .kind = "duckdb", .location = "x.db"};
  // This node is built by the snapshot's own run, while the two others keep older runs, the same
  // ones its parents map names for them.
  cs::NodeState built = node(snapshot.run_id, "1");
  // One input with a version and one without, so both forms have to come through.
  built.inputs = {{"source.shop.raw.orders", cs::DataVersion{"v7", cs::Exactness::Exact, "max_loaded_at"}},
                  {"source.shop.raw.payments", std::nullopt}};
  built.parents = {{"model.shop.a", "run-a"}, {"seed.shop.b", "run-b"}};
  built.tested = cs::TestRecord{"run-t", at(1'700'000'050), std::string(64, 'c')};
  built.checks_failed_in = "run-f";
  snapshot.nodes.emplace("model.shop.built", std::move(built));
  snapshot.nodes.emplace("model.shop.a", node("run-a", "2"));
  snapshot.nodes.emplace("seed.shop.b", node("run-b", "3"));
  cs::SourceState source;
  source.version = cs::DataVersion{"v7", cs::Exactness::Exact, "max_loaded_at"};
  source.observed_at = at(1'700'000'000);
  // Leaves out the last field, which the node's test record above fills with 64 characters; both
  // shapes are covered.
  source.tested = cs::TestRecord{"run-t", at(1'700'000'001)};
  snapshot.sources.emplace("source.shop.raw.orders", std::move(source));
  return snapshot;
}

// Runs over a full snapshot, one without nodes and one whose single node is left at its defaults.
// Comparing the whole and then node by node also checks the lookup and the accessors, which full()
// alone might not show.
TEST(HeldSnapshot, GivesBackTheSnapshotAndEachNodeAsRead) {
  cs::StateSnapshot bare;
  bare.created_at = at(1);
  std::vector<cs::StateSnapshot> cases = {everything(), bare};
  cs::StateSnapshot one_node;
  one_node.run_id = "r";
  one_node.nodes.emplace("m", cs::NodeState{});
  cases.push_back(one_node);
  for (const cs::StateSnapshot& snapshot : cases) {
    // A new pool and no neighbour for each case, so nothing held for an earlier case can make up
    // for something lost in this one.
    const auto held = HeldSnapshot::hold(cs::SnapshotId{5}, snapshot, std::make_shared<HeldPool>(), nullptr);
    EXPECT_EQ(held->id, cs::SnapshotId{5});
    EXPECT_EQ(held->full(), snapshot) << snapshot.run_id;
    ASSERT_EQ(held->nodes().size(), snapshot.nodes.size());
    for (const auto& [id, state] : snapshot.nodes) {
      const std::optional<HeldNode> found = held->find(id);
      ASSERT_TRUE(found.has_value()) << id;
      EXPECT_EQ(found->id(), id);
      EXPECT_EQ(found->state(), state) << id;
      ASSERT_EQ(found->parent_count(), state.parents.size());
      // Parents are read by position, and the positions follow the order in which the map gives
      // them.
      std::size_t index = 0;
      for (const auto& [parent, run] : state.parents) {
        EXPECT_EQ(found->parent(index++), (std::pair<std::string_view, std::string_view>(parent, run)));
      }
      std::vector<std::string> names;
      for (const auto& [name, digest] : state.fingerprint.components) names.push_back(name);
      EXPECT_EQ(found->component_names(), names);
    }
    // In the case without nodes this also looks up an id in an empty list.
    EXPECT_FALSE(held->find("model.shop.none").has_value());
    EXPECT_FALSE(held->find("").has_value());
  }
}

// The records hold references into the pool, so equal references mean that a part is stored once,
// and unequal ones that it is stored apart. The test changes one thing per node and checks that
// just the parts touched by it differ.
TEST(HeldSnapshot, SharesWhatTheSnapshotBesideItHolds) {
  const cs::StateSnapshot older = everything();
  cs::StateSnapshot newer = everything();
  newer.parent = cs::SnapshotId{5};
  newer.run_id = "run-newer";
  newer.nodes.at("model.shop.a") = node("run-newer", "2");   // built again from the same code
  newer.nodes.at("seed.shop.b") = node("run-newer", "3b");   // built again from new code
  // Changes the run of a parent but not the set of parents. Ids and runs are held as separate
  // parts, so the ids can still be shared while the runs are not.
  newer.nodes.at("model.shop.built").parents.at("model.shop.a") = "run-newer";
  newer.nodes.emplace("model.shop.new", node("run-newer", "9"));

  // Newest first: held[0] is the newer snapshot and held[1] the older one.
  const HeldList held = hold_all({{cs::SnapshotId{6}, newer}, {cs::SnapshotId{5}, older}});
  ASSERT_EQ(held.size(), 2U);
  EXPECT_EQ(held[0]->full(), newer);
  EXPECT_EQ(held[1]->full(), older);
  // References have a meaning only within their own pool, so the comparisons below need both
  // snapshots to use the same one.
  EXPECT_EQ(held[0]->pool, held[1]->pool);
  const auto pair = [&](std::string_view id) { return std::pair{held[0]->find(id), held[1]->find(id)}; };

  const auto [a_new, a_old] = pair("model.shop.a");
  // Both were made from code "2", so the fingerprint is shared, though the node went from run-a to
  // run-newer.
  EXPECT_EQ(a_new->record().fingerprint, a_old->record().fingerprint);
  EXPECT_EQ(a_new->record().id, a_old->record().id);
  EXPECT_NE(a_new->record().run_id, a_old->record().run_id);
  const auto [b_new, b_old] = pair("seed.shop.b");
  EXPECT_NE(b_new->record().fingerprint, b_old->record().fingerprint);
  const auto [built_new, built_old] = pair("model.shop.built");
  EXPECT_EQ(built_new->record().fingerprint, built_old->record().fingerprint);
  EXPECT_EQ(built_new->record().inputs, built_old->record().inputs);
  EXPECT_EQ(built_new->record().tested, built_old->record().tested);
  // The same parents, one of them built in another run since.
  EXPECT_EQ(built_new->record().parents, built_old->record().parents);
  EXPECT_NE(built_new->record().parent_runs, built_old->record().parent_runs);
  EXPECT_EQ(built_new->record().checks_failed_in, built_old->record().checks_failed_in);
  EXPECT_EQ(held[0]->sources, held[1]->sources);
  EXPECT_FALSE(held[1]->find("model.shop.new").has_value());
  // Parts are kept by content: held beside nothing, a snapshot of the same pool names the same ones.
  const auto alone = HeldSnapshot::hold(cs::SnapshotId{7}, older, held[0]->pool, nullptr);
  // Pairing by index works because both snapshots hold the same ids in the same order. The
  // references are compared directly, so equal content stored twice would fail here.
  for (std::size_t index = 0; index < alone->records.size(); ++index) {
    const HeldRecord& got = alone->records[index];
    const HeldRecord& want = held[1]->records[index];
    EXPECT_EQ(std::tie(got.id, got.run_id, got.fingerprint, got.inputs, got.parents, got.parent_runs, got.tested,
                       got.checks_failed_in),
              std::tie(want.id, want.run_id, want.fingerprint, want.inputs, want.parents, want.parent_runs, want.tested,
                       want.checks_failed_in))
        << index;
  }

  // A snapshot of another pool shares nothing, and still gives back what it read; one moved there
  // gives back the same.
  const auto apart = HeldSnapshot::hold(cs::SnapshotId{6}, newer, std::make_shared<HeldPool>(), held[1].get());
  EXPECT_NE(apart->pool, held[1]->pool);
  EXPECT_EQ(apart->full(), newer);
  // The neighbour passed along is one in the target pool, since parts can be shared only with what
  // is held there.
  const auto moved = held[1]->moved_to(apart->pool, apart.get());
  EXPECT_EQ(moved->pool, apart->pool);
  EXPECT_EQ(moved->id, held[1]->id);
  EXPECT_EQ(moved->sources, held[1]->sources);
  EXPECT_EQ(moved->full(), older);
}

// A history as runs make it: each run rebuilds some nodes (some from new code), keeps the others
// as they were, adds and drops a few; parents are recorded with the run of their build, so kept
// nodes name parents of older runs; tests, failed-check marks, inputs and sources come and go.
std::vector<cs::StateSnapshot> generated_history(std::uint32_t seed, std::size_t runs, std::size_t nodes) {
  // The standard fixes the sequence this engine gives for a seed, and taking the remainder avoids
  // the distributions, whose results differ between libraries. The order of the draws matters as
  // well: one more call to chance changes the history after it.
  std::mt19937 random(seed);
  const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
  std::vector<cs::StateSnapshot> history;
  cs::StateSnapshot state;
  // A code version per node that only goes up and outlives the node, so one that was dropped comes
  // back with its last version or the next.
  std::vector<int> code(nodes, 0);
  for (std::size_t run = 0; run < runs; ++run) {
    cs::StateSnapshot next = state;
    // Matches the ids the test gives out: the run at position 5 gets id 6, and its parent is 5,
    // the run before it.
    next.parent = run == 0 ? std::nullopt : std::optional(cs::SnapshotId{run});
    // Runs 3, 7, 11 and so on share the one-letter id, so the history has short and long ids and
    // also a run id that comes back later.
    next.run_id = run % 4 == 3 ? "r" : "run-" + std::to_string(run) + "-with-a-long-enough-id";
    next.created_at = at(1'700'000'000 + static_cast<std::int64_t>(run) * 100);
    if (chance(30)) next.target = cs::TargetIdentity{.name = "dev", .kind = run % 2 == 0 ? "duckdb" : "postgres"};
    for (std::size_t index = 0; index < nodes; ++index) {
      const std::string id = (index % 3 == 0 ? "seed.shop.n" : "model.shop.n") + std::to_string(index);
      if (chance(5)) {
        next.nodes.erase(id);
        continue;
      }
      // In the first run no node is there yet, so each one that isn't dropped gets built.
      const bool built = !next.nodes.contains(id) || chance(40);
      if (!built) {
        // Marks a node that was kept: its build stays as it was and only the mark names the
        // present run.
        if (chance(10)) next.nodes.at(id).checks_failed_in = next.run_id;
        continue;
      }
      // Most rebuilds keep their code version, so equal code digests turn up across different runs
      // and give the pool something to share.
      if (chance(30)) ++code[index];
      cs::NodeState node = cs::NodeState{};
      node.fingerprint = cs::Fingerprint::from_digests(
          {{"code", std::to_string(code[index])}, {"config", "c" + std::to_string(index % 4)}, {"scheme", "dbt/2"}});
      if (chance(50)) node.fingerprint.cosmetic = {{"description", "d" + std::to_string(code[index])}};
      node.built_at = at(1'700'000'000 + static_cast<std::int64_t>(run) * 100 + static_cast<std::int64_t>(index));
      // Builds of long ago and far ahead, which no 32-bit count of seconds from the others reaches.
      if (index == 1) node.built_at = at(-2'000'000'000 - static_cast<std::int64_t>(run));
      // Together with the node before it this spans at least 7'000'000'000 seconds within one
      // snapshot, more than the 4'294'967'295 that 32 bits can count.
      if (index == 2) node.built_at = at(5'000'000'000 + static_cast<std::int64_t>(run));
      node.run_id = next.run_id;
      // Parents have a lower index than the node, so there are no cycles and their state for this
      // run is already settled. For index 10 the start is 0 and the step 5, giving parents 0 and
      // 5; for index 7 the start is 2 and the step 6, giving parent 2 alone.
      for (std::size_t parent = index % 5; parent < index; parent += 3 + index % 4) {
        const std::string parent_id = (parent % 3 == 0 ? "seed.shop.n" : "model.shop.n") + std::to_string(parent);
        const auto found = next.nodes.find(parent_id);
        // Takes the run of the parent's latest build, which can be older than this run; a parent
        // that was dropped gets a run no snapshot has.
        node.parents.emplace(parent_id, found != next.nodes.end() ? found->second.run_id : "run-gone");
      }
      // The version of the second input changes every third run: v0 for runs 0 to 2, then v1 for
      // runs 3 to 5. Neighbouring snapshots thus sometimes agree on it and sometimes don't.
      if (index % 7 == 0) {
        node.inputs.emplace("source.shop.raw.a", std::nullopt);
        if (chance(50)) {
          node.inputs.emplace("source.shop.raw.b",
                              cs::DataVersion{"v" + std::to_string(run / 3), cs::Exactness::Proxy, "max_loaded_at"});
        }
      }
      if (chance(40)) {
        node.tested =
            cs::TestRecord{next.run_id, node.built_at,
                           chance(70) ? std::optional<std::string>(std::string(64, 'a' + index % 6)) : std::nullopt};
      }
      // An empty mark is not the same as no mark, and has to come back as present and empty.
      if (chance(5)) node.checks_failed_in = "";
      next.nodes.insert_or_assign(id, std::move(node));
    }
    if (chance(40)) {
      cs::SourceState source;
      source.version = cs::DataVersion{"v" + std::to_string(run / 2), cs::Exactness::Exact, "freshness"};
      source.tested = cs::TestRecord{next.run_id, next.created_at};
      next.sources.insert_or_assign("source.shop.raw.a", std::move(source));
    }
    // Worked out last, because it depends on what the finished snapshot holds and the copy still
    // carries the version of the run before.
    next.schema_version = next.needed_version();
    history.push_back(next);
    state = std::move(next);
  }
  std::reverse(history.begin(), history.end());  // newest first, as the dashboard reads them
  return history;
}

// Held straight from their documents, node by node, each beside the one read before: every
// snapshot and every node is what the store's reader gives; so is a snapshot held from the read
// record, and one moved to another pool.
TEST(HeldSnapshot, HoldsGeneratedHistoriesAsTheStoreReadsThem) {
  for (const std::uint32_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const std::vector<cs::StateSnapshot> history = generated_history(seed, 14, 60);
    auto pool = std::make_shared<HeldPool>();
    // Owns the snapshots that the builders point to. The pointers lead to the snapshots
    // themselves, so they stay valid when the list grows.
    HeldList held;
    for (std::size_t index = 0; index < history.size(); ++index) {
      const std::string text = cs::to_json(history[index]);
      // The same text is read twice: whole, as the result to compare with, and then node by node
      // into the builder.
      auto read = cs::read_snapshot(text);
      ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
      HeldBuilder builder(pool, held.empty() ? nullptr : held.back().get());
      // Nodes go to the builder through the callback and the rest comes back as the header. The
      // header has to be checked before finish, which uses up the builder and needs both.
      auto header = cs::read_snapshot_nodes(text, [&](const cs::NodeView& node) { builder.add(node); });
      ASSERT_TRUE(header.has_value()) << nuv_core::json::to_string(header.error());
      // The history is newest first, so of 14 snapshots the one at index 0 gets id 14 and the last
      // one id 1.
      const cs::SnapshotId id{history.size() - index};
      held.push_back(std::move(builder).finish(id, std::move(*header)));
      const HeldSnapshot& snapshot = *held.back();
      EXPECT_EQ(snapshot.full(), *read) << index;
      ASSERT_EQ(snapshot.nodes().size(), read->nodes.size());
      for (const auto& [node_id, state] : read->nodes) {
        const std::optional<HeldNode> node = snapshot.find(node_id);
        ASSERT_TRUE(node.has_value()) << node_id;
        EXPECT_EQ(node->state(), state) << index << " " << node_id;
      }
      EXPECT_EQ(HeldSnapshot::hold(id, *read, pool, nullptr)->full(), *read) << index;
    }
    const auto elsewhere = std::make_shared<HeldPool>();
    HeldList moved;
    for (std::size_t index = 0; index < held.size(); ++index) {
      moved.push_back(held[index]->moved_to(elsewhere, moved.empty() ? nullptr : moved.back().get()));
      // Compares with the generated history instead of the read record, so this also covers the
      // way through the JSON text.
      EXPECT_EQ(moved.back()->full(), history[index]) << index;
    }
    // Two per snapshot, 28 for 14 runs: one from the builder and one from the hold call at the end
    // of the loop. The latter are gone by now and still count, while the moved ones went to the
    // other pool.
    EXPECT_EQ(pool->snapshots_held(), 2 * history.size());
  }
}

// Nodes out of order or given twice keep the last of each id, in order, as the store's map does.
TEST(HeldSnapshot, KeepsTheLastNodeOfAnIdInOrder) {
  const cs::StateSnapshot snapshot = everything();
  std::string text = cs::to_json(snapshot);
  // The same document with its nodes reversed and the first one given again, changed, at the end.
  std::vector<std::pair<std::string, std::string>> members;
  // Gets the JSON of a single member by writing a snapshot with that node alone and cutting out
  // what stands between the braces of its nodes object. The 9 is the length of the searched text,
  // and the last pair of closing braces ends the nodes object and the document, so the cut relies
  // on nodes being written last here.
  for (const auto& [id, state] : snapshot.nodes) {
    cs::StateSnapshot one;
    one.nodes.emplace(id, state);
    const std::string single = cs::to_json(one);
    const std::size_t start = single.find("\"nodes\":{") + 9;
    members.emplace_back(id, single.substr(start, single.rfind("}}") - start));
  }
  std::string reordered;
  // Each member is followed by a comma, since the changed copy is still to come after them and
  // closes the list.
  for (auto member = members.rbegin(); member != members.rend(); ++member) reordered += member->second + ",";
  // The first node in map order is model.shop.a, so its id now stands third and fourth in the
  // text, and the fourth has to win.
  cs::NodeState changed = snapshot.nodes.begin()->second;
  changed.run_id = "run-changed";
  cs::StateSnapshot last;
  last.nodes.emplace(snapshot.nodes.begin()->first, changed);
  const std::string single = cs::to_json(last);
  const std::size_t start = single.find("\"nodes\":{") + 9;
  reordered += single.substr(start, single.rfind("}}") - start);
  const std::size_t nodes_at = text.find("\"nodes\":{") + 9;
  // Points at the brace that closes the nodes object, so the splice keeps it. This holds as long
  // as target is written directly after nodes.
  const std::size_t nodes_end = text.find("},\"target\"");
  text = text.substr(0, nodes_at) + reordered + text.substr(nodes_end);

  auto read = cs::read_snapshot(text);
  ASSERT_TRUE(read.has_value()) << nuv_core::json::to_string(read.error());
  // Makes sure that the store's own reader keeps the later copy; without this the comparison below
  // could pass for the wrong reason.
  ASSERT_EQ(read->nodes.at(snapshot.nodes.begin()->first).run_id, "run-changed");
  HeldBuilder builder(std::make_shared<HeldPool>(), nullptr);
  auto header = cs::read_snapshot_nodes(text, [&](const cs::NodeView& node) { builder.add(node); });
  ASSERT_TRUE(header.has_value()) << nuv_core::json::to_string(header.error());
  const auto held = std::move(builder).finish(cs::SnapshotId{1}, std::move(*header));
  EXPECT_EQ(held->full(), *read);
  // Four members were added but three records remain, so the repeated id was folded into one.
  ASSERT_EQ(held->records.size(), snapshot.nodes.size());
  for (const auto& [id, state] : read->nodes) EXPECT_EQ(held->find(id)->state(), state) << id;
}

TEST(HeldPool, KeepsEachTextAndPartOnce) {
  HeldPool pool;
  const HeldPool::Ref first = pool.text("model.shop.orders_with_a_long_name");
  // Passes another string object with the same characters, which shows that texts are found by
  // content and not by address.
  EXPECT_EQ(pool.text(std::string("model.shop.orders_with_a_long_name")), first);
  EXPECT_NE(pool.text("model.shop.other"), first);
  EXPECT_NE(first, 0U);
  EXPECT_EQ(pool.text_of(first), "model.shop.orders_with_a_long_name");
  EXPECT_EQ(pool.text_count(), 2U);
  // The empty text is a text; 0 names none.
  const HeldPool::Ref empty = pool.text("");
  EXPECT_NE(empty, 0U);
  EXPECT_EQ(pool.text_of(empty), "");
  // Reading reference 0 gives an empty view too, so a missing text and an empty one can be told
  // apart only by the reference, not by what is read.
  EXPECT_EQ(pool.text_of(0), "");

  const std::vector<std::uint32_t> words = {first, empty, 7};
  const HeldPool::Ref part = pool.part(words);
  EXPECT_EQ(pool.part(std::vector<std::uint32_t>{first, empty, 7}), part);
  // A part that is the beginning of another is a part of its own; the length counts, not just the
  // leading words.
  EXPECT_NE(pool.part(std::vector<std::uint32_t>{first, empty}), part);
  // Unlike the empty text, the empty part has no entry and is reference 0.
  EXPECT_EQ(pool.part({}), 0U);
  const std::span<const std::uint32_t> kept = pool.part_of(part);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), words.begin(), words.end()));
  // The part of three words and the one of two; neither the repeated one nor the empty one adds to
  // the count.
  EXPECT_EQ(pool.part_count(), 2U);

  // Texts past the first segments and chunks stay where they were put.
  std::vector<std::pair<HeldPool::Ref, std::string>> many;
  for (int index = 0; index < 5000; ++index) {
    // The padding runs from 0 to 96 characters, so texts of many lengths meet the ends of the
    // chunks. The index in the name keeps them distinct.
    std::string text =
        "model.shop.node_" + std::to_string(index) + std::string(static_cast<std::size_t>(index % 97), 'x');
    // The move is only a cast at this point; the string is emptied inside emplace_back, after the
    // pool has read it, whichever argument is evaluated first.
    many.emplace_back(pool.text(text), std::move(text));
  }
  // A second pass once the pool has finished growing, so a text that was moved or lost along the
  // way would show up.
  for (const auto& [ref, text] : many) {
    EXPECT_EQ(pool.text_of(ref), text);
    EXPECT_EQ(pool.text(text), ref);
  }
  // Three texts from above, the empty one included, and 5000 new ones; looking them up again added
  // none.
  EXPECT_EQ(pool.text_count(), 5003U);
}

}  // namespace
}  // namespace nuv_web::dashboard::state
