/*
 * Checks a JSON reader by making its different ways of reading agree. A text is parsed whole,
 * parsed while its memory is given back, read from a source that hands it out piece by piece, or
 * pulled token by token through the cursor. Fixed tables give the expected errors and positions;
 * elsewhere the whole parse serves as the reference. The helpers build on each other: a piecewise
 * source feeds the cursor, and comparison functions run the same text through several routes and
 * expect equal values or equal errors.
 */
#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace nuv_core::json {
namespace {

struct FailCase {
  std::string_view name;
  std::string text;
  ErrorKind kind;
  std::string_view message;
  std::size_t line;
  std::size_t column;
};

const FailCase k_fail_cases[] = {
    {"empty document", "", ErrorKind::Syntax, "EOF while parsing a value", 1, 0},
    {"only whitespace", " \n ", ErrorKind::Syntax, "EOF while parsing a value", 2, 1},
    {"byte-order mark", "\xEF\xBB\xBF{}", ErrorKind::Syntax, "expected value", 1, 1},
    {"trailing comma in object", "{\"a\":1,}", ErrorKind::Syntax, "trailing comma", 1, 8},
    {"trailing comma in array", "[1,\n2,]", ErrorKind::Syntax, "trailing comma", 2, 3},
    {"second root value", "{} {}", ErrorKind::Syntax, "trailing characters", 1, 4},
    {"leading zero", "01", ErrorKind::Syntax, "invalid number", 1, 2},
    {"plus sign", "+1", ErrorKind::Syntax, "expected value", 1, 1},
    {"NaN", "NaN", ErrorKind::Syntax, "expected value", 1, 1},
    {"single quotes", "'a'", ErrorKind::Syntax, "expected value", 1, 1},
    {"comment", "[1 // x\n]", ErrorKind::Syntax, "expected `,` or `]`", 1, 4},
    {"raw control character", "\"a\tb\"", ErrorKind::Syntax,
     "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
    {"bad escape", "\"\\x\"", ErrorKind::Syntax, "invalid escape", 1, 3},
    {"lone leading surrogate", "\"\\ud800\"", ErrorKind::Syntax, "lone leading surrogate in hex escape", 1, 7},
    {"lone trailing surrogate", "\"\\udc00\"", ErrorKind::Syntax, "lone trailing surrogate in hex escape", 1, 7},
    {"invalid UTF-8", "\"\xC0\xAF\"", ErrorKind::Syntax, "invalid UTF-8 in string", 1, 2},
    {"unterminated string", "\"abc", ErrorKind::Syntax, "EOF while parsing a string", 1, 4},
    {"unterminated object", "{\"a\":1", ErrorKind::Syntax, "EOF while parsing an object", 1, 6},
    {"missing colon", "{\"a\" 1}", ErrorKind::Syntax, "expected `:`", 1, 6},
    {"number key", "{1:2}", ErrorKind::Syntax, "key must be a string", 1, 2},
    {"huge exponent", "1e400", ErrorKind::Syntax, "number out of range", 1, 5},
    {"bare minus", "-", ErrorKind::Syntax, "EOF while parsing a value", 1, 1},
    {"dot without digits", "1.", ErrorKind::Syntax, "EOF while parsing a value", 1, 2},
    {"bad literal", "tru", ErrorKind::Syntax, "EOF while parsing a value", 1, 3},
};

TEST(JsonReader, RefusesMalformedDocumentsWithPositions) {
  for (const FailCase& c : k_fail_cases) {
    SCOPED_TRACE(c.name);
    auto result = parse(c.text);
    // The lines below call error(), which needs a result without a value, so the test stops here
    // otherwise.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().line, c.line);
    EXPECT_EQ(result.error().column, c.column);
  }
}

TEST(JsonReader, ErrorTextNamesLineAndColumn) {
  auto result = parse("{\n  \"a\": [1,]\n}");
  ASSERT_FALSE(result.has_value());
  // The closing bracket is the eleventh byte of the second line, counting the two blanks of
  // indentation.
  EXPECT_EQ(to_string(result.error()), "trailing comma at line 2 column 11");
}

TEST(JsonReader, KeepsIntegersApartFromFloats) {
  auto value = parse(R"([5, -5, 5.0, 5e0, 9223372036854775807, 9223372036854775808, -9223372036854775808,
                         18446744073709551615, 18446744073709551616, -9223372036854775809])");
  ASSERT_TRUE(value.has_value());
  const Array& items = *value->as_array();
  // Integers that fit 64 signed bits become Int. Those above, up to 18446744073709551615, become
  // UInt, and whole numbers beyond either range become Double. A fraction or an exponent gives
  // Double even when the value is whole, as in 5.0 and 5e0.
  const Kind want[] = {Kind::Int, Kind::Int, Kind::Double, Kind::Double, Kind::Int,
                       Kind::UInt, Kind::Int, Kind::UInt, Kind::Double, Kind::Double};
  ASSERT_EQ(items.size(), std::size(want));
  for (std::size_t index = 0; index < items.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(items[index].kind(), want[index]);
  }
  // Both ends of the integer ranges must come out exactly; a detour through a double would round
  // UINT64_MAX.
  EXPECT_EQ(*items[6].as_int(), INT64_MIN);
  EXPECT_EQ(*items[7].as_uint(), UINT64_MAX);
}

TEST(JsonReader, RepeatedNameKeepsFirstPositionAndLastValue) {
  auto value = parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(value.has_value());
  // The second "a" overwrites the value but does not move the member behind "b".
  EXPECT_EQ(to_compact(*value), R"({"a":3,"b":2})");
}

TEST(JsonReader, DecodesEscapesAndPairs) {
  auto value = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(value.has_value());
  // The raw string above passes the escapes on undecoded. The pair d83d, de00 combines to 0x10000
  // + (0x3d << 10) + 0x200 = 0x1F600, which is the four UTF-8 bytes at the end.
  EXPECT_EQ(*value->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

// A depth of 3 gives "[[[]]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthLimitOnBuiltValuesOnly) {
  // 127 nested arrays are the deepest that can be built; one more fails with a kind of its own, so
  // callers can tell depth from bad syntax.
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  auto too_deep = parse(nested_arrays(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, ErrorKind::RecursionLimit);

  // Skipping has no limit: 100,000 levels inside an unknown member are scanned, not built.
  const std::string text = "{\"unknown\":" + nested_arrays(100000) + ",\"known\":1}";
  Cursor cursor(text);
  ASSERT_TRUE(cursor.begin_object().has_value());
  auto key = cursor.next_key();
  // There are two levels to test: the outer one is missing on an error, the inner one when the
  // object has no more members.
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ(**key, "unknown");
  // The member's value has to be read or skipped before the next key is asked for, since the
  // cursor stands right in front of it.
  ASSERT_TRUE(cursor.skip_value().has_value());
  key = cursor.next_key();
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ(**key, "known");
  auto number = cursor.read_number();
  ASSERT_TRUE(number.has_value());
  EXPECT_EQ(number->int_value, 1);
  key = cursor.next_key();
  ASSERT_TRUE(key.has_value());
  // The end of the object is an empty key, not an error.
  EXPECT_FALSE(key->has_value());
  EXPECT_TRUE(cursor.finish().has_value());
}

TEST(JsonReader, SkipChecksSyntax) {
  // Skipping builds nothing but must still refuse bad commas, colons, escapes and literals, and a
  // text that ends inside a container.
  const char* bad[] = {"[1,]", "{\"a\" 1}", "[1 2]", "{\"a\":}", "[\"\\q\"]", "[", "{\"a\":1,}", "[tru]"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Cursor cursor(text);
    EXPECT_FALSE(cursor.skip_value().has_value());
  }
  Cursor good(R"({"a":[1,{"b":null},"x\n"],"c":{}} )");
  EXPECT_TRUE(good.skip_value().has_value());
  // The blank after the closing brace is left over by the skip and accepted by finish.
  EXPECT_TRUE(good.finish().has_value());
}

TEST(JsonReader, DescribesTheNextValueWithoutConsumingIt) {
  Cursor cursor(R"(["x", 5, 5.5, null, true, {}, []])");
  ASSERT_TRUE(cursor.begin_array().has_value());
  // The kind alone: a string's text and a number's digits are never quoted.
  const char* want[] = {"string", "integer", "floating point", "null", "boolean `true`", "map", "sequence"};
  for (const char* description : want) {
    // Moves past the comma to the next element; describing and skipping both need the cursor at
    // the start of a value.
    ASSERT_TRUE(*cursor.next_element());
    EXPECT_EQ(cursor.describe_next(), description);
    // The skip would fail or take the wrong element if describing had moved the cursor.
    ASSERT_TRUE(cursor.skip_value().has_value());
  }
  EXPECT_FALSE(*cursor.next_element());
}

// Giving the text back while the tree grows yields the same tree, and a failure far into the text
// names the same line and column as when the text is kept.
TEST(JsonReader, ConsumingParseKeepsValuesAndPositions) {
  std::string document = "{\"items\":[\n";
  for (int index = 0; index < 150000; ++index) {
    document += "  {\"name\": \"item number " + std::to_string(index) + " with padding\", \"n\": " + std::to_string(index) + "},\n";
  }
  document += "  null\n]}";
  auto kept = parse(document);
  ASSERT_TRUE(kept.has_value());
  // The consuming parse overwrites its argument, so it gets a copy and the document stays whole
  // for the cases below.
  std::string text = document;
  auto consumed = parse_consuming(text);
  ASSERT_TRUE(consumed.has_value());
  EXPECT_EQ(*consumed, *kept);
  EXPECT_EQ(text[std::size_t{1} << 20], '\0');  // a page passed long ago was given back

  for (const std::string_view damage : {"{\"name\": tru}", "{\"name\" 1}", "[1,]"}) {
    SCOPED_TRACE(damage);
    std::string broken = document;
    // The text ends in "null", a newline, "]" and "}", seven bytes in all, so four bytes from
    // there are the null.
    broken.replace(broken.size() - 7, 4, damage);  // the final null
    std::string broken_text = broken;
    auto failed = parse_consuming(broken_text);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), to_string(parse(broken).error()));
    // One opening line and 150,000 items come before it. The newlines in the text already given
    // back must have been counted by then, as they can't be found again.
    EXPECT_EQ(failed.error().line, 150002u);
  }
}

// Members and items are built where they are gathered, while deeper levels first appear below
// them; long texts and containers must come out whole, and a failure deep inside frees what was
// gathered (the sanitizer build checks for leaks).
TEST(JsonReader, BuildsNestedValuesInPlace) {
  // Written without optional blanks, in the form the compact writer produces, so the round trip
  // can be compared byte by byte.
  const std::string document =
      R"({"first member with a long name":[{"b":[[["a text longer than fourteen bytes"]]],"c":[]},"x"],)"
      R"("c":{"d":{"e":{"f":["another text longer than fourteen",{"g":{"h":[1,2.5,"y"]}}]}}},"i":{}})";
  auto value = parse(document);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(to_compact(*value), document);
  // The copy is taken before the original is moved from, so their equality shows that the copy
  // shares nothing the move takes away.
  Value copy = *value;
  Value moved = std::move(*value);
  EXPECT_EQ(copy, moved);

  // Places the stray byte before a string, before a number and inside the last empty object, so
  // that containers of different depths are still open when the parse fails.
  for (const std::size_t cut : {document.find("\"another"), document.find("2.5"), document.size() - 2}) {
    SCOPED_TRACE(cut);
    std::string broken = document;
    broken.insert(cut, "?");
    auto failed = parse(broken);
    ASSERT_FALSE(failed.has_value());
    // The document is a single line, so the column is the offset counted from 1.
    EXPECT_EQ(failed.error().column, cut + 1);
  }
}

// Random bytes, and every prefix of a valid document, must give a value or an error: never a crash.
TEST(JsonReader, SurvivesRandomAndTruncatedInput) {
  const std::string valid =
      R"({"a":[1,2.5,-3e-2,{"b":"c\u00e9\n"}],"d":{"e":null,"f":true,"g":false},"h":"\ud83d\ude00"})";
  for (std::size_t length = 0; length <= valid.size(); ++length) {
    auto result = parse(valid.substr(0, length));
    // The root object closes with the last byte, so each shorter prefix, the empty one included,
    // must be refused.
    EXPECT_EQ(result.has_value(), length == valid.size());
  }
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(12345);
  // Mostly characters that JSON itself uses, so that some texts get past the first byte, with a
  // few bytes that form broken UTF-8.
  const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\u\xC3\xA9\x80\xFF";
  for (int round = 0; round < 20000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& byte : text) byte = alphabet[random() % alphabet.size()];
    auto result = parse(text);
    if (result) {
      // A text accepted by chance must survive writing and reading again unchanged.
      EXPECT_EQ(parse(to_compact(*result)).value(), *result);
    }
  }
  for (int round = 0; round < 5000; ++round) {
    std::string text = valid;
    // Up to three bytes change to arbitrary values. Whether the result is still valid is left
    // open, so it is ignored.
    for (int flips = 0; flips < 3; ++flips) text[random() % text.size()] = static_cast<char>(random() % 256);
    (void)parse(text);
  }
}

