// gzip of the answers written once per snapshot: what zlib's own reader makes of it.

#include "server/gzip.hpp"
#include "server/server_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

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

// Text that repeats across the 4 MiB pieces' edges, as a graph document's does.
std::string document_like(std::size_t size) {
  std::string text;
  std::uint32_t seed = 11;
  while (text.size() < size) {
    seed = seed * 1103515245U + 12345U;
    text += R"({"id":"model.bench.model_)" + std::to_string(seed % 20000) + R"(","columns":["a","b"]},)";
  }
  text.resize(size);
  return text;
}

TEST(ServeGzip, InputAddedInPiecesMakesTheSameMemberAsAtOnce) {
  // Piece sizes that end on, before and after the 4 MiB edges, and one byte at a time near them.
  const std::size_t piece = std::size_t{4} << 20;
  for (const std::size_t size : {std::size_t{0}, piece, 2 * piece, 2 * piece + 1, 2 * piece + 70'001}) {
    const std::string text = document_like(size);
    const std::optional<std::string> whole = nuv_web::server::gzip(text, 3);
    ASSERT_TRUE(whole.has_value());
    for (const std::size_t step : {std::size_t{1} << 20, std::size_t{999'983}, piece, piece + 1}) {
      nuv_web::server::GzipWriter writer(3);
      for (std::size_t at = 0; at < text.size(); at += step) {
        const std::string_view rest = std::string_view(text).substr(at, step);
        if (rest.size() > 10 && at % piece + rest.size() >= piece) {
          // Across an edge: the bytes around it one at a time.
          const std::size_t edge = piece - at % piece;
          writer.add(rest.substr(0, edge - 1));
          for (std::size_t one = edge - 1; one < std::min(rest.size(), edge + 2); ++one) writer.add(rest.substr(one, 1));
          if (edge + 2 < rest.size()) writer.add(rest.substr(edge + 2));
        } else {
          writer.add(rest);
        }
      }
      const nuv_web::server::Packed packed = writer.finish();
      ASSERT_TRUE(packed.gzip.has_value());
      EXPECT_EQ(*packed.gzip, *whole) << size << " bytes in steps of " << step;
      EXPECT_EQ(packed.size, text.size());
      EXPECT_EQ(packed.crc, nuv_web::server::crc32_of(text)) << size;
    }
  }
}

TEST(ServeGzip, ReadBackPieceByPieceIntoAnyBuffer) {
  const std::string text = document_like((std::size_t{9} << 20) + 321);
  const std::string packed = *nuv_web::server::gzip(text, 3);
  for (const std::size_t room : {std::size_t{1}, std::size_t{4093}, std::size_t{256} << 10, text.size(), text.size() + 9}) {
    nuv_web::server::Gunzip reader(packed);
    ASSERT_TRUE(reader.ready());
    std::string buffer(room, '\0');
    std::string out;
    while (true) {
      const std::optional<std::size_t> made = reader.next(buffer);
      ASSERT_TRUE(made.has_value()) << room;
      if (*made == 0) break;
      ASSERT_LE(*made, room);
      out.append(buffer.data(), *made);
      if (room == 1 && out.size() > 100'000) break;  // a byte at a time: the start is enough
    }
    EXPECT_EQ(out, room == 1 ? text.substr(0, out.size()) : text) << room;
  }
  // Cut short, or with its checksum wrong: an error, never bytes made up.
  for (const std::string& broken : {packed.substr(0, packed.size() / 2), packed.substr(0, packed.size() - 8) + "xxxxxxxx",
                                    std::string("not gzip at all")}) {
    nuv_web::server::Gunzip reader(broken);
    std::string buffer(std::size_t{1} << 20, '\0');
    std::optional<std::size_t> made = 0;
    std::size_t total = 0;
    do {
      made = reader.next(buffer);
      total += made.value_or(0);
    } while (made && *made != 0);
    EXPECT_FALSE(made.has_value()) << broken.size() << " bytes gave " << total;
  }
}

TEST(ServeGzip, TheCrcIsZlibs) {
  EXPECT_EQ(nuv_web::server::crc32_of(""), 0u);
  EXPECT_EQ(nuv_web::server::crc32_of("123456789"), 0xCBF43926U);
}

}  // namespace
