/*
 * Checks how a raw text becomes one line for display, with quoted parts, setting values and SQL
 * replaced by marks. value_line looks at the first line only, while summary_line goes on to the
 * first line with content and masks numbers too. One table of cases drives both the functions that
 * return a line and those that work in place. Further tests show that remembered texts change no
 * result and that a second pass leaves redacted text alone, first on chosen cases and then on
 * random ones. The helper quoted is tested separately with its own table.
 */
#include <nuv_core/redact/line.hpp>
#include <nuv_core/redact/quoted.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using nuv_core::redact::quoted;
using nuv_core::redact::summary_line;
using nuv_core::redact::value_line;

enum class Op { Value, Summary };

struct LineCase {
  std::string_view name;
  Op op;
  // The limit counts characters, not bytes, and includes the ellipsis: 300 letters at width 200
  // give 199 letters and the mark, and four two-byte letters at width 3 give two and the mark.
  std::size_t width;
  std::string text;
  // No value means that nothing was left to show, which differs from an empty line.
  std::optional<std::string> want;
};

const std::string k_300_letters(300, 'a');
const std::string k_200_letters(200, 'b');

// Context decides what goes. `select 1` stays, as a keyword alone is not taken for a statement,
// while `select a from t` is removed together with the rest of its line. The apostrophe in `it's`
// opens no literal, but a quote that never closes hides all that follows it. In a summary `3rd`
// and `rev2` keep their digits, while `12` and `10ms` are masked. Some literals are split in two
// because a hex escape would otherwise swallow the letter after it.
const LineCase k_line_cases[] = {
    {"empty text", Op::Value, 64, "", std::nullopt},
    {"blank first line", Op::Value, 64, "\n\nfoo", std::nullopt},
    {"blank lines skipped", Op::Summary, 64, "\n\nfoo", "foo"},
    {"blank everywhere", Op::Summary, 64, " \n\t\r\n\x1b[0m", std::nullopt},
    {"crlf dropped", Op::Value, 64, "first\r\nsecond", "first"},
    {"quoted literal", Op::Value, 120, "Database Error: syntax error at or near 'selec'",
     "Database Error: syntax error at or near [value removed]"},
    {"sql after text", Op::Value, 120, "Runtime Error: select id from t where x = 1", "Runtime Error: [SQL removed]"},
    {"sql at start", Op::Value, 64, "select a from t", "[SQL removed]"},
    {"lone select", Op::Value, 64, "select 1", "select 1"},
    {"lone commit", Op::Value, 64, "commit;", "commit;"},
    {"where clause", Op::Value, 64, "error in where clause", "error in [SQL removed]"},
    {"where inside word", Op::Value, 64, "nowhere to go", "nowhere to go"},
    {"keyword followed by comma", Op::Value, 64, "bad select, see log", "bad select, see log"},
    {"name pattern", Op::Value, 64, "failed: update my_schema.t set x", "failed: [SQL removed]"},
    {"call pattern", Op::Value, 64, "failed: CALL proc.run(1)", "failed: [SQL removed]"},
    {"values paren with space", Op::Value, 64, "bad values (1)", "bad [SQL removed]"},
    {"cast paren", Op::Value, 64, "bad cast(x as int)", "bad [SQL removed]"},
    {"mixed case keyword", Op::Value, 64, "oops: Create Or Replace view", "oops: [SQL removed]"},
    {"settings", Op::Value, 64, "limit=5, mode=fast", "limit=[value removed], mode=[value removed]"},
    {"double equals", Op::Value, 64, "a == b", "a == [value removed]"},
    {"arrow and not equal", Op::Value, 64, "a=>x b!=y c>= z",
     "a=>[value removed] b!=[value removed] c>= [value removed]"},
    {"bracket value kept", Op::Value, 64, "key=[1,2]", "key=[1,2]"},
    {"empty value kept", Op::Value, 64, "key= ,x", "key= ,x"},
    {"apostrophe", Op::Value, 64, "it's 'x'", "it's [value removed]"},
    {"doubled quote", Op::Value, 64, "name = 'it''s'", "name = [value removed]"},
    {"apostrophe after non-ASCII letter", Op::Value, 64, "caf\u00e9's 'x'", "caf\u00e9's [value removed]"},
    {"quote before non-ASCII letter", Op::Value, 64, "see 'x'\u00e9 more", "see [value removed]"},
    {"empty literal", Op::Value, 64, "got '' here", "got [value removed] here"},
    {"unclosed literal", Op::Value, 64, "a 'b' c 'd", "a [value removed]"},
    {"quote before letter", Op::Value, 64, "see 'x'y", "see [value removed]"},
    {"escaped closing quote", Op::Value, 64, "see 'x\\' then", "see [value removed]"},
    {"double quotes and backticks", Op::Value, 64, "column `a` is \"b\"", "column [value removed] is [value removed]"},
    {"dollar quoted", Op::Value, 64, "$$body$$ ok", "[value removed] ok"},
    {"dollar tag", Op::Value, 64, "fn $fn$ x $y$ $fn$ ok", "fn [value removed] ok"},
    {"unclosed dollar tag", Op::Value, 64, "fn $fn$ x", "fn [value removed]"},
    {"lone dollar", Op::Value, 64, "cost $5", "cost $5"},
    {"dollar number", Op::Summary, 64, "cost $5", "cost $[value removed]"},
    {"ordinal kept", Op::Summary, 200, "failed on 3rd attempt after 12 rows",
     "failed on 3rd attempt after [value removed] rows"},
    {"trailing dot", Op::Summary, 200, "version 1.2.3.", "version [value removed]."},
    {"unit", Op::Summary, 200, "took 10ms at rev2", "took [value removed] at rev2"},
    {"negative", Op::Summary, 200, "a -5 and x-5", "a [value removed] and x-[value removed]"},
    {"number after dot kept", Op::Summary, 200, "v.2 is 22nd", "v.2 is 22nd"},
    {"digit after non-ASCII letter kept", Op::Summary, 200, "\u00e95 and \u0665", "\u00e95 and \u0665"},
    {"numbers kept by value_line", Op::Value, 200, "took 10ms", "took 10ms"},
    {"long line cut", Op::Value, 200, k_300_letters, std::string(199, 'a') + "\u2026"},
    {"exact width kept", Op::Value, 200, k_200_letters, k_200_letters},
    {"width counts characters", Op::Value, 3, "\u00e9\u00e9\u00e9\u00e9", "\u00e9\u00e9\u2026"},
    {"colour escapes", Op::Value, 64, "\x1b[31mword\x1b[0m", "word"},
    {"osc with bel", Op::Value, 64, "a\x1b]0;title\x07 b", "a  b"},
    {"osc with string terminator", Op::Value, 64, "a\x1b]8;;x\x1b\\b", "a b"},
    {"short escape", Op::Value, 64,
     "a\x1b"
     "cb",
     "a b"},
    {"escape at end", Op::Value, 64, "ab\x1b", "ab"},
    {"tabs become spaces", Op::Value, 64,
     "a\tb\x7f"
     "c",
     "a b c"},
    {"unicode whitespace trimmed", Op::Value, 64, "\u3000word\u00a0", "word"},
    {"invalid utf8", Op::Value, 64,
     "a\xff"
     "b",
     "a\ufffd"
     "b"},
    {"sql cut with long rest", Op::Value, 20, "a very long message here select x from y", "a very long message\u2026"},
};