// A text handed out exactly as far as the cursor asks, so what is ready ends at every kind of place,
// and whose passed bytes turn to garbage, so a cursor that read them again would go wrong.
class PiecewiseText final : public TextSource {
 public:
  // Takes its own copy of the text, because handing parts back destroys them and callers still
  // need theirs for comparison.
  explicit PiecewiseText(std::string text) : text_(std::move(text)) {}
  std::string_view more(std::size_t wanted) override {
    // The amount wanted is added to what was ready before. With ten bytes of text and eight ready,
    // asking for five gives ten; a further call adds nothing, which tells the cursor that the text
    // has ended.
    ready_ = std::min(text_.size(), ready_ + wanted);
    ++calls_;
    // The view starts at the first byte each time, so offsets stay the same as more becomes ready.
    return {text_.data(), ready_};
  }
  void passed(std::size_t from, std::size_t to) override {
    // Just text that was handed out may be given back.
    ASSERT_LE(to, ready_);
    // The byte 0xFF occurs in no valid UTF-8, so reading a passed byte again shows up as an error
    // or a wrong value.
    std::memset(text_.data() + from, 0xFF, to - from);
    // Holds the end of the last range, which is the total as long as ranges are given back in
    // order.
    passed_ = to;
  }
  std::size_t expected_size() const override { return text_.size(); }
  std::size_t passed_bytes() const { return passed_; }
  std::size_t calls() const { return calls_; }

