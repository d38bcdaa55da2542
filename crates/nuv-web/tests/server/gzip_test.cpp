// gzip of the answers written once per snapshot: what zlib's own reader makes of it.

#include "server/gzip.hpp"
#include "server/server_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ServeGzip, ZlibReadsBackEverySize) {
  // Empty, one byte, under one piece, and several pieces (4 MiB each) of text that repeats across
  // their edges, as a graph document's does, and of bytes that don't.
  std::string text;
  std::uint32_t seed = 7;
  while (text.size() < (std::size_t{9} << 20) + 123) {
    seed = seed * 1103515245U + 12345U;
    text += R"({"id":"model.bench.model_)" + std::to_string(seed % 20000) + R"(","kind":"model","columns":["a","b"]},)";
  }
  std::string noise(std::size_t{5} << 20, '\0');
  for (char& byte : noise) {
    seed = seed * 1103515245U + 12345U;
    byte = static_cast<char>(seed >> 24);
  }
  for (const std::string& input : {std::string(), std::string("x"), text.substr(0, 70'000), text, noise}) {
    for (const int level : {1, 3, 6}) {
      const std::optional<std::string> packed = nuv_web::server::gzip(input, level);
      ASSERT_TRUE(packed.has_value());
      EXPECT_EQ(server_support::gunzipped(*packed), input) << input.size() << " bytes at level " << level;
      if (input.size() > 1000 && input.size() == text.size()) {
        EXPECT_LT(packed->size(), input.size() / 4);
      }
    }
  }
}

TEST(ServeGzip, TheCrcIsZlibs) {
  EXPECT_EQ(nuv_web::server::crc32_of(""), 0u);
  EXPECT_EQ(nuv_web::server::crc32_of("123456789"), 0xCBF43926U);
}

}  // namespace
