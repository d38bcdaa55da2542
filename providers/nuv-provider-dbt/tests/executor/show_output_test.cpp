// Reading the answers of the inline `dbt show` runs: the first ShowNode line's preview, the
// percent-decoding of names and values, and the relation check's answer.

#include <nuv_provider_dbt/executor/executor.hpp>
#include <nuv_provider_dbt/executor/show_output.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::executor {
namespace {

// The JSON log line of a ShowNode event whose preview is `preview` (any JSON text).
std::string show_line(std::string_view preview) {
  // The preview goes in as a JSON string, so its quotes are escaped and a reader has to parse
  // twice: the log line first, then the text held under data.preview.
  nuv_core::json::Writer line;
  line.begin_object().key("info").begin_object().key("name").string("ShowNode").end_object();
  line.key("data").begin_object().key("preview").string(preview).end_object().end_object();
  return line.text();
}

// A preview of one row whose `column` holds `text`.
std::string one_row(std::string_view column, std::string_view text) {
  // The text is escaped here and once more by show_line, which lets a value that is itself JSON
  // travel inside a column.
  nuv_core::json::Writer rows;
  rows.begin_array().begin_object().key(column).string(text).end_object().end_array();
  return rows.text();
}

TEST(ShowColumn, FirstShowNodeLineOnly) {
  struct Case {
    std::string_view name;
    std::string output;
    std::string want;  // the text, or the error
    bool ok;
  };
  // Lines that aren't JSON or that carry another event name are passed over, and \r\n endings are
  // accepted. The first ShowNode line then decides the answer. An empty row list, a value that
  // isn't text (the number 1) and a row with a different column all give the message passed in by
  // the caller, here "no column".
  const Case cases[] = {
      {"other lines first", "Running\r\n{\"info\":{\"name\":\"Other\"}}\nnot {json\n" + show_line(one_row("c", "x")) + "\r\n",
       "x", true},
      {"a later ShowNode line is ignored", show_line(one_row("c", "first")) + "\n" + show_line(one_row("c", "second")),
       "first", true},
      {"nothing", "", "dbt printed no query result", false},
      {"preview isn't text", R"({"info":{"name":"ShowNode"},"data":{"preview":[]}})", "dbt printed no query result",
       false},
      {"preview isn't JSON", show_line("[{"), "unreadable query result: EOF while parsing an object at line 1 column 2",
       false},
      {"no rows", show_line("[]"), "no column", false},
      {"column isn't text", show_line(R"([{"c": 1}])"), "no column", false},
      {"other column", show_line(one_row("d", "x")), "no column", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = show_column(c.output, "c", "no column");
    // The next line reads the value or the error depending on c.ok, so a mismatch has to end the
    // test before the wrong side is read.
    ASSERT_EQ(text.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *text : text.error(), c.want);
  }
}

TEST(PercentDecode, BytesThenUtf8) {
  struct Case {
    std::string_view text;
    std::string want;
    bool ok;
  };
  // A plus sign stays a plus, and a percent sign without two hex digits after it is kept as
  // written. UTF-8 is checked on the decoded bytes: ok%FF becomes o, k, 0xFF, so the bad byte is
  // number 2 counting from 0, while %C3 is a lead byte with nothing after it and fails at byte 0.
  const Case cases[] = {
      {"model.shop.o%27brien", "model.shop.o'brien", true},
      {"a%20b+c", "a b+c", true},
      {"%C3%A9%e2%82%ac", "\xC3\xA9\xE2\x82\xAC", true},
      {"100%", "100%", true},
      {"%4", "%4", true},
      {"%zz%", "%zz%", true},
      {"", "", true},
      {"ok%FF", "invalid UTF-8 from byte 2", false},
      {"%C3", "invalid UTF-8 from byte 0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = percent_decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *decoded : decoded.error(), c.want);
  }
}

TEST(RelationCheck, QueryEncodesTheIdsItReports) {
  // The exact length pins the query text: an edit that changes its size fails here until this
  // number is changed with it.
  EXPECT_EQ(k_relation_check_query.size(), 514u);
  // The encoding in the query and the percent-decoding in parse_relation_check are two halves of
  // one format, so neither can change alone.
  EXPECT_NE(k_relation_check_query.find("missing.append(n.unique_id|urlencode)"), std::string_view::npos);
}

TEST(RelationCheck, ParsesTheAnswerOrSaysWhyNot) {
  struct Case {
    std::string_view name;
    std::string check;  // the text in the nuv_relations column
    std::string error;  // empty: parses
    RelationCheckAnswer want = {};
  };
  // The marker has to be the number 1 and the count a whole number that isn't negative, so "1", 2,
  // 3.0 and -1 are refused. In the first case the count stays 3 although the three listed ids
  // shrink to two, because the count is taken from the answer and not from the list.
  const Case cases[] = {
      {"ids decoded, repeats collapse",
       R"({"nuv_relation_check": 1, "checked": 3, "missing": ["model.a.o%27brien", "model.a.x", "model.a.x"]})", "",
       {3, {"model.a.o'brien", "model.a.x"}}},
      {"nothing missing", R"({"nuv_relation_check": 1, "checked": 0, "missing": []})", "", {0, {}}},
      {"not JSON", "{", "unreadable relation check: EOF while parsing an object at line 1 column 1"},
      {"marker as text", R"({"nuv_relation_check": "1", "checked": 1, "missing": []})",
       "the query result isn't NUV's relation check"},
      {"marker 2", R"({"nuv_relation_check": 2, "checked": 1, "missing": []})",
       "the query result isn't NUV's relation check"},
      {"count as a decimal", R"({"nuv_relation_check": 1, "checked": 3.0, "missing": []})",
       "the relation check has no count"},
      {"negative count", R"({"nuv_relation_check": 1, "checked": -1, "missing": []})", "the relation check has no count"},
      {"no list", R"({"nuv_relation_check": 1, "checked": 1})", "the relation check has no list of missing relations"},
      {"an id that isn't text", R"({"nuv_relation_check": 1, "checked": 1, "missing": [1]})",
       "the list of missing relations isn't a list of ids"},
      {"an id that isn't UTF-8 once decoded", R"({"nuv_relation_check": 1, "checked": 1, "missing": ["m%FF"]})",
       "an undecodable value in the relation check: invalid UTF-8 from byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is nested three deep: its JSON is text in the nuv_relations column, the row is
    // text in the preview, and the preview sits in the log line.
    auto answer = parse_relation_check(show_line(one_row("nuv_relations", c.check)));
    if (c.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      EXPECT_EQ(*answer, c.want);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  // This case stands outside the table because the loop puts each answer in the right column.
  EXPECT_EQ(parse_relation_check(show_line(one_row("other", "x"))).error(),
            "the query result has no `nuv_relations` column");
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
