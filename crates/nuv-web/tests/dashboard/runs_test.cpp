/*
 * Tests the dashboard's list of runs, its document for a single run, and the functions that lay
 * out and word them. The fixture tests write journals into a directory, put a dashboard over it,
 * and compare either whole JSON documents with golden files or chosen fields of the returned view.
 * The current time is passed into each view call, so results don't move with the clock. The plain
 * tests further down need no journals: they call the layout and wording functions on values built
 * by hand.
 */
#include "dashboard/runs_sample.hpp"

#include <nuv_web/catalog/catalog.hpp>
#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/query/query.hpp>

#include <nuv_testing/golden_file.hpp>

#include <gtest/gtest.h>

namespace nuv_web::dashboard {
namespace {

namespace cs = nuv_core::state;
namespace ex = nuv_state::explain;
using namespace runs_sample;

const Names k_run_names{{"model.shop.stg_orders", "stg_orders"}, {"model.shop.orders", "orders"}};

// An empty query_text is passed on as nullopt, so the reader sees a request with no query at all
// rather than one with an empty query. The text must be one RunsQuery can read, because the result
// is dereferenced right after the check.
std::string runs_document(const Dashboard& dashboard, bool show_errors, std::string_view query_text = "") {
  const auto query = query::RunsQuery::read(query_text.empty() ? std::nullopt : std::optional(query_text));
  EXPECT_TRUE(query.has_value());
  std::string out;
  dashboard.runs_view(show_errors, sample::at(k_now), *query, k_run_names).write(out);
  return out;
}

// A run that isn't found becomes the text "<absent>", which no JSON document can equal, so callers
// can test for presence with a plain string comparison.
std::string run_document(const Dashboard& dashboard, bool show_errors, std::string_view run) {
  const auto view = dashboard.run_view_at(show_errors, sample::at(k_now), run, k_run_names);
  if (!view) return "<absent>";
  std::string out;
  view->write(out);
  return out;
}

// Starts each test with one recorded run and one failed run on disk. The dashboard isn't built
// here: tests add or remove journals and choose their own catalog first. Every dashboard a test
// makes from catalogue_ shares its counter.
class RunViews : public JournalDir {
 protected:
  void SetUp() override {
    // The base goes first because it owns the directory the journals below are written into.
    JournalDir::SetUp();
    journal(k_new, new_journal(), k_new_at);
    journal(k_failed, failed_journal(), k_failed_at + 1);
  }
  std::shared_ptr<CountingCatalogue> catalogue_ = std::make_shared<CountingCatalogue>();
};

TEST_F(RunViews, TheRunsDocumentJoinsSnapshotsJournalsAndTheLastRun) {
  const Dashboard dashboard = shop(journals(), catalogue_);
  nuv_testing::expect_golden("dashboard/runs.json", runs_document(dashboard, true));
  // Filtered to nothing: the facets still count what their own filter would show.
  nuv_testing::expect_golden("dashboard/runs_filtered_to_nothing.json",
                             runs_document(dashboard, true, "outcome=recorded&date=1d"));
}

TEST_F(RunViews, TheRunDocumentOfARecordedRunAndOfAFailedOne) {
  const Dashboard dashboard = shop(journals(), catalogue_);
  nuv_testing::expect_golden("dashboard/run_recorded.json", run_document(dashboard, true, k_new));
  // The counter adds up over the whole test, so these checks depend on the order of the calls: 0
  // after the recorded run, then 1 after the failed one. Another failed document requested in
  // between would change the second number.
  EXPECT_EQ(catalogue_->described, 0) << "no failures: the catalogue isn't asked";
  nuv_testing::expect_golden("dashboard/run_failed.json", run_document(dashboard, true, k_failed));
  EXPECT_EQ(catalogue_->described, 1) << "once per explained run";

  // Off loopback: no path of the server's, no --state-db, no error details location.
  const std::string remote = run_document(dashboard, false, k_failed);
  nuv_testing::expect_golden("dashboard/run_failed_remote.json", remote);
  EXPECT_EQ(remote.find("/work/shop"), std::string::npos);
  EXPECT_EQ(remote.find("--state-db"), std::string::npos);
  // The pattern includes the opening quote of the value, so a details_at without a string value
  // still passes; a location written as a string fails.
  EXPECT_EQ(remote.find("\"details_at\":\""), std::string::npos);
  // The retry command itself must survive. Together with the check above it shows that the option
  // is left out of the command, not that the whole suggestion is dropped.
  EXPECT_NE(remote.find("nuv state retry --failed"), std::string::npos);
  const std::string local = run_document(dashboard, true, k_failed);
  // The same run with show_errors on does carry the option, which proves that the flag caused its
  // absence in the remote document.
  EXPECT_NE(local.find("--state-db"), std::string::npos);
}

TEST_F(RunViews, TheRunDocumentLinksTheNodesItShowsAsTheCatalogDoes) {
  // Gives the three nodes the same resource type and no links, so each one differs just by the
  // link fields set on it below.
  const auto catalog_node = [](std::string id, std::string name) {
    catalog::CatalogNode node;
    node.id = std::move(id);
    node.name = std::move(name);
    node.resource_type = "model";
    return node;
  };
  catalog::CatalogNode stg_orders = catalog_node("model.shop.stg_orders", "stg_orders");
  stg_orders.links.relation_url = "https://adb-42.7.azuredatabricks.net/explore/data/main/shop/stg_orders?o=42";
  stg_orders.links.relation_url_label = "Open in Catalog Explorer";
  catalog::CatalogNode orders = catalog_node("model.shop.orders", "orders");
  // A node can carry a reason instead of a URL. The expected text shows that the reason is written
  // out in place of the link, not skipped.
  orders.links.relation_url_unavailable = "no warehouse link for `sqlite` targets";
  catalog::CatalogNode elsewhere = catalog_node("model.shop.elsewhere", "elsewhere");
  elsewhere.links.relation_url = "https://adb-42.7.azuredatabricks.net/explore/data/main/shop/elsewhere?o=42";
  const Dashboard dashboard =
      shop(journals(), catalogue_).with_catalog(catalog::CatalogInput::make({orders, elsewhere, stg_orders}));
  // The recorded run shows its snapshot's three nodes, the failed one its journal's three; the
  // catalog knows two of them, and a node neither shows is left out.
  const std::string links =
      R"("relation_links":{"model.shop.orders":{"relation_url_unavailable":"no warehouse link for `sqlite` targets"},)"
      R"("model.shop.stg_orders":{"relation_url":"https://adb-42.7.azuredatabricks.net/explore/data/main/shop/)"
      R"(stg_orders?o=42","relation_url_label":"Open in Catalog Explorer"}}})";
  // Matching with ends_with pins relation_links as the last member of the document: the three
  // closing braces end the node, the links object and the document. Adding a member after it
  // breaks this check for both runs.
  for (const std::string_view run : {k_new, k_failed}) {
    const std::string document = run_document(dashboard, true, run);
    EXPECT_TRUE(document.ends_with(links)) << run << "\n" << document;
  }
  // With no catalog attached the member is still written, as an empty object, so a reader of the
  // document can rely on the key being there.
  EXPECT_TRUE(run_document(shop(journals(), catalogue_), true, k_new).ends_with(R"("relation_links":{}})"));
}