 private:
  std::string text_;
  std::size_t ready_ = 0;
  std::size_t passed_ = 0;
  std::size_t calls_ = 0;
};

std::expected<Value, ParseError> parse_piecewise(PiecewiseText& source) {
  Cursor cursor(source);
  // Has to be set before the reading starts; the test of handed-back text further down depends on
  // it.
  cursor.give_back_passed_text();
  auto value = cursor.read_value();
  if (!value) return std::unexpected(value.error());
  // Reading one value leaves whatever follows it, so finish is needed to refuse a second root
  // value, as a whole parse does.
  if (auto done = cursor.finish(); !done) return std::unexpected(done.error());
  return value;
}

void expect_same_reading(const std::string& text) {
  PiecewiseText source(text);
  const auto streamed = parse_piecewise(source);
  const auto whole = parse(text);
  // Both sides are checked together, so the branches below can rely on the one for the other.
  ASSERT_EQ(streamed.has_value(), whole.has_value());
  if (whole) {
    EXPECT_EQ(*streamed, *whole);
  } else {
    EXPECT_EQ(streamed.error().kind, whole.error().kind);
    // The text of an error includes its line and column, so positions are compared as well.
    EXPECT_EQ(to_string(streamed.error()), to_string(whole.error()));
  }
}

TEST(JsonReader, ATextReadAsItComesReadsAsTheWholeText) {
  for (const FailCase& c : k_fail_cases) {
    SCOPED_TRACE(c.name);
    expect_same_reading(c.text);
  }
  expect_same_reading(R"({"a":[1,2.5,-3e-2,{"b":"c\u00e9\n"}],"d":{"e":null,"f":true,"g":false},"h":"\ud83d\ude00"})");
  expect_same_reading("  [ ]  ");
}

