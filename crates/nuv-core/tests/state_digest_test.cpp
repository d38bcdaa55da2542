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

}  // namespace
}  // namespace nuv_core::state

namespace nuv_core::state {
namespace {

TEST(Sha256Stream, PiecesDigestLikeTheirConcatenation) {
  Sha256Stream empty;
  EXPECT_EQ(empty.hex(), sha256_hex(""));
  Sha256Stream pieces;
  pieces.add("a").add("").add("bc");
  EXPECT_EQ(pieces.hex(), sha256_hex("abc"));
}

TEST(Sha256Stream, PartsArePrefixedWithTheirLengthLittleEndian) {
  Sha256Stream parts;
  parts.add_part("ab").add_u64_le(0x0102030405060708ULL);
  const std::string expected = std::string("\x02\0\0\0\0\0\0\0", 8) + "ab" + std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  EXPECT_EQ(parts.hex(), sha256_hex(expected));
}

}  // namespace
}  // namespace nuv_core::state