TEST_F(RunViews, ARunIsFoundByItsIdOrAPrefixOfEightOnlyOneRowHas) {
  const Dashboard dashboard = shop(journals(), catalogue_);
  // Seven characters are refused even though they'd match a row, and eight are accepted: the
  // length is checked as well as the match.
  EXPECT_EQ(run_document(dashboard, true, k_new.substr(0, 7)), "<absent>");
  EXPECT_NE(run_document(dashboard, true, k_new.substr(0, 8)), "<absent>");
  EXPECT_EQ(run_document(dashboard, true, "no-such-run"), "<absent>");
  // A second run sharing the failed run's first 8 characters makes the prefix ambiguous.
  const std::string twin = std::string(k_failed.substr(0, 8)) + "-twin";
  // This journal is written after the dashboard was built, and the lookups below still see it, so
  // journals added to the directory later take part in a request. Event times take k_failed_at
  // multiplied by 1000, while the journal's own time takes it as it is.
  journal(twin, {event(twin, k_failed_at * 1000 + 5000, {events::RunStarted{{}, events::ExecutionMode::Build, true}}),
                 event(twin, k_failed_at * 1000 + 6000, {events::RunFinished{events::RunOutcome::Succeeded}})},
          k_failed_at + 10);
  EXPECT_EQ(run_document(dashboard, true, k_failed.substr(0, 8)), "<absent>");
  // Full ids stay usable while their shared prefix isn't: an exact id wins without any need for
  // the prefix to be unique.
  EXPECT_NE(run_document(dashboard, true, k_failed), "<absent>");
  EXPECT_NE(run_document(dashboard, true, twin), "<absent>");

  // The runs list's selection follows the same rule.
  const auto selected = [&](std::string_view query_text) {
    return dashboard.runs_view(true, sample::at(k_now), *query::RunsQuery::read(query_text), k_run_names).selected;
  };
  EXPECT_EQ(selected(std::string("run=") + std::string(k_new.substr(0, 8))), std::string(k_new));
  EXPECT_EQ(selected(std::string("run=") + std::string(k_new.substr(0, 7))), std::string(k_failed))
      << "falls back to the first failed or partial row";
  // The prefix is ambiguous now, so this is the fallback at work and not a prefix match. The twin
  // succeeded, which keeps it from being a candidate for the fallback.
  EXPECT_EQ(selected(std::string("run=") + std::string(k_failed.substr(0, 8))), std::string(k_failed));
  // While the failed run has a row, the word is answered with that run's id. In
  // ALastRunThatRecordedNothingIsListedOnItsOwn the journal is gone and the selection is the word
  // itself.
  EXPECT_EQ(selected("run=last"), std::string(k_failed));
}

