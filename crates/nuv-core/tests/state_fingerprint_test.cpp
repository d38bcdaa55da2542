/*
 * Pins how a fingerprint is folded from named digests, how two fingerprints are compared, and how
 * a target identity is shown as text. The fold and the diff look at components alone; cosmetic
 * entries are set by hand after the fold and compared by a call of their own.
 */
#include <nuv_core/state/digest.hpp>
#include <nuv_core/state/fingerprint.hpp>
#include <nuv_core/state/target_identity.hpp>

#include <gtest/gtest.h>

namespace nuv_core::state {
namespace {

using Names = std::vector<std::string>;

TEST(Fingerprint, FromDigestsFoldsNameNulDigestLinefeed) {
  EXPECT_EQ(Fingerprint::from_digests({}).digest, sha256_hex(""));
  // The hashed bytes are a, NUL, 1, LF, b, NUL, 2, LF: in name order, though b is given first. The
  // length 8 is passed because a plain literal would end at its first NUL, and the literal is
  // split after each \0 so that the digit behind it doesn't join the octal escape.
  EXPECT_EQ(Fingerprint::from_digests({{"b", "2"}, {"a", "1"}}).digest, sha256_hex(std::string("a\0"
                                                                                               "1\nb\0"
                                                                                               "2\n",
                                                                                               8)));
  // Insertion order does not matter; moving the NUL boundary does.
  DigestMap forward;
  forward.emplace("a", "1");
  forward.emplace("b", "2");
  DigestMap backward;
  backward.emplace("b", "2");
  backward.emplace("a", "1");
  EXPECT_EQ(Fingerprint::from_digests(forward).digest, Fingerprint::from_digests(backward).digest);
  EXPECT_NE(Fingerprint::from_digests({{"a", "bc"}}).digest, Fingerprint::from_digests({{"ab", "c"}}).digest);
  Fingerprint made = Fingerprint::from_digests({{"code", "x"}});
  EXPECT_TRUE(made.cosmetic.empty());
  EXPECT_EQ(made.components, (DigestMap{{"code", "x"}}));
}

TEST(Fingerprint, DiffComparesComponentsOnly) {
  Fingerprint current = Fingerprint::from_digests({{"code", "1"}, {"config", "2"}});
  Fingerprint recorded = Fingerprint::from_digests({{"code", "9"}, {"macros", "3"}});
  // The diff is seen from `current`: config is only there and counts as added, macros is only in
  // `recorded` and counts as removed.
  FingerprintDiff diff = current.diff(recorded);
  EXPECT_EQ(diff.changed, Names{"code"});
  EXPECT_EQ(diff.added, Names{"config"});
  EXPECT_EQ(diff.removed, Names{"macros"});
  EXPECT_EQ(diff.all(), (Names{"code", "config", "macros"}));

  // Only the cosmetic map differs now, and that must leave the diff empty.
  Fingerprint same = current;
  same.cosmetic = {{"sql", "a"}};
  EXPECT_TRUE(current.diff(same).empty());
}

TEST(Fingerprint, CosmeticChangesIgnoreOneSidedNames) {
  Fingerprint mine;
  mine.cosmetic = {{"sql", "1"}, {"only_mine", "1"}, {"same", "s"}};
  Fingerprint other;
  other.cosmetic = {{"sql", "2"}, {"only_other", "1"}, {"same", "s"}};
  EXPECT_EQ(mine.cosmetic_changes(other), Names{"sql"});
}

TEST(TargetIdentity, TextShowsPresentValuesButNeverTheLocationDigest) {
  struct Case {
    std::string_view name;
    TargetIdentity identity;
    std::string_view text;
  };
  // The values in brackets come as profile, kind, location, database, whatever the order of the
  // `with_` calls. Absent ones leave no gap, and when none is left the brackets go too.
  const Case cases[] = {
      {"name only", TargetIdentity{.name = "dev"}, "dev"},
      {"digest only", TargetIdentity{.name = "dev"}.with_location_digest("abc"), "dev"},
      {"profile and kind", TargetIdentity{.name = "dev"}.with_profile("analytics").with_kind("postgres"),
       "dev (analytics, postgres)"},
      {"all", TargetIdentity{.name = "prod"}.with_database("db").with_location("loc").with_kind("k").with_profile("p"),
       "prod (p, k, loc, db)"},
      {"cleared", TargetIdentity{.name = "dev"}.with_profile("p").with_profile(std::nullopt), "dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.identity), c.text);
  }
}

}  // namespace
}  // namespace nuv_core::state
