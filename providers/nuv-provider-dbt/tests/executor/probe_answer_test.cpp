// The relation probe: the query filled from a request, its answer read back, and each source's
// answer compared with the request.

#include <nuv_provider_dbt/executor/executor.hpp>

#include "executor/probe_answer.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt {
namespace {

namespace contract = nuv_sdk::contracts::probe;
using Answer = contract::ProbeAnswer;
using probe::Found;

// The expectation is EXPECT rather than ASSERT because ASSERT returns without a value, which only
// a void function allows.
contract::ProbeRequest request_of(contract::ProbeTarget target, std::vector<contract::ProbeStatement> statements) {
  auto request = contract::ProbeRequest::make(std::move(target), std::move(statements));
  EXPECT_TRUE(request.has_value());
  return std::move(*request);
}

// Two statements, so a complete answer holds two rows in this order. The first asks for format and
// id, the second for version; the comparison tests below rely on that split.
const contract::ProbeRequest k_delta = request_of(
    {{"table", "view"}, "delta"},
    {{"DESCRIBE DETAIL {relation}", {"format", "id"}}, {"DESCRIBE HISTORY {relation} LIMIT 1", {"version"}}});

// The search resumes one character after each match, so overlapping matches count too: \"aa\"
// occurs twice in \"aaa\".
std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ProbeTemplate, EveryMarkerOnce) {
  // Pins the template's exact length, so an edit that changes it must update this number as well.
  EXPECT_EQ(executor::k_probe_template.size(), 1018u);
  // A marker missing from the template would leave its part of the request out of the query, and a
  // second copy might stay unfilled.
  for (std::string_view marker : {"@STATEMENTS@", "@KINDS@", "@FORMAT@", "@PLACEHOLDER@"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(occurrences(executor::k_probe_template, marker), 1u);
  }
}

TEST(ProbeTemplate, FilledFromTheRequest) {
  auto query = executor::fill_template(k_delta);
  ASSERT_TRUE(query.has_value());
  // The statements go in as one JSON array of pairs, each a statement and its columns. {relation}
  // is still in the text at this point; the query itself replaces it when dbt renders it.
  EXPECT_NE(query->find("{%- set qs = [[\"DESCRIBE DETAIL {relation}\",[\"format\",\"id\"]],[\"DESCRIBE HISTORY "
                        "{relation} LIMIT 1\",[\"version\"]]] -%}"),
            std::string::npos);
  EXPECT_NE(query->find("rel.type not in [\"table\",\"view\"] -%}"), std::string::npos);
  // The requested format delta becomes a test of the relation's is_delta attribute. Unless that is
  // exactly true, the query answers with a format member and skips the statements.
  EXPECT_NE(query->find("{%- elif not (rel.is_delta is sameas true) -%}{%- do out.update({k: {'format': 0}}) -%}"
                        "{%- else -%}"),
            std::string::npos);
  EXPECT_NE(query->find("q.replace('{relation}', rel|string)"), std::string::npos);
  // The request has no @ of its own, so finding one would mean that a marker was left unfilled.
  EXPECT_EQ(query->find('@'), std::string::npos);

  // Without a format nothing stands in its place; text in a statement that looks like a marker
  // is left alone, since the statements go in last.
  auto plain = executor::fill_template(request_of({{"table"}, std::nullopt}, {{"select '@KINDS@' from {relation}", {"n"}}}));
  ASSERT_TRUE(plain.has_value());
  // With no format asked, the branch on the relation's kind is followed directly by the else that
  // runs the statements.
  EXPECT_NE(plain->find("'')|string|urlencode}}) -%}{%- else -%}"), std::string::npos);
  // Had the statements gone in before the kinds, the @KINDS@ in this text would have been replaced
  // too.
  EXPECT_NE(plain->find("[[\"select '@KINDS@' from {relation}\",[\"n\"]]]"), std::string::npos);
}

// Kinds, the format and column names become part of the query's code, so a quote or brace in one
// could end a literal early. Each is checked and the message names the one refused.
TEST(ProbeTemplate, OnlyPlainIdentifiersGoIntoTheQuery) {
  struct Case {
    contract::ProbeTarget target;
    std::vector<std::string> columns;
    std::string error;
  };
  // The table covers a quote in a kind, a space in a format, a quote in the second column so that
  // checking only the first isn't enough, a leading digit, and characters that would close a Jinja
  // expression. 1n fails although its characters are all allowed, so the first one has a stricter
  // rule.
  const Case cases[] = {
      {{{"table", "ta'ble"}, std::nullopt}, {"n"},
       "invalid relation probe: kind `ta'ble` isn't a plain identifier (letters, digits and `_`)"},
      {{{"table"}, "del ta"}, {"n"},
       "invalid relation probe: format `del ta` isn't a plain identifier (letters, digits and `_`)"},
      {{{"table"}, std::nullopt}, {"n", "n'x"},
       "invalid relation probe: column `n'x` isn't a plain identifier (letters, digits and `_`)"},
      {{{"table"}, std::nullopt}, {"1n"},
       "invalid relation probe: column `1n` isn't a plain identifier (letters, digits and `_`)"},
      {{{"table"}, std::nullopt}, {"n\"}}"},
       "invalid relation probe: column `n\"}}` isn't a plain identifier (letters, digits and `_`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const contract::ProbeRequest request = request_of(c.target, {{"select 1 from {relation}", c.columns}});
    auto query = executor::fill_template(request);
    ASSERT_FALSE(query.has_value());
    EXPECT_EQ(contract::to_string(query.error()), c.error);
    // The executor refuses it before dbt would start: a missing program would fail otherwise.
    executor::DbtExecutor dbt("/nonexistent/dbt", "target", executor::DbtOutput::Capture);
    // The same text must come back through the executor, since the program doesn't exist and
    // starting it would give a different error.
    auto answers = dbt.probe(request, {{"source.p.s.t", "t"}});
    ASSERT_FALSE(answers.has_value());
    EXPECT_EQ(nuv_sdk::error::to_string(answers.error()), c.error);
  }
}

// The JSON log line of the probe's ShowNode event whose nuv_probe column holds `probe`.
std::string probe_output(std::string_view probe) {
  // The probe's JSON is a string inside the rows, and the rows are again a string inside the log
  // line. The writer escapes it at both levels, so a case can be written as plain JSON.
  nuv_core::json::Writer rows;
  rows.begin_array().begin_object().key("nuv_probe").string(probe).end_object().end_array();
  nuv_core::json::Writer line;
  line.begin_object().key("info").begin_object().key("name").string("ShowNode").end_object();
  line.key("data").begin_object().key("preview").string(rows.text()).end_object().end_object();
  return line.text();
}

// Ids, kinds, column names and values arrive percent-encoded. %72 is the letter r, so the last two
// members share the id source.p.s.r, and the empty rows of the later one replace the earlier rows.
TEST(ProbeParse, AnswersByDecodedId) {
  // The member source.p.s.f shows that a format answer wins whatever its value is: the number
  // under rows would be an error if it were read as rows.
  auto parsed = probe::parse(probe_output(
      R"({"nuv_relation_probe": 1, "probed": 4, "sources": {
          "source.p.s.a%20b": {"missing": 0},
          "source.p.s.v": {"kind": "materialized%20view"},
          "source.p.s.f": {"format": "anything", "rows": 5},
          "source.p.s.r": {"rows": [{"n": "4%25", "c%3Ad": "x"}, {}]},
          "source.p.s.%72": {"rows": []}}})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->probed, 4u);
  // Five members give four entries because of the shared id.
  const std::map<std::string, Found> want = {
      {"source.p.s.a b", Found{Found::Missing{}}},
      {"source.p.s.v", Found{Found::Kind{"materialized view"}}},
      {"source.p.s.f", Found{Found::Format{}}},
      {"source.p.s.r", Found{Found::Rows{}}},
  };
  EXPECT_EQ(parsed->sources, want) << "the later of two members with one id wins";
}

