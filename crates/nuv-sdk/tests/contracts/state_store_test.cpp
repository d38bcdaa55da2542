/*
 * Pins down the rules for stored state: which scope names are accepted, which schema versions can
 * be read, how a store check is sorted and written, and when a commit succeeds. The commit test
 * runs against the in-memory store. There a snapshot names its parent, and it is recorded only if
 * that parent is the current head of the same scope, so a run working from an outdated head gets a
 * conflict instead of overwriting newer state.
 */
#include <nuv_sdk/contracts/state_store.hpp>

#include "contracts/memory_state_store.hpp"

#include <gtest/gtest.h>

namespace nuv_sdk::contracts::state_store {
namespace {

using error::ProviderErrorKind;

struct ScopeCase {
  std::string_view name;
  std::string project;
  std::string environment;
  std::optional<std::string_view> error;  // nullopt: accepted
};

// The project is checked before the environment, so when both are bad the message speaks of the
// project. The size limit covers the joined text: 100 + 1 for the slash + 155 is 256 bytes and
// passes, while one more byte fails.
TEST(StateScope, ChecksRunInOrder) {
  const ScopeCase cases[] = {
      {"plain", "shop", "prod", std::nullopt},
      {"slash in project", "a/b", "prod", "the project name `a/b` must not contain `/` or control characters"},
      {"empty environment", "shop", "", "the environment name must not be empty"},
      {"empty project wins over a bad environment", "", "x/y", "the project name must not be empty"},
      {"tab shown escaped", "a\tb", "prod", "the project name `a\\tb` must not contain `/` or control characters"},
      {"C1 control", "a\u0085", "prod", "the project name `a\\u{85}` must not contain `/` or control characters"},
      {"escapes in environment", "p", "q\"'\\\n\x7f/",
       "the environment name `q\\\"\\'\\\\\\n\\u{7f}/` must not contain `/` or control characters"},
      // The same table as every other message: what does not print on its own is shown escaped.
      {"no-break space, private use and unassigned", "a/\u00a0\ue000\u0378", "prod",
       "the project name `a/\\u{a0}\\u{e000}\\u{378}` must not contain `/` or control characters"},
      {"exactly 256 bytes", std::string(100, 'p'), std::string(155, 'e'), std::nullopt},
      {"257 bytes", std::string(100, 'p'), std::string(156, 'e'), "a state scope is at most 256 bytes"},
      // 86 three-byte characters are 258 bytes with the slash and "e", though only 88 characters.
      {"limit counts bytes",
       [] {
         // The loop adds 85 characters of three bytes, 255 in all; the slash and "e" bring the
         // scope to 257 bytes, one over the limit, in only 87 characters.
         std::string text;
         for (int count = 0; count < 85; ++count) text += "\u20ac";
         return text;
       }(),
       "e", "a state scope is at most 256 bytes"},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = StateScope::create(c.project, c.environment);
    if (!c.error) {
      // An ASSERT is needed because the next line dereferences the scope. A failure leaves the
      // whole test, so the cases after it do not run.
      ASSERT_TRUE(scope.has_value()) << scope.error();
      EXPECT_EQ(to_string(*scope), c.project + "/" + c.environment);
    } else {
      ASSERT_FALSE(scope.has_value());
      EXPECT_EQ(scope.error(), *c.error);
    }
  }
}

// 1.3 is a snapshot that marks nodes whose tests failed; the versions before it stay readable.
TEST(CheckReadable, AcceptsMajorOneBelowMinorFour) {
  struct Case {
    nuv_core::SchemaVersion version;
    bool readable;
  };
  // The major version must match exactly: 0.9 is refused just as 2.0 is, though it is older.
  // Within major 1, the minors 0 to 3 are readable.
  for (const Case& c : {Case{{1, 0}, true}, Case{{1, 1}, true}, Case{{1, 2}, true}, Case{{1, 3}, true},
                        Case{{1, 4}, false}, Case{{2, 0}, false}, Case{{0, 9}, false}}) {
    // Shows the version as one number in a failure, so 1.3 reads as 103.
    SCOPED_TRACE(c.version.major * 100 + c.version.minor);
    StateSnapshot snapshot;
    snapshot.schema_version = c.version;
    auto result = check_readable(snapshot);
    EXPECT_EQ(result.has_value(), c.readable);
    if (!c.readable) {
      EXPECT_EQ(result.error().kind(), ProviderErrorKind::Failed);
      // The newest readable version is spelled out in this text. Raising it means changing the
      // message, the table above and the 1.4 snapshot that the commit test expects to be refused.
      EXPECT_EQ(
          to_string(result.error()),
          fmt::format("the stored state is schema version {}.{}, which this NUV (reads 1.3) can't read; upgrade NUV",
                      c.version.major, c.version.minor));
    }
  }
}

TEST(StoreCheck, SortsScopesAndProblemsStably) {
  // Scopes sort by bytes, so a prefix such as "shop" precedes "shop/prod" and the non-ASCII name
  // comes last. Problems sort by kind first and by detail only within a kind: Damaged "z" stays
  // ahead of DanglingHead "a". The kinds do not follow the alphabet, since BrokenChain ends up
  // last.
  StoreCheck check = StoreCheck::create({{"shop/prod", std::nullopt, 1},
                                         {"shop", SnapshotId{2}, 1},
                                         {"\xc3\xa9/x", std::nullopt, 0},
                                         {"a/b", std::nullopt, 3}},
                                        {{StoreProblemKind::BrokenChain, "a"},
                                         {StoreProblemKind::Damaged, "z"},
                                         {StoreProblemKind::DanglingHead, "b"},
                                         {StoreProblemKind::DanglingHead, "a"}},
                                        1, 1);
  std::vector<std::string> scopes;
  for (const ScopeSummary& summary : check.scopes) scopes.push_back(summary.scope);
  EXPECT_EQ(scopes, (std::vector<std::string>{"a/b", "shop", "shop/prod", "\xc3\xa9/x"}));
  EXPECT_EQ(check.problems, (std::vector<StoreProblem>{{StoreProblemKind::Damaged, "z"},
                                                       {StoreProblemKind::DanglingHead, "a"},
                                                       {StoreProblemKind::DanglingHead, "b"},
                                                       {StoreProblemKind::BrokenChain, "a"}}));
}

TEST(StoreCheck, JsonForms) {
  nuv_core::json::Writer out;
  // The array lets three records share one writer and also checks the commas between them. A scope
  // without a head is written with null, not with the key left out.
  out.begin_array();
  write_json(out, ScopeSummary{"shop/prod", SnapshotId{4}, 2});
  write_json(out, ScopeSummary{"shop/dev", std::nullopt, 0});
  write_json(out, StoreProblem{StoreProblemKind::InconsistentSnapshot, "d"});
  out.end_array();
  EXPECT_EQ(out.text(),
            R"([{"scope":"shop/prod","head":4,"snapshots":2},{"scope":"shop/dev","head":null,"snapshots":0},)"
            R"({"kind":"inconsistent_snapshot","detail":"d"}])");
}

// A snapshot without a parent claims that its scope is still empty. The schema version keeps its
// default, which the commits below rely on.
StateSnapshot snapshot_on(std::optional<std::uint64_t> parent, std::string run_id) {
  StateSnapshot snapshot;
  if (parent) snapshot.parent = SnapshotId{*parent};
  snapshot.run_id = std::move(run_id);
  return snapshot;
}

TEST(StateStoreContract, CommitsOnlyOnTheCurrentHead) {
  MemoryStateStore store;
  const StateScope prod = *StateScope::create("shop", "prod");
  const StateScope dev = *StateScope::create("shop", "dev");

  auto first = store.commit(prod, snapshot_on(std::nullopt, "r1"));
  ASSERT_TRUE(first.has_value());
  // The same run id does not make a repeat harmless: the head is now 1, so a snapshot with no
  // parent no longer fits.
  auto again = store.commit(prod, snapshot_on(std::nullopt, "r1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ProviderErrorKind::Conflict);
  EXPECT_EQ(to_string(again.error()), "conflict: `shop/prod` is at 1, not no snapshot: another run committed first");

  // Two runs that read the same head: the second one records nothing.
  auto winner = store.commit(prod, snapshot_on(first->value, "r2"));
  // The winner has moved the head from 1 to 2, so parent 1 is out of date. The refused repeat
  // above used up no id, or the winner would not be 2.
  auto loser = store.commit(prod, snapshot_on(first->value, "r3"));
  ASSERT_TRUE(winner.has_value());
  ASSERT_FALSE(loser.has_value());
  EXPECT_EQ(to_string(loser.error()), "conflict: `shop/prod` is at 2, not 1: another run committed first");
  // Another scope's head is no parent here.
  EXPECT_FALSE(store.commit(dev, snapshot_on(winner->value, "r4")).has_value());

  auto head = store.latest(prod);
  // The outer value says that the read worked, the inner one that the scope has a snapshot; both
  // must hold before the head is used.
  ASSERT_TRUE(head.has_value() && head->has_value());
  EXPECT_EQ((*head)->id, *winner);
  EXPECT_EQ((*head)->snapshot.run_id, "r2");
  // The refused commit left dev empty. Ids are looked up within a scope, so prod's first snapshot
  // is not found through dev either.
  EXPECT_FALSE(store.latest(dev)->has_value());
  EXPECT_FALSE(store.get(dev, *first)->has_value());

  auto listed = store.history(prod, 10);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // History runs from newest to oldest, so the last entry is the one without a parent. A limit of
  // 0 gives an empty list, not an error.
  EXPECT_EQ((*listed)[0].id, *winner);
  EXPECT_EQ((*listed)[1].parent, std::nullopt);
  EXPECT_TRUE(store.history(prod, 0)->empty());

  // The parent is the current head, so only the version can cause the refusal. It is reported as
  // Failed, not as Conflict, which keeps it apart from a lost race.
  StateSnapshot newer = snapshot_on(winner->value, "r5");
  newer.schema_version = {1, 4};
  auto refused = store.commit(prod, newer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ProviderErrorKind::Failed);
}

}  // namespace
}  // namespace nuv_sdk::contracts::state_store
