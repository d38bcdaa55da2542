#include <nuv_core/state/digest.hpp>

#include <gtest/gtest.h>

#include <string>

namespace nuv_core::state {
namespace {

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes after a NUL still count.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

// The layout is fixed: stored digests and cache keys depend on it.
TEST(LengthPrefixedSha256Hex, HashesEachPartAfterItsLength) {
  const std::string_view abc[] = {"abc"};
  // SHA-256 of 03 00 00 00 00 00 00 00 61 62 63.
  EXPECT_EQ(length_prefixed_sha256_hex(abc), "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
  EXPECT_EQ(length_prefixed_sha256_hex({}), sha256_hex(""));
  const std::string_view split_one[] = {"ab", "c"};
  const std::string_view split_two[] = {"a", "bc"};
  EXPECT_NE(length_prefixed_sha256_hex(split_one), length_prefixed_sha256_hex(split_two));
  const std::string_view with_empty[] = {"", "abc"};
  EXPECT_NE(length_prefixed_sha256_hex(with_empty), length_prefixed_sha256_hex(abc));
}

}  // namespace
}  // namespace nuv_core::state