// Tokens longer than what the cursor keeps ready ahead: the text becomes ready in the middle of
// them, wherever that falls, inside an escape or a UTF-8 sequence too.
TEST(JsonReader, LongTokensReadAcrossTheEndOfWhatIsReady) {
  // Escapes and UTF-8 sequences of several lengths, then two runs that are errors inside a string:
  // bad UTF-8 and a raw tab. Those must fail at the same place however the text arrives.
  const std::string runs[] = {
      "\\u00e9", "\\ud83d\\ude00", "\\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xC0\xAF", "\t",
  };
  for (const std::string& run : runs) {
    for (std::size_t shift = 0; shift < 16; ++shift) {
      SCOPED_TRACE(testing::Message() << "run " << run << " shifted by " << shift);
      // With the two opening bytes, the first run starts at offset 65528 + shift. The shifts 0 to
      // 15 move that start from eight bytes before offset 65536 to seven after it, so the offset
      // falls at a different place of the run each time.
      std::string long_string = "[\"" + std::string(65536 - 2 - 8 + shift, 'a');
      // Repeating the run also covers ends that fall somewhat later in the text.
      for (int index = 0; index < 200; ++index) long_string += run + "bc";
      expect_same_reading(long_string + "\"]");
      expect_same_reading(long_string);  // never closed
    }
  }
  for (std::size_t shift = 0; shift < 4; ++shift) {
    // Tries a short token between two long stretches of blanks: the 1 stands at offset 65537 +
    // shift.
    expect_same_reading("[" + std::string(65536 + shift, ' ') + "1" + std::string(70000, ' ') + "]");
    // A number longer than 65536 bytes, with its exponent at the very end, so its value isn't
    // known until the whole token is there.
    expect_same_reading("[1." + std::string(70000 + shift, '5') + "e1, 2]");
    expect_same_reading("[1" + std::string(70000 + shift, '0') + "]");  // out of range
    // A long key, with the colon and the literal after it moved by one byte per shift.
    expect_same_reading("{\"" + std::string(65536 + shift, 'k') + "\": true" + std::string(shift, ' ') + "}");
  }
}