TEST(ProbeParse, AnswersItCannotRead) {
  struct Case {
    std::string probe;
    std::string error;
  };
  // The checks go from the outside in: JSON syntax, the probe's own mark, the count, the sources
  // object, then each answer. A mark of 1.0 isn't accepted for 1, nor the text \"2\" for a count.
  // %FF decodes to a byte that can't occur in UTF-8, which is reported with its offset in the
  // decoded id: the letter a is byte 0, so the error is at 1.
  const Case cases[] = {
      {"[", "unreadable probe: EOF while parsing a list at line 1 column 1"},
      {R"({"nuv_relation_probe": 1.0, "probed": 0, "sources": {}})", "the query result isn't NUV's relation probe"},
      {R"({"nuv_relation_probe": 1, "probed": "2", "sources": {}})", "the probe has no count"},
      {R"({"nuv_relation_probe": 1, "probed": 0, "sources": []})", "the probe has no answers"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a%FF": {"missing": 1}}})",
       "an undecodable value in the probe: invalid UTF-8 from byte 1"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a": 5}})",
       "an answer is neither rows, a kind, a format nor missing"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a": {"other": 1}}})",
       "an answer is neither rows, a kind, a format nor missing"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a": {"kind": null}}})", "a relation kind isn't text"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a": {"rows": [[]]}}})", "a row isn't an object"},
      {R"({"nuv_relation_probe": 1, "probed": 1, "sources": {"a": {"rows": [{"n": 1}]}}})", "a value isn't text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    auto parsed = probe::parse(probe_output(c.probe));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
  // With no output there is no ShowNode line to look into, which gets its own message instead of a
  // JSON error.
  EXPECT_EQ(probe::parse("").error(), "dbt printed no query result");
}

// Two kinds of refusal are kept apart. Unanswered means the probe got no usable answer, while
// NotApplicable means the relation exists but isn't of the requested kind or format.
TEST(ProbeAnswer, ComparedWithTheRequest) {
  struct Case {
    std::string_view name;
    Found found;
    // Points to one of two requests that outlive the table, so the cases needn't copy them.
    const contract::ProbeRequest* request;
    Answer want;
  };
  const contract::ProbeRequest unformatted = request_of({{"table"}, std::nullopt}, {{"select {relation}", {"n"}}});
  // Rows are matched to statements by position. In the sixth case the first row has format and
  // version, but the first statement asked only for format and id: version is dropped, and the
  // absent id is simply left out. In the last case one row for two statements can't be matched up,
  // so the whole answer is given up instead of being used in part.
  const Case cases[] = {
      {"missing", Found{Found::Missing{}}, &k_delta, Answer{Answer::Unanswered{"dbt's adapter has no such relation"}}},
      {"another kind", Found{Found::Kind{"materialized_view"}}, &k_delta,
       Answer{Answer::NotApplicable{"a materialized_view, not a table or view"}}},
      {"a kind dbt leaves empty", Found{Found::Kind{""}}, &k_delta,
       Answer{Answer::NotApplicable{"a relation of unknown kind, not a table or view"}}},
      {"format not confirmed", Found{Found::Format{}}, &k_delta,
       Answer{Answer::NotApplicable{"dbt's adapter doesn't confirm it is stored as delta"}}},
      {"format without one asked", Found{Found::Format{}}, &unformatted,
       Answer{Answer::NotApplicable{"dbt's adapter doesn't confirm it is stored as the requested format"}}},
      {"rows keep their statement's columns", Found{Found::Rows{{{{"format", "delta"}, {"version", "3"}}, {}}}}, &k_delta,
       Answer{Answer::Rows{{{{"format", "delta"}}, {}}}}},
      {"a row short", Found{Found::Rows{{{{"format", "delta"}}}}}, &k_delta,
       Answer{Answer::Unanswered{"the probe returned 1 rows for 2 statements"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe::answer(c.found, *c.request), c.want);
  }
}

}  // namespace
}  // namespace nuv_provider_dbt