TEST(Redact, Lines) {
  for (const LineCase& c : k_line_cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> got =
        c.op == Op::Value ? value_line(c.text, c.width) : summary_line(c.text, c.width);
    EXPECT_EQ(got, c.want);
  }
}

// In place the lines are the same, and a text of which nothing is left is emptied; the usual
// texts of a run stay as they are without a copy.
TEST(Redact, InPlaceGivesTheSameLines) {
  for (const LineCase& c : k_line_cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    const bool kept = c.op == Op::Value ? nuv_core::redact::to_value_line(text, c.width)
                                        : nuv_core::redact::to_summary_line(text, c.width);
    EXPECT_EQ(kept, c.want.has_value());
    // When nothing is left the function returns false and must also clear the text, so a caller
    // that ignores the result does not keep the raw value.
    EXPECT_EQ(text, c.want.value_or(""));
  }
  for (std::string_view usual : {"Thread-1 (worker)", "SUCCESS", "01b2c3d4-0000-0000-0000-1767225650041"}) {
    SCOPED_TRACE(usual);
    std::string text(usual);
    // The address is taken before the call; finding the same one afterwards shows that the text
    // was not moved to a new buffer.
    const char* const buffer = text.data();
    EXPECT_TRUE(nuv_core::redact::to_value_line(text, 120));
    EXPECT_EQ(text, usual);
    EXPECT_EQ(text.data(), buffer);
  }
}