TEST_F(RunViews, FacetsCountWithoutTheirOwnFilter) {
  const Dashboard dashboard = shop(journals(), catalogue_);
  const state::RunsView view =
      dashboard.runs_view(true, sample::at(k_now), *query::RunsQuery::read("outcome=partial&target=dev"), k_run_names);
  EXPECT_TRUE(view.runs.empty()) << "the partial run has no target";
  // Gives -1 when the facet or the option isn't there at all, so that a missing option can't pass
  // for one that counts 0 rows.
  const auto count_of = [&](std::string_view key, std::string_view value) -> std::int64_t {
    for (const state::RunFacet& facet : view.facets) {
      if (facet.key != key) continue;
      for (const state::FacetOption& option : facet.options) {
        if (option.value == value) return static_cast<std::int64_t>(option.count);
      }
    }
    return -1;
  };
  // The outcome facet drops outcome=partial but still applies target=dev, which leaves two rows:
  // one of them succeeded and neither is partial.
  EXPECT_EQ(count_of("outcome", ""), 2);  // the two rows with target dev
  EXPECT_EQ(count_of("outcome", "partial"), 0);
  EXPECT_EQ(count_of("outcome", "succeeded"), 1);
  // The other way round: the target facet drops target=dev and keeps outcome=partial, so it sees
  // the one partial row, which has no target and therefore adds nothing to dev.
  EXPECT_EQ(count_of("target", ""), 1);  // the partial row
  EXPECT_EQ(count_of("target", "dev"), 0);
  // No date filter is set, so there is none to drop here. Both given filters apply, and together
  // they match nothing.
  EXPECT_EQ(count_of("date", "7d"), 0);
  EXPECT_EQ(count_of("command", ""), 3);
  EXPECT_TRUE(view.filtered);
  // The unfiltered total ignores the query and listed follows it, so a page can tell an empty
  // result from an empty store.
  EXPECT_EQ(view.unfiltered, 3u);
  EXPECT_EQ(view.listed, 0u);

  // The date window keeps a row at exactly now minus 7 days and drops rows without a time.
  const state::RunsView week = dashboard.runs_view(true, sample::at(k_new_at - 4 + 604800),
                                                   *query::RunsQuery::read("date=7d"), k_run_names);
  ASSERT_EQ(week.runs.size(), 2u);
  EXPECT_EQ(week.runs.back().run_id, k_new);
}

