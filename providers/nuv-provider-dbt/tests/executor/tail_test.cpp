// The tail of dbt's output: the last 20 pieces at line feeds, kept while the stream is read.

#include <nuv_provider_dbt/executor/tail.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nuv_provider_dbt::executor {
namespace {

// Both ends are included: 7 to 25 gives 19 lines, each with its `end`.
std::string numbered_lines(int from, int to, std::string_view end = "\n") {
  std::string text;
  for (int line = from; line <= to; ++line) text += "line " + std::to_string(line) + std::string(end);
  return text;
}

TEST(OutputTail, LastTwentyPieces) {
  struct Case {
    std::string_view name;
    std::string captured;
    std::string want;
  };
  const Case cases[] = {
      {"25 lines and the empty piece after them", numbered_lines(1, 25), numbered_lines(7, 25)},
      {"25 lines without a final line feed", numbered_lines(1, 25).substr(0, numbered_lines(1, 25).size() - 1),
       numbered_lines(6, 25).substr(0, numbered_lines(6, 25).size() - 1)},
      {"exactly 20 pieces", numbered_lines(1, 19), numbered_lines(1, 19)},
      {"21 pieces", numbered_lines(1, 20), numbered_lines(2, 20)},
      {"nothing", "", ""},
      {"one line feed", "\n", "\n"},
      {"empty lines count", std::string(30, '\n'), std::string(19, '\n')},
      {"carriage returns stay", numbered_lines(1, 21, "\r\n"), numbered_lines(3, 21, "\r\n")},
      {"a long last line", numbered_lines(1, 30) + std::string(100000, 'x'), numbered_lines(12, 30) + std::string(100000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(output_tail(c.captured), c.want);
  }
}

// However a stream arrives in reads, the tail is the same as of the whole text.
TEST(PieceTail, AnySplitOfTheStreamGivesTheSameTail) {
  // A fixed seed gives the same text and the same splits on every run, so a failure can be
  // repeated.
  std::mt19937 random(17);
  std::string text;
  for (int line = 0; line < 400; ++line) {
    const std::size_t length = random() % 3 == 0 ? random() % 300 : random() % 12;
    text += std::string(length, static_cast<char>('a' + line % 26)) + "\n";
  }
  text += "last piece";
  const std::string whole = output_tail(text);
  // The largest read in bytes: 1 feeds the text byte by byte, so each line feed arrives alone.
  for (std::size_t most : {1u, 2u, 7u, 64u, 4096u, 65536u}) {
    SCOPED_TRACE(most);
    PieceTail tail;
    std::size_t reads = 0;
    for (std::size_t at = 0; at < text.size();) {
      // The added 1 keeps reads from being empty, so the loop always moves on; the minimum stops
      // it at the end of the text.
      const std::size_t length = std::min<std::size_t>(text.size() - at, 1 + random() % most);
      tail.add(std::string_view(text).substr(at, length));
      at += length;
      // The tail has to be right partway through as well, and asking for it must not disturb later
      // reads.
      if (++reads % 97 == 0) {
        ASSERT_EQ(tail.text(), output_tail(text.substr(0, at)));
      }
    }
    EXPECT_EQ(tail.text(), whole);
  }
}

TEST(PieceTail, KeepsOnlyTheTailOfAChattyStream) {
  PieceTail tail;
  const std::string read = numbered_lines(1, 5000);
  for (int round = 0; round < 200; ++round) tail.add(read);
  EXPECT_EQ(tail.text(), numbered_lines(4982, 5000));
  EXPECT_LT(tail.text().size(), 400u);
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