// Texts seen before (each thread remembers a few that stay as they are) are redacted as on their
// first sight, by a thread that has seen none: repeated, mixed with statements, and after more
// texts than are remembered have passed.
TEST(Redact, SeenTextsAreRedactedAsOnFirstSight) {
  // Plain words and statements alternate, and one entry joins a harmless text seen earlier with a
  // statement, so a match on the beginning alone would let the SQL through.
  const std::vector<std::string> texts = {
      "Thread-1 (worker)", "select * from t", "SUCCESS", "code", "drop table orders", "Thread-1 (worker) select * from t",
      "query_id", "insert into t values (1)", "with x as (select 1)", "ok", "a", "b", "c", "d", "e", "f", "g", "h",
  };
  std::vector<std::optional<std::string>> first_values;
  std::vector<std::optional<std::string>> first_summaries;
  // A new thread starts with nothing remembered, so its results serve as the reference. It is
  // joined before the vectors are read, so they need no lock.
  std::thread([&] {
    for (const std::string& text : texts) {
      first_values.push_back(value_line(text, 120));
      first_summaries.push_back(summary_line(text, 120));
    }
  }).join();
  // From the second round on, each text has been seen by this thread, and may have been pushed out
  // again by the others.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t at = 0; at < texts.size(); ++at) {
      SCOPED_TRACE(texts[at]);
      EXPECT_EQ(value_line(texts[at], 120), first_values[at]);
      // Asks again at once, while the text is the latest one seen.
      EXPECT_EQ(value_line(texts[at], 120), first_values[at]);
      // `Thread-1 (worker)` stays whole as a value line but loses its number in a summary, so what
      // is remembered for one must not answer for the other.
      EXPECT_EQ(summary_line(texts[at], 120), first_summaries[at]);
      std::string in_place = texts[at];
      EXPECT_EQ(nuv_core::redact::to_value_line(in_place, 120), first_values[at].has_value());
      EXPECT_EQ(in_place, first_values[at].value_or(""));
    }
  }
}

TEST(Redact, WidthZeroGivesEmptyLine) {
  // There is no room even for the ellipsis, yet the text did have content, so the result is an
  // empty line and not a missing one.
  EXPECT_EQ(value_line("abc", 0), std::optional<std::string>(""));
}

// Redacted text is redacted again when it is read back (the journal reader does), so a redactor
// must leave its own output as it is: r(r(x)) == r(x). The listed texts each changed on a second
// pass once: a keyword before a number's mark, an apostrophe or `-` after one, a mark read as a
// name or a setting's value, a keyword whose no-break space was trimmed before the SQL mark, and
// ordinals, marks and keywords cut by the width.
struct StableCase {
  std::string_view name;
  Op op;
  std::size_t width;
  std::string text;
  // The expected result of the first pass, which is then fed in again and must come back
  // unchanged.
  std::string once;
};

// The width cases are the subtle ones. `ab 3rd` at width 5 is cut to `ab 3…`, and the second pass
// must not mask the 3 as a plain number. `declare [value removed]` at width 16 keeps 15 characters
// and the ellipsis, so a mark that has lost its end must still be known as a mark.
const StableCase k_stable_cases[] = {
    {"keyword then a number", Op::Summary, 64, "set role 5", "set role [value removed]"},
    {"select then numbers", Op::Summary, 64, "select 1 2", "select [value removed] [value removed]"},
    {"apostrophe after a number", Op::Summary, 64, "5's turn", "[value removed]'s turn"},
    {"minus after a number's mark", Op::Summary, 64, "5_-1st", "[value removed]-1st"},
    {"mark after a name-like word", Op::Value, 64, "declare copy`x", "declare copy[value removed]"},
    {"mark after a keyword", Op::Value, 64, "declare \"x\"", "declare [value removed]"},
    {"setting value beside a mark", Op::Value, 64, "=\\[value removed]'", "=[value removed][value removed]'"},
    {"keyword before the SQL mark", Op::Value, 64, "bad where\u00a0select a from t", "bad where [SQL removed]"},
    {"ordinal cut by the width", Op::Summary, 5, "ab 3rd", "ab 3\u2026"},
    {"ordinal cut after one letter", Op::Summary, 6, "ab 3rd x", "ab 3r\u2026"},
    {"mark cut by the width", Op::Value, 16, "declare $$x", "declare [value \u2026"},
    {"select cut by the width", Op::Value, 10, "select 1 2 3 4", "select 1 \u2026"},
    {"ellipsis after a sign", Op::Value, 64, "=\u2026where", "=[value removed] [SQL removed]"},
};