TEST_F(RunViews, ALastRunThatRecordedNothingIsListedOnItsOwn) {
  // Removing the journal leaves the last run's record with no row to belong to. The view must then
  // conclude that the run recorded nothing and list it separately.
  std::filesystem::remove(dir_ / (std::string(k_failed) + ".jsonl"));
  const Dashboard dashboard = shop(journals(), catalogue_);
  const state::RunsView view = dashboard.runs_view(false, sample::at(k_now), {}, k_run_names);
  ASSERT_TRUE(view.last_run);
  EXPECT_TRUE(view.last_run->recorded_nothing_inferred);
  EXPECT_TRUE(view.last_run_listed);
  EXPECT_EQ(view.selected, "last");
  // The separately listed run is included in these totals: two ordinary rows and the last run make
  // 3, and it is the one counted as failed.
  EXPECT_EQ(view.unfiltered, 3u);
  EXPECT_EQ(view.listed, 3u);
  EXPECT_EQ(view.failed, 1u);
  // The options are read by position, so their order is being tested too: index 0 covers all rows
  // and index 3 is the failed outcome. Inserting an option before them shifts both.
  EXPECT_EQ(view.facets.front().options[0].count, 3u);
  EXPECT_EQ(view.facets.front().options[3].count, 1u);  // failed
  EXPECT_EQ(view.last_run->command, "nuv state build") << "without show_errors, the command name";
  // With show_errors off the view itself holds neither the record's file nor the store, so they
  // are withheld before anything is written out.
  EXPECT_FALSE(view.last_run->file);
  EXPECT_FALSE(view.store);
  // Stops the test here on a wrong size, since the next line indexes into the list.
  ASSERT_EQ(view.last_run->next.size(), 2u);
  EXPECT_EQ(view.last_run->next[0].command, "nuv state retry --failed");
  nuv_testing::expect_golden("dashboard/runs_last_run_on_its_own.json", runs_document(dashboard, false));

  // A target filter drops it, as it drops every journal-only row.
  const state::RunsView targeted =
      dashboard.runs_view(false, sample::at(k_now), *query::RunsQuery::read("target=dev"), k_run_names);
  EXPECT_FALSE(targeted.last_run_listed);
  // The two rows left are the ones with target dev. The last run's record gives no target to
  // match, so the count falls from 3 to 2.
  EXPECT_EQ(targeted.listed, 2u);
}

TEST_F(RunViews, WithoutAStoreThereAreNoRows) {
  // This dashboard gets a store path but no store and no journals. The files SetUp wrote aren't
  // handed to it, so even the id of an existing run finds nothing.
  const Dashboard none = sample::dashboard(NoStore{{".nuv/state.db", "/work/shop/.nuv/state.db"}});
  nuv_testing::expect_golden("dashboard/runs_no_store.json", runs_document(none, true));
  EXPECT_FALSE(none.run_view_at(true, sample::at(k_now), k_new, k_run_names));
}

TEST_F(RunViews, EarlierRunsAreTheTwentyNewestThatStartedBefore) {
  // Beside the shop's two journals: 24 runs that started before the failed run, one at the same
  // moment, one after it, and one whose journal never says when it started.
  const std::int64_t failed_start = k_failed_at * 1000;
  const events::RunStarted start{{"model.shop.orders"}, events::ExecutionMode::Build, true};
  // Run earlier-101 starts one second before the failed run and earlier-124 starts 24 seconds
  // before it, so a higher number means an older run. Adding 100 keeps the names the same length.
  for (int index = 1; index <= 24; ++index) {
    const std::string run = "earlier-" + std::to_string(100 + index);
    journal(run, {event(run, failed_start - index * 1000, {start})}, k_failed_at - index);
  }
  // Sits exactly on the boundary: a run that started at the same moment doesn't count as earlier.
  journal("same-moment", {event("same-moment", failed_start, {start})}, k_failed_at);
  journal("later", {event("later", failed_start + 1000, {start})}, k_failed_at + 5);
  // Its one event is half a second before the failed run started, yet the run must not be listed:
  // a start time comes from a RunStarted event, not from the earliest event found.
  journal("no-start", {event("no-start", failed_start - 500, {events::NodeQueued{"model.shop.orders"}})}, k_failed_at);

  const Dashboard dashboard = shop(journals(), catalogue_);
  const auto run = dashboard.recorded()->history->journals.run_of(k_failed);
  ASSERT_NE(run, nullptr);
  // The row needs nothing but its id here; the start time comes from the journal passed beside it.
  state::RunRow row;
  row.run_id = std::string(k_failed);
  const std::vector<events::RunSummary> earlier = dashboard.runs_before(row, *run);
  ASSERT_EQ(earlier.size(), 20U);
  for (std::size_t index = 0; index < earlier.size(); ++index) {
    // Checks both order and cut: index 0 is earlier-101, the newest, index 19 is earlier-120, and
    // the four oldest, 121 to 124, fall off the end.
    EXPECT_EQ(earlier[index].run_id, "earlier-" + std::to_string(101 + index)) << index;
  }
  // A run without a start time has no earlier runs.
  const auto unstarted = dashboard.recorded()->history->journals.run_of("no-start");
  ASSERT_NE(unstarted, nullptr);
  row.run_id = "no-start";
  EXPECT_TRUE(dashboard.runs_before(row, *unstarted).empty());
}

