// `nuv state history` end to end: the snapshots of real stand-in builds of a temporary copy of the
// example project, and one run read back from its journal, also when it failed or was cut short.

#include <nuv_core/json/reader.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;

// Each test starts from a fresh shop holding one successful build, so snapshot 1 and its journal
// exist before the test body runs. Tests that need a failure add a second build on top through
// failing_build().
class StateHistoryE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the build
    // below would still run.
    if (IsSkipped()) return;
    use_shop();
    const Outcome built = run("$NUV state build --dbt-output capture");
    // A fatal failure here keeps gtest from running the test body, so no test reads a history that
    // was never recorded.
    ASSERT_EQ(built.status, 0) << built.err;
  }

  fs::path work() const { return dir_ / "work"; }

  // The `result` of a JSON command that must succeed.
  Value result_of(const std::string& args) {
    const Outcome ran = run("$NUV --json " + args);
    // gtest's ASSERT macros need a function returning void, so the helpers that return a value use
    // EXPECT and carry on after a failure.
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto document = nuv_core::json::parse(ran.out);
    EXPECT_TRUE(document.has_value()) << ran.out;
    const Value* result = document ? document->find("result") : nullptr;
    // The pointer leads into the local document, so the value is copied out before that document
    // is destroyed.
    return result != nullptr ? *result : Value();
  }

  // A build that fails on a SQL error in fct_orders.sql.
  std::string failing_build() {
    const fs::path model = work() / "models/marts/fct_orders.sql";
    std::string sql = nuv_testing::read_file(model);
    // The spaces on both sides limit the match to the whole lower-case word, and the 6 below is
    // the length of this search text.
    const std::size_t from = sql.find(" from ");
    EXPECT_NE(from, std::string::npos);
    sql.replace(from, 6, " fromm ");
    nuv_testing::write_file(model, sql);
    const Outcome failed = run("$NUV state build --dbt-output capture");
    EXPECT_EQ(failed.status, 1) << failed.err;
    // A failed build records a snapshot too, and the list is newest first, so the first entry
    // carries the run id of the build that just failed. The id is copied into a string because the
    // parsed history ends with this function.
    const Value history = result_of("state history");
    return std::string(*history.find("snapshots")->as_array()->begin()->find("run_id")->as_string());
  }
};

// Keeps the members in the order they are iterated, so comparing with a list checks the order of
// the keys as well as their presence. The value must be an object, since the result of as_object()
// is dereferenced unchecked.
std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (const nuv_core::json::Member& member : *object.as_object()) keys.emplace_back(member.key.view());
  return keys;
}