TEST(JsonReader, TextReadAsItComesIsHandedBackBehindTheCursor) {
  std::string document = "{\"items\":[\n";
  for (int index = 0; index < 150000; ++index) {
    document += "  {\"name\": \"item number " + std::to_string(index) + " with padding\", \"n\": " + std::to_string(index) + "},\n";
  }
  document += "  null\n]}";
  PiecewiseText source(document);
  auto value = parse_piecewise(source);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, parse(document).value());
  // The source must have got back more than half of the text, so parsing does not hold on to all
  // of it until the end.
  EXPECT_GT(source.passed_bytes(), document.size() / 2);
  for (const std::string_view damage : {"{\"name\": tru}", "[1,]"}) {
    SCOPED_TRACE(damage);
    std::string broken = document;
    broken.replace(broken.size() - 7, 4, damage);  // the final null
    PiecewiseText broken_source(broken);
    auto failed = parse_piecewise(broken_source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(to_string(failed.error()), to_string(parse(broken).error()));
    // The damaged item is on the line after the opening line and the 150,000 items, although most
    // of them were overwritten before the error.
    EXPECT_EQ(failed.error().line, 150002u);
  }
}

// Reads a value with the pull methods alone, as the typed readers do: objects member by member,
// arrays element by element, scalars by their token. Values `skip_from` levels down or deeper are
// skipped and read as null.
std::expected<Value, ParseError> pull_value(Cursor& in, std::size_t depth, std::size_t skip_from) {
  // The root is level 0. A skip_from of 0 skips the whole document, 1 builds just the root
  // container with nulls inside, and a number beyond the nesting skips nothing.
  if (depth >= skip_from) {
    if (auto skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
    return Value();
  }
  // Looks at the next token without taking it; each case below then calls the method that does.
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  switch (*token) {
    case Token::ObjectBegin: {
      if (auto opened = in.begin_object(); !opened) return std::unexpected(opened.error());
      Object members;
      while (true) {
        auto key = in.next_key();
        if (!key) return std::unexpected(key.error());
        // An empty key means the closing brace was taken, so the object is complete.
        if (!*key) return Value(std::move(members));
        // The name is made a separate string before the recursive call moves the cursor on.
        const std::string name(**key);
        auto member = pull_value(in, depth + 1, skip_from);
        if (!member) return member;
        // A repeated name replaces the earlier value, as the whole parse does; adding a second
        // member would make the comparison fail.
        members.insert_or_assign(name, std::move(*member));
      }
    }
    case Token::ArrayBegin: {
      if (auto opened = in.begin_array(); !opened) return std::unexpected(opened.error());
      Array items;
      while (true) {
        auto more = in.next_element();
        if (!more) return std::unexpected(more.error());
        // False means the closing bracket was taken. An error is a separate outcome, handled just
        // above.
        if (!*more) return Value(std::move(items));
        auto item = pull_value(in, depth + 1, skip_from);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
    }
    case Token::String: {
      auto text = in.read_string_view();
      if (!text) return std::unexpected(text.error());
      return Value(String(*text));
    }
    case Token::Number: {
      // Kept so that the literal's digits can be cut out of the text once the cursor has moved
      // behind it.
      const std::size_t start = in.offset();
      auto number = in.read_number();
      if (!number) return std::unexpected(number.error());
      switch (number->type) {
        case Number::Type::Int: return Value(number->int_value);
        case Number::Type::UInt: return Value(number->uint_value);
        case Number::Type::Double:
          // A double comes from a literal such as 1.5 or from an integer too large for 64 bits.
          // The second, for example 123456789012345678901234567890, keeps its digits next to the
          // rounded value, so both are passed on to equal what the parser builds.
          if (!number->integer_literal) return Value(number->double_value);
          return Value::big_integer(in.text().substr(start, in.offset() - start), number->double_value);
      }
      return Value();
    }
    case Token::True:
    case Token::False: {
      auto flag = in.read_bool();
      if (!flag) return std::unexpected(flag.error());
      return Value(*flag);
    }
    case Token::Null: {
      if (auto null = in.read_null(); !null) return std::unexpected(null.error());
      return Value();
    }
    // The end of the text is a token here, not a failed peek, so the error has to be made by hand
    // with the parser's wording.
    case Token::End: return std::unexpected(in.error_here(ErrorKind::Syntax, "EOF while parsing a value"));
    // A closing bracket where a value belongs, as in "{\"a\":}". Closers in their proper place are
    // taken by next_key and next_element and don't get here.
    case Token::ObjectEnd:
    case Token::ArrayEnd: return std::unexpected(in.error_here(ErrorKind::Syntax, "expected value"));
  }
  return Value();
}

std::expected<Value, ParseError> pull_document(Cursor& in, std::size_t skip_from) {
  auto value = pull_value(in, 0, skip_from);
  if (!value) return value;
  // Refuses text after the root value, also when the root itself was skipped.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return value;
}

// The pull methods accept what the value builder accepts and fail where it fails with the same
// error, on a text given whole and on one read as it comes. Skipping accepts the same texts and
// fails at the same place (its messages for a text cut short are its own: "EOF while parsing a
// value" inside a list, say).
void expect_pull_reads_as_parse(const std::string& text) {
  const auto built = parse(text);
  // 0 skips the root, 1 its members or items, 2 one level further down; 1000 is deeper than the
  // texts used here, so nothing is skipped.
  for (const std::size_t skip_from : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{1000}}) {
    SCOPED_TRACE(testing::Message() << "skipping from level " << skip_from);
    Cursor whole(text);
    // Declared before the cursor that reads from it, so it is destroyed after it.
    PiecewiseText source(text);
    Cursor streamed(source);
    for (Cursor* in : {&whole, &streamed}) {
      const auto pulled = pull_document(*in, skip_from);
      ASSERT_EQ(pulled.has_value(), built.has_value()) << text;
      // Parts of the tree are null in these rounds, so the values aren't compared, just success or
      // failure and the place of the error.
      if (skip_from < 1000) {
        if (!built) {
          EXPECT_EQ(pulled.error().line, built.error().line) << text;
          EXPECT_EQ(pulled.error().column, built.error().column) << text;
          // The wording is compared unless the builder ran out of text, where skipping may name
          // something else.
          if (!built.error().message.starts_with("EOF")) {
            EXPECT_EQ(pulled.error().message, built.error().message) << text;
          }
        }
        continue;
      }
      if (!built) {
        EXPECT_EQ(pulled.error().kind, built.error().kind) << text;
        EXPECT_EQ(to_string(pulled.error()), to_string(built.error())) << text;
      } else {
        // With nothing skipped, the tree put together here must equal the parser's own, including
        // repeated names and large integers.
        EXPECT_EQ(*pulled, *built) << text;
      }
    }
  }
}

TEST(JsonReader, PullingReadsAndFailsAsBuilding) {
  for (const FailCase& c : k_fail_cases) {
    SCOPED_TRACE(c.name);
    expect_pull_reads_as_parse(c.text);
  }
  // Blanks stand in unusual places here, before commas, before colons and inside brackets, since
  // each pull method has to pass over them itself.
  const std::string valid =
      R"({"a":[1,2.5,-3e-2,{"b":"c\u00e9\n"}],"d":{"e":null,"f":true,"g":false},"h":"\ud83d\ude00",)"
      R"( "i": [ [], {}, [[]], {"j":{}} ], "k" : "l" , "m":[null,true,false,"n"]})";
  // Cuts the text at each byte, so the end falls between tokens as well as inside strings,
  // escapes, numbers and literals.
  for (std::size_t length = 0; length <= valid.size(); ++length) expect_pull_reads_as_parse(valid.substr(0, length));
  // Small texts around the edges of tokens: literals cut short or run on, wrong closers, empty
  // containers, numbers that are almost valid, and roots that are plain numbers.
  const char* texts[] = {
      "[nul]", "[nullx]", "[truex]", "{\"a\":{} }", "{\"a\":[ ]}", "{\"a\":[]]", "[{},{}]", "[[],[]]",
      "{\"a\":{\"b\":{}},\"c\":[[],[[]]],\"d\":{}}", "[{\"a\":1}, {\"a\":2}, {}]", "{\"a\":1 ,\"b\":2}",
      "{\"a\" :1}", "{ \"a\": 1}", "[1, 2 ,3]", "{\"a\":\"x\\\"y\"}", "[\"\xC3\xA9\", \"\xC3\"]",
      "[1.5e3]", "[0,-0,1.25]", "[01]", "[1.]", "[-]", "[1.5.2]", "[1e400]", "[-12x]", "[1-]", "[.5]", "[0.5e]",
      "[123456789012345678901234567890, 1.000000000000000000000000001]", "1", "-1.5", "0", "1 ",
  };
  for (const char* text : texts) expect_pull_reads_as_parse(text);
  // Another seed than in the crash test, so other texts are tried.
  std::mt19937 random(54321);
  const std::string alphabet = "{}[]\",:0123456789-+.eEtrufalsn \\u\xC3\xA9\x80\xFF";
  for (int round = 0; round < 5000; ++round) {
    std::string text(random() % 40, ' ');
    for (char& byte : text) byte = alphabet[random() % alphabet.size()];
    expect_pull_reads_as_parse(text);
  }
  for (int round = 0; round < 2000; ++round) {
    std::string text = valid;
    // The new bytes come from the alphabet instead of all 256 values, which keeps the text closer
    // to JSON and moves the errors into its structure.
    for (int flips = 0; flips < 3; ++flips) text[random() % text.size()] = alphabet[random() % alphabet.size()];
    expect_pull_reads_as_parse(text);
  }
  // Far past what a source keeps ready ahead, so short tokens and the blanks before them meet the
  // end of what is ready at every offset; and the same cut short inside its last item.
  std::string long_text = "[";
  const char* const spacings[] = {"", " ", "  ", "\n"};
  for (int index = 0; index < 4000; ++index) {
    // Goes through none, one blank, two blanks and a newline from item to item, so token positions
    // drift against any fixed step.
    const std::string space = spacings[index % 4];
    // The first item has no comma before it. The 4000 items make more than 200,000 bytes, well
    // past offset 65536.
    long_text += (index == 0 ? "" : "," + space) + "{\"name\":" + space + "\"item " + std::to_string(index) + "\"," +
                 space + "\"n\"" + space + ":" + std::to_string(index) + ",\"tags\":" + space + "[]," + space +
                 "\"m\":{},\"q\":" + space + "null}";
  }
  // Extreme sizes: an integer of 400 digits and, two lines on, a fraction near 1e310 exceed the
  // largest double, about 1.8e308; the one between, 1e-401, is below the smallest.
  expect_pull_reads_as_parse("[" + std::string(400, '9') + "]");
  expect_pull_reads_as_parse("[0." + std::string(400, '0') + "1]");
  expect_pull_reads_as_parse("[" + std::string(310, '9') + ".5]");
  expect_pull_reads_as_parse(long_text + "]");
  // Without its last three bytes the text ends in "nu", inside the last null.
  expect_pull_reads_as_parse(long_text.substr(0, long_text.size() - 3));
}

}  // namespace
}  // namespace nuv_core::json