// A lane is a node's depth among the nodes built in this run: 0 without a built parent, otherwise
// below its parents. Parents that weren't built in the run don't count. Nodes in a cycle, and
// nodes below one, stay in lane 0, so the calculation has to end even when the parents loop.
TEST(RunLanes, ChainsCyclesAndParentsKeptFromEarlierRuns) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::map<std::string, std::string, std::less<>>> parents;  // built node -> its parents
    std::map<std::string, std::uint64_t, std::less<>> want;
  };
  const Case cases[] = {
      {"a chain a -> b -> c",
       {{"c", {{"b", "r"}}}, {"b", {{"a", "r"}}}, {"a", {}}},
       {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"a two-node cycle", {{"a", {{"b", "r"}}}, {"b", {{"a", "r"}}}}, {{"a", 0}, {"b", 0}}},
      {"parents kept from earlier runs", {{"a", {{"kept", "old"}}}, {"b", {{"a", "r"}, {"kept", "old"}}}},
       {{"a", 0}, {"b", 1}}},
      {"itself as a parent", {{"a", {{"a", "r"}}}}, {{"a", 0}}},
      {"below a cycle", {{"a", {{"b", "r"}}}, {"b", {{"a", "r"}}}, {"c", {{"a", "r"}}}}, {{"a", 0}, {"b", 0}, {"c", 0}}},
  };
  for (const Case& c : cases) {
    cs::StateSnapshot snapshot;
    std::set<std::string, std::less<>> built;
    for (const auto& [node, parents] : c.parents) {
      cs::NodeState state;
      state.parents = parents;
      snapshot.nodes.emplace(node, std::move(state));
      built.insert(node);
    }
    // Present in the snapshot but not in built, so the parent named kept is a known node that this
    // run left alone, rather than an unknown id.
    snapshot.nodes.emplace("kept", cs::NodeState{});
    EXPECT_EQ(state::lanes(snapshot, built), c.want) << c.name;
  }
}

