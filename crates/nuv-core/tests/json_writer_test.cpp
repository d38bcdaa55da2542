/*
 * Pins the exact bytes of the JSON output, then the behaviour of the containers that hold the
 * values. Tests write a value through the free functions or the streaming writer, compare the text
 * and, where spelling could change meaning, parse it back. A document must come out the same
 * whether it is printed from a parsed tree, built call by call, or handed to a sink in pieces.
 * Later tests turn to Object and String: member order, lookups after changes and from several
 * threads, and copying and moving of texts.
 */
#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>
#include <limits>

namespace nuv_core::json {
namespace {

struct NumberCase {
  double number;
  std::string_view want;
};

// A whole number keeps a fraction or an exponent (1.0 gives `1.0`, not `1`), so the text still
// shows a float. JSON has no spelling for NaN or infinity, so both become `null`.
const NumberCase k_number_cases[] = {
    {1.0, "1.0"},         {0.25, "0.25"},     {1e20, "1e20"},     {-0.0, "-0.0"},
    {1e-7, "1e-7"},       {100.0, "100.0"},   {0.1, "0.1"},       {1.5e300, "1.5e300"},
    {123456.789, "123456.789"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
    {std::numeric_limits<double>::infinity(), "null"},
};

TEST(JsonWriter, WritesShortestNumbersWithFractionOrExponent) {
  for (const NumberCase& c : k_number_cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    append_double(out, c.number);
    EXPECT_EQ(out, c.want);
    // The `null` written for NaN and infinity holds no number to compare. The sign of -0.0 is
    // checked by the text alone, since -0.0 == 0.0.
    if (std::isfinite(c.number)) {
      EXPECT_EQ(*parse(out)->as_double(), c.number);
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  // The length counts bytes, with the two of \xC3\xA9 counted separately: 15 in all.
  append_string(out, std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f \xC3\xA9<", 15));
  EXPECT_EQ(out, "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9<\"");
}

// Output for people and tools also escapes DEL and the C1 controls; the canonical form keeps them.
TEST(JsonWriter, OutputEscapesDeleteAndC1Controls) {
  struct EscapeCase {
    std::string_view text;
    std::string_view canonical;
    std::string_view output;
  };
  // In UTF-8 the C1 controls are C2 80 to C2 9F, so C2 A0 is the first character past the range
  // and must stay. A lone C2 is no character at all and becomes U+FFFD in both forms.
  const EscapeCase cases[] = {
      {"\x7F", "\"\x7F\"", "\"\\u007f\""},
      {"\xC2\x80", "\"\xC2\x80\"", "\"\\u0080\""},
      {"a\xC2\x9B[31m", "\"a\xC2\x9B[31m\"", "\"a\\u009b[31m\""},
      {"\xC2\x9F\xC2\xA0", "\"\xC2\x9F\xC2\xA0\"", "\"\\u009f\xC2\xA0\""},
      {"\x01\n", "\"\\u0001\\n\"", "\"\\u0001\\n\""},
      {"\xC2", "\"\xEF\xBF\xBD\"", "\"\xEF\xBF\xBD\""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.output);
    std::string canonical;
    append_string(canonical, c.text);
    EXPECT_EQ(canonical, c.canonical);
    std::string output;
    append_string(output, c.text, Escape::Output);
    EXPECT_EQ(output, c.output);
    // Escaping may change the spelling only: both forms must read back as the same string.
    EXPECT_EQ(*parse(output)->as_string(), *parse(canonical)->as_string());
  }
  Writer writer(false, Escape::Output);
  writer.begin_object().key("\x7F").raw("[\"\xC2\x85\xC3\xA9\"]").key("t").value(Value("\xC2\x9B")).end_object();
  EXPECT_EQ(writer.text(), "{\"\\u007f\":[\"\\u0085\xC3\xA9\"],\"t\":\"\\u009b\"}");
  EXPECT_EQ(to_pretty(Value("\x7F"), Escape::Output), "\"\\u007f\"");
}

// Integers beyond 64 bits read as floats but are written back digit for digit, in the canonical
// form behind digests as well.
TEST(JsonWriter, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  // The edges matter here: -9223372036854775809 is one below the smallest signed 64-bit integer,
  // and 18446744073709551616 is 2^64, one above the largest unsigned one. The last entry checks
  // that nested numbers keep their digits too.
  const std::string_view kept[] = {"-9223372036854775809", "100000000000000000000", "18446744073709551616",
                                   "-123456789012345678901234567890", "[1,18446744073709551616,{\"a\":-9223372036854775809}]"};
  for (std::string_view text : kept) {
    SCOPED_TRACE(text);
    auto value = parse(text);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(to_compact(*value), text);
    EXPECT_EQ(to_compact(Value(*value)), text);  // a copy keeps them too
  }
  auto big = parse("100000000000000000000");
  EXPECT_EQ(big->kind(), Kind::Double);
  EXPECT_EQ(*big->as_double(), 1e20);
  EXPECT_EQ(*big->big_integer_text(), "100000000000000000000");
  // Near 1e20 neighbouring doubles lie 16384 apart, so both texts round to the same double. They
  // can differ only if equality looks at the kept digits.
  EXPECT_NE(*parse("100000000000000000001"), *big);
  // Floats keep the shortest form that reads back the same.
  EXPECT_EQ(to_compact(*parse("[1e20,100000000000000000000.0,1.0]")), "[1e20,1e20,1.0]");
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
  std::string out;
  // The literal is split because a hex escape would swallow the `b` or `c` after it. E2 82 is the
  // start of a three-byte character, and its two bytes give one replacement mark, not two.
  append_string(out, "a\xFF" "b\xE2\x82" "c");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\"");
}

TEST(JsonWriter, PrettyAndCompactForms) {
  auto value = parse(R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact(*value), R"({"a":[1,{"b":[]}],"c":{},"d":"x"})");
  // Empty arrays and objects stay closed on one line even in the pretty form.
  EXPECT_EQ(to_pretty(*value),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": \"x\"\n}");
}

TEST(JsonWriter, StreamingWriterMatchesTreeWriter) {
  auto value = parse(R"({"a":[1,{"b":[]}],"c":{},"d":"x","e":[true,null,2.5]})");
  ASSERT_TRUE(value.has_value());
  for (bool pretty : {false, true}) {
    Writer writer(pretty);
    writer.begin_object();
    writer.key("a").begin_array().integer(1).begin_object().key("b").begin_array().end_array().end_object().end_array();
    writer.key("c").begin_object().end_object();
    writer.key("d").string("x");
    // A whole tree is put into the stream here, so in the pretty form its lines must be indented
    // for the depth the writer has reached.
    writer.key("e").value(*parse("[true,null,2.5]"));
    writer.end_object();
    EXPECT_EQ(writer.text(), pretty ? to_pretty(*value) : to_compact(*value));
  }
}

// Keeps every piece a writer hands over.
class Pieces final : public TextSink {
 public:
  // Copies the text, so a piece stays valid whatever the writer later does with its buffer.
  void take(std::string_view text) override { pieces.emplace_back(text); }
  std::vector<std::string> pieces;
};

TEST(JsonWriter, HandsItsTextOverInPiecesThatMakeTheSameDocument) {
  const auto write = [](Writer& writer) {
    writer.begin_object().key("items").begin_array();
    for (int item = 0; item < 200; ++item) {
      writer.begin_object().key("n").integer(item).key("s").string("\x7F text").end_object();
    }
    writer.end_array().key("end").boolean(true).end_object();
  };
  for (bool pretty : {false, true}) {
    SCOPED_TRACE(pretty);
    Writer whole(pretty, Escape::Output);
    write(whole);
    // The sizes run from handing over as early as possible to 1 MiB, which is more than the whole
    // document, so that nothing should reach the sink.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
      SCOPED_TRACE(bytes);
      Pieces sink;
      Writer handed(pretty, Escape::Output);
      handed.hand_over(sink, bytes);
      write(handed);
      std::string joined;
      for (const std::string& piece : sink.pieces) {
        // A piece goes once enough is waiting, at the start of the next value or member.
        EXPECT_GE(piece.size(), std::max<std::size_t>(bytes, 1));
        joined += piece;
      }
      // What is still waiting at the end is not pushed to the sink; the caller has to fetch it
      // with take(), or the document lacks its tail.
      joined += handed.take();
      EXPECT_EQ(joined, whole.text());
      if (bytes > whole.text().size()) {
        EXPECT_TRUE(sink.pieces.empty());
      }
    }
  }
}

TEST(JsonObject, LookupOrderAndErase) {
  Object members;
  // Keys go in from k999 down to k0, so insertion order is the reverse of the numbering, and k0
  // holds 999.
  for (int index = 0; index < 1000; ++index) members.insert_or_assign("k" + std::to_string(999 - index), Value(index));
  EXPECT_EQ(members.size(), 1000u);
  EXPECT_EQ(members.members().front().key, "k999");
  EXPECT_EQ(*members.find("k0")->as_int(), 999);
  // Replacing the value of a known key leaves the member at its old place.
  members.insert_or_assign("k999", Value("again"));
  EXPECT_EQ(members.members().front().key, "k999");
  EXPECT_EQ(*members.members().front().value.as_string(), "again");
  EXPECT_TRUE(members.erase("k500"));
  EXPECT_EQ(members.find("k500"), nullptr);
  // k499 was inserted right after k500, so the erase moved it one place forward; a stale position
  // would find the wrong member.
  EXPECT_EQ(*members.find("k499")->as_int(), 500);
  EXPECT_EQ(members.size(), 999u);
}

// Texts up to 14 bytes live inside the value, longer ones on the heap; both read alike.
TEST(JsonString, ShortAndLongTexts) {
  for (std::size_t length : {0u, 1u, 13u, 14u, 15u, 16u, 200u}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    if (length > 2) text[1] = '\0';  // bytes, not C strings
    String held(text);
    EXPECT_EQ(held.size(), length);
    EXPECT_EQ(held.view(), text);
    EXPECT_EQ(held.c_str()[length], '\0');
    String copy = held;
    String moved = std::move(held);
    EXPECT_EQ(copy, moved);
    // String promises an empty source after a move, which is more than std::string does.
    EXPECT_TRUE(held.empty());
    // The new text lies inside the buffer being replaced. At length 16 the 8 bytes left fit inside
    // the value, so they must be read before the old heap block goes.
    copy = copy.view().substr(length / 2);  // from its own bytes
    EXPECT_EQ(copy.view(), std::string_view(text).substr(length / 2));
    Value value(moved);
    EXPECT_EQ(*value.as_string(), text);
    EXPECT_EQ(std::string(*value.as_string()) + "!", text + "!");
  }
}

// The index of a large object is built on the first lookup and kept right by later changes; several
// threads may look up in one object at once.
TEST(JsonObject, IndexFollowsChangesAndSharedLookups) {
  Object members;
  for (int index = 0; index < 40; ++index) members.insert_or_assign("k" + std::to_string(index), Value(index));
  EXPECT_EQ(*members.find("k39")->as_int(), 39);  // builds the index
  for (int index = 40; index < 100; ++index) members.insert_or_assign("k" + std::to_string(index), Value(index));
  EXPECT_TRUE(members.erase("k7"));
  // The erased key comes back as a new member, so it lands at the end and not at its old place.
  members["k7"] = Value("back");
  EXPECT_EQ(members.members().back().key, "k7");
  // No lookup is made on the copy before the threads start, so their first ones run at the same
  // time.
  const Object copy = members;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int thread = 0; thread < 8; ++thread) {
    threads.emplace_back([&] {
      for (int index = 0; index < 100; ++index) {
        const Value* found = copy.find("k" + std::to_string(index));
        // k7 holds a text by now, so only its presence is checked. A value that is no integer also
        // counts as wrong.
        if (found == nullptr || (index != 7 && found->as_int() != index)) ++wrong;
      }
      if (copy.find("k100") != nullptr) ++wrong;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(copy, members);
}

}  // namespace
}  // namespace nuv_core::json