TEST_F(StateHistoryE2e, ListsTheSnapshotWithItsRun) {
  const Value history = result_of("state history");
  EXPECT_EQ(keys_of(history), (std::vector<std::string>{"state_db", "scope", "snapshots"}));
  const nuv_core::json::Array& snapshots = *history.find("snapshots")->as_array();
  ASSERT_EQ(snapshots.size(), 1U);
  const Value& snapshot = *snapshots.begin();
  EXPECT_EQ(keys_of(snapshot),
            (std::vector<std::string>{"id", "parent", "created_at", "run_id", "nodes", "run_stats"}));
  EXPECT_EQ(snapshot.find("nodes")->as_uint(), std::optional<std::uint64_t>(8));
  const Value* stats = snapshot.find("run_stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(*stats->find("outcome")->as_string(), "succeeded");
  EXPECT_EQ(stats->find("live")->as_bool(), std::optional(true));

  const Outcome plain = run("$NUV --output plain state history");
  EXPECT_EQ(plain.status, 0);
  // rfind with position 0 can only match at the very start, which makes this a prefix test. The
  // prefix stops after the first row's `after` cell because the time and run id that follow differ
  // from run to run.
  EXPECT_EQ(plain.out.rfind("State history of shop/default\n\nsnapshot\tafter\trecorded\trun\toutcome\tnodes\ttook\trows\n1\t-\t",
                            0),
            0U)
      << plain.out;
  // Each run's outcome shows in the plain list too.
  EXPECT_NE(plain.out.find("\tsucceeded\t8\t"), std::string::npos) << plain.out;
}

TEST_F(StateHistoryE2e, ListsNothingWhereNothingWasRecorded) {
  // Three separate ways to get an empty list with exit status 0: a limit of zero, an environment
  // without builds, and a state database that doesn't exist.
  for (const std::string args : {"--limit 0", "--environment other", "--state-db ../none/state.db"}) {
    SCOPED_TRACE(args);
    const Value history = result_of("state history " + args);
    EXPECT_TRUE(history.find("snapshots")->as_array()->empty());
  }
  // Reading a missing database must not create it or its directory; `../none` seen from the work
  // directory is this path.
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(StateHistoryE2e, AFailedRunExplainedFromItsJournal) {
  const std::string run_id = failing_build();
  const Value history = result_of("state history");
  const nuv_core::json::Array& snapshots = *history.find("snapshots")->as_array();
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_EQ(snapshots.begin()->find("id")->as_uint(), std::optional<std::uint64_t>(2));

  const Value one = result_of("state history --run " + run_id);
  EXPECT_EQ(*one.find("run")->find("outcome")->as_string(), "failed");
  // The flag is needed because a loop that finds no matching node would otherwise pass without
  // checking anything.
  bool explained = false;
  for (const Value& failure : *one.find("failures")->as_array()) {
    if (*failure.find("node")->as_string() == "model.shop.fct_orders") {
      explained = true;
      EXPECT_EQ(*failure.find("category")->as_string(), "database");
    }
  }
  EXPECT_TRUE(explained) << "fct_orders isn't explained";
  const Outcome plain = run("$NUV --output plain state history --run " + run_id);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("\nWhy it failed\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("outcome: failed\n"), std::string::npos) << plain.out;
}

TEST_F(StateHistoryE2e, AJournalCutShortReadsAsUnfinished) {
  const std::string run_id = failing_build();
  const fs::path journal = work() / ".nuv/state.db.runs" / (run_id + ".jsonl");
  std::string lines = nuv_testing::read_file(journal);
  ASSERT_FALSE(lines.empty());
  // With the final line feed still there, rfind would stop at it and nothing of the last line
  // would be cut.
  lines.pop_back();  // the last line feed
  const std::size_t last = lines.rfind('\n') + 1;
  // Keeps half of the last line: if it starts at offset 100 and the text is 160 long, 130
  // characters remain. The run had in fact failed, but its outcome is lost with that line, so it
  // reads as unfinished.
  nuv_testing::write_file(journal, lines.substr(0, last + (lines.size() - last) / 2));
  const Outcome plain = run("$NUV --output plain state history --run " + run_id);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("outcome: still running, or stopped without finishing\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("warning: 1 line(s) of the journal couldn't be read: written by a newer NUV, or cut short "
                           "when the run stopped\n"),
            std::string::npos)
      << plain.out;
}

TEST_F(StateHistoryE2e, AJournalLineTooLongIsSkippedAndNamed) {
  const std::string run_id = failing_build();
  const fs::path journal = work() / ".nuv/state.db.runs" / (run_id + ".jsonl");
  const std::string lines = nuv_testing::read_file(journal);
  // If there is no line feed, npos + 1 wraps to 0, which the next assertion catches.
  const std::size_t first = lines.find('\n') + 1;
  ASSERT_GT(first, 0U);
  // 9U << 20U is 9,437,184 characters, above the 8 MiB limit of 8,388,608. The inserted line is
  // valid JSON, so its length alone gets it skipped, and the lines after it must still be read for
  // the outcome to show as failed.
  nuv_testing::write_file(
      journal, lines.substr(0, first) + "{\"note\":\"" + std::string(9U << 20U, 'x') + "\"}\n" + lines.substr(first));
  const Outcome plain = run("$NUV --output plain state history --run " + run_id);
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("outcome: failed\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("warning: 1 line(s) of the journal weren't read: longer than 8 MiB, the most NUV reads of "
                           "one line\n"),
            std::string::npos)
      << plain.out;
  // The long line is counted under its own warning and not also among the unreadable ones.
  EXPECT_EQ(plain.out.find("couldn't be read"), std::string::npos) << plain.out;
}

TEST_F(StateHistoryE2e, RefusesWhatNamesNoJournal) {
  const std::string hint =
      "  hint: journals are kept beside the state database, in .nuv/state.db.runs, for the 50 most recent runs that "
      "ran dbt\n";
  // An id that can't name a journal and a well-formed id without one share the error code and
  // hint, but differ in their message.
  const Outcome bad = run("$NUV state history --run a/b");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error[NUV-E0403]: `a/b` isn't a run id\n" + hint);
  const Outcome unknown = run("$NUV state history --run 0000-unknown");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error[NUV-E0403]: run 0000-unknown has no journal\n" + hint);
}

TEST_F(StateHistoryE2e, ASnapshotWhoseJournalIsGoneHasNoRunStats) {
  // rm fails when the pattern matches nothing, so status 0 also proves that the build had left a
  // journal.
  ASSERT_EQ(run("rm .nuv/state.db.runs/*.jsonl").status, 0);
  const Value history = result_of("state history");
  // The key stays in the object with a null value instead of being dropped.
  EXPECT_TRUE(history.find("snapshots")->as_array()->begin()->find("run_stats")->is_null());
  const Outcome plain = run("$NUV --output plain state history");
  const std::size_t row = plain.out.find("\n1\t-\t");
  ASSERT_NE(row, std::string::npos) << plain.out;
  // Searching from the row's start ties the match to this snapshot; the node count comes from the
  // state database and survives, while the time and rows become dashes.
  EXPECT_NE(plain.out.find("\t8\t—\t—\n", row), std::string::npos) << plain.out;
}

TEST_F(StateHistoryE2e, WithANodeTheHistoryIsThatNodes) {
  // The short name resolves to the full node id, and the result holds `events` in place of
  // `snapshots`. Only the fixture's build has run, hence a single event, marked as the first.
  const Value history = result_of("state history fct_orders");
  EXPECT_EQ(*history.find("node")->as_string(), "model.shop.fct_orders");
  const nuv_core::json::Array& events = *history.find("events")->as_array();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(*events.begin()->find("event")->as_string(), "built");
  EXPECT_EQ(events.begin()->find("first")->as_bool(), std::optional<bool>(true));
}

}  // namespace