// The rule text has two parts: what happened to the snapshot, then what the outcome means. Both
// tables hold just the second part, and the loops put the first in front of it.
TEST(RunStateRule, EveryOutcomeWithAndWithoutASnapshot) {
  using state::OutcomeSource;
  using state::RowOutcome;
  struct Case {
    RowOutcome outcome;
    OutcomeSource source;
    std::string_view second;
  };
  // The source changes the wording for succeeded and failed runs, where the last run's record and
  // a journal can say different things. For partial runs both sources give the same sentence.
  const Case with_snapshot[] = {
      {RowOutcome::Succeeded, OutcomeSource::LastRun, "The last run's record says nothing failed."},
      {RowOutcome::Succeeded, OutcomeSource::Journal, "Its journal says the run succeeded."},
      {RowOutcome::Partial, OutcomeSource::Snapshot, "Its journal says some nodes failed: they keep their last good build."},
      {RowOutcome::Partial, OutcomeSource::Journal, "Its journal says some nodes failed: they keep their last good build."},
      {RowOutcome::Failed, OutcomeSource::LastRun,
       "The last run's record says some nodes failed or weren't recorded: they keep their last good build."},
      {RowOutcome::Failed, OutcomeSource::Journal,
       "Its journal says the run failed: its failed and skipped nodes keep their last good build."},
      {RowOutcome::Unknown, OutcomeSource::Journal,
       "Its journal doesn't say how the run ended, so it isn't read as a success."},
      {RowOutcome::Unfinished, OutcomeSource::Journal,
       "Its journal doesn't say the run finished: it is running, or stopped without finishing."},
      {RowOutcome::Recorded, OutcomeSource::Snapshot,
       "Whether any node failed isn't stored for this run: it has no run journal."},
  };
  for (const Case& c : with_snapshot) {
    state::RunRow row;
    row.snapshot = cs::SnapshotId{7};
    row.replaces = cs::SnapshotId{6};
    row.outcome = c.outcome;
    row.outcome_from = c.source;
    EXPECT_EQ(state::state_rule_text(row),
              "Snapshot 7 replaced snapshot 6 with this run's successful builds; every other node keeps its last good "
              "build. " +
                  std::string(c.second))
        << state::to_string(c.outcome);
    // The same row without a predecessor must be worded as the first snapshot, while the sentence
    // about the outcome stays the same.
    row.replaces.reset();
    EXPECT_EQ(state::state_rule_text(row),
              "Snapshot 7 is the first: it records this run's successful builds. " + std::string(c.second));
  }

  // No source is set in these rows. Partial and failed share one sentence, as do unknown and
  // recorded, because without a snapshot the distinction changes nothing about the state.
  const std::pair<RowOutcome, std::string_view> without_snapshot[] = {
      {RowOutcome::Succeeded,
       "Its journal says it succeeded, yet no listed snapshot has its id: its builds weren't recorded (e.g. recording "
       "failed, or it only tested)."},
      {RowOutcome::Partial,
       "A failed run never replaces the last good state; its successful builds, if any, weren't recorded."},
      {RowOutcome::Failed,
       "A failed run never replaces the last good state; its successful builds, if any, weren't recorded."},
      {RowOutcome::Unfinished, "It may still be running: a run records its snapshot only when it ends."},
      {RowOutcome::Unknown, "How it ended isn't known, so it isn't read as having recorded anything."},
      {RowOutcome::Recorded, "How it ended isn't known, so it isn't read as having recorded anything."},
  };
  for (const auto& [outcome, why] : without_snapshot) {
    state::RunRow row;
    row.outcome = outcome;
    row.kept_state = cs::SnapshotId{6};
    EXPECT_EQ(state::state_rule_text(row),
              "This run recorded no snapshot (inferred: no listed snapshot has its id). Snapshot 6 was the last good "
              "state when it ran. " +
                  std::string(why));
    // Without an earlier good state the text has to say that none existed, instead of naming a
    // snapshot.
    row.kept_state.reset();
    EXPECT_EQ(state::state_rule_text(row),
              "This run recorded no snapshot (inferred: no listed snapshot has its id). No snapshot was recorded "
              "before it. " +
                  std::string(why));
  }
}

// The three lists of a code change are changed, added and removed, in that order. Names are joined
// by commas and groups by semicolons, an empty list leaves its group out, and three empty lists
// leave just the prefix. Ids not found in names are shown as they are. A missing version reads
// "unknown" for data but "not recorded" for a target.
TEST(RunChanges, TheFiveKindsInWords) {
  const Names names{{"source.shop.raw.orders", "raw.orders"}, {"model.shop.stg_orders", "stg_orders"}};
  const std::pair<ex::Change, std::string_view> cases[] = {
      {ex::CodeChange{{"sql"}, {"config", "docs"}, {"columns"}}, "code: sql changed; config, docs added; columns removed"},
      {ex::CodeChange{{}, {"config"}, {}}, "code: config added"},
      {ex::CodeChange{}, "code: "},
      {ex::CodeUnknownChange{"a macro can't be read"}, "code can't be fingerprinted completely: a macro can't be read"},
      {ex::DataChange{"source.shop.raw.orders", std::nullopt, "v2"}, "data of raw.orders: unknown → v2"},
      {ex::DataChange{"source.shop.other", "v1", std::nullopt}, "data of source.shop.other: v1 → unknown"},
      {ex::TargetChange{std::nullopt, "prod (duckdb)"}, "target: not recorded → prod (duckdb)"},
      {ex::UpstreamChange{"model.shop.stg_orders", "r1", "r2"}, "reads stg_orders, which was rebuilt"},
      {ex::UpstreamChange{"model.shop.gone", std::nullopt, "r2"}, "reads model.shop.gone, which was rebuilt"},
  };
  for (const auto& [change, text] : cases) EXPECT_EQ(state::changes_text(change, names), text);
}

TEST(RunDateAndTime, SplitsAtTheFirstT) {
  // The T itself goes to neither half, and the zone letter stays with the time.
  EXPECT_EQ(state_pages::date_and_time(*cs::Timestamp::parse("2024-03-01T12:30:00Z")),
            std::make_pair(std::string("2024-03-01"), std::string("12:30:00Z")));
}

}  // namespace
}  // namespace nuv_web::dashboard