std::optional<std::string> redact(Op op, std::string_view text, std::size_t width) {
  return op == Op::Value ? value_line(text, width) : summary_line(text, width);
}

TEST(Redact, OwnOutputStaysAsItIs) {
  for (const StableCase& c : k_stable_cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> once = redact(c.op, c.text, c.width);
    EXPECT_EQ(once, c.once);
    // A text that leaves nothing has no output to redact again.
    if (once) {
      EXPECT_EQ(redact(c.op, *once, c.width), once);
    }
  }
}

// Random texts from the pieces that redaction looks at: keywords, quotes, signs, digits, marks,
// escapes and characters beyond ASCII, at widths from 1 to 200.
TEST(Redact, OwnOutputStaysAsItIsOnRandomTexts) {
  // Whole marks, halves of marks and the ellipsis are among the pieces, so the input often looks
  // like earlier output, whole or cut.
  const std::vector<std::string> pieces = {
      "select", "set", "role", "declare", "join", "on", "update", "with", "as", "copy", "from", "call", "where",
      "create", "table", "values", "group", "by", "cast(", "values (", " ", " ", "  ", "\t", "\n", "\r\n", "1",
      "5", "42", "0.5", "1.2.3.", "-5", "3rd", "1st", "2nd", "10ms", "rev2", "-", ".", "=", "==", "=>", "!=", "'",
      "\"", "`", "$", "$$", "$a$", "(", ")", ",", ";", "[", "]", "x", "ab", "it's", "a_b", "_", "\\",
      "\u2026", "[value removed]", "[SQL removed]", "[value", "removed]", "[SQL", "\x1b[31m", "\u00a0",
      "e\u0301", "\u65e5", "\xff"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated. The generator
  // is used directly with a remainder because the standard fixes its numbers, but not those of the
  // distributions.
  std::mt19937 random(20240601);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 16);
    for (int piece = 0; piece < count; ++piece) text += pieces[random() % pieces.size()];
    // One round in four uses a wide line, where cuts are rare; the others take 1 to 40, where they
    // are common.
    const std::size_t width = round % 4 == 0 ? 200 : 1 + random() % 40;
    for (const Op op : {Op::Value, Op::Summary}) {
      const std::optional<std::string> once = redact(op, text, width);
      if (!once) continue;
      // Stops at the first failure and prints the width and text, which are enough to turn it into
      // a case for the table above.
      ASSERT_EQ(redact(op, *once, width), once) << "width " << width << ", text: " << text;
    }
  }
}

struct QuotedCase {
  std::string_view name;
  std::string text;
  // Each character is a delimiter of its own, and a section closes only with the one that opened
  // it.
  std::u32string delimiters;
  std::string want;
};

// A doubled or backslash-escaped delimiter belongs to the section: `'d''e'` is one section and
// gives one mark. Two sections with different delimiters side by side give two marks. A delimiter
// that is not listed is plain text, so `it's` survives when only the double quote is given.
const QuotedCase k_quoted_cases[] = {
    {"sections", "a 'b' c 'd''e' f", U"'", "a <value> c <value> f"},
    {"escaped delimiter", "a 'b\\' c' d", U"'", "a <value> d"},
    {"open section swallows rest", "a 'b c", U"'", "a <value>"},
    {"doubled delimiter", "\"x\"\"y\" \"a\"\"b", U"\"", "<value> <value>"},
    {"adjacent sections", "\"a\"'b'!", U"\"'", "<value><value>!"},
    {"two delimiters", "say \"x\" or 'y'", U"\"'", "say <value> or <value>"},
    {"other delimiter kept", "it's \"x\"", U"\"", "it's <value>"},
    {"no delimiter", "plain text", U"\"", "plain text"},
    {"config message", "invalid type: string \"secret\\\"pw\", expected u16\n", U"\"",
     "invalid type: string <value>, expected u16\n"},
};

TEST(Redact, Quoted) {
  for (const QuotedCase& c : k_quoted_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.text, c.delimiters, "<value>"), c.want);
  }
}

}  // namespace
