// The reports of `lineage compare`, `export`, `graph` and `view` as a reader sees them: the rows
// and notes of their plain views and the keys of their JSON, built from records without a load.

#include <nuv_cli/commands/lineage/compare.hpp>
#include <nuv_cli/present/backend/plain.hpp>

#include "commands/lineage/export.hpp"
#include "commands/lineage/graph.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace lineage = nuv_cli::commands::lineage;
using nuv_lineage::observed::Agreement;
using nuv_lineage::observed::EdgeDiff;
using nuv_lineage::observed::ModelComparison;
using nuv_lineage::observed::ObservedComparison;

// Takes any report type with a view() and returns its plain rendering as one string, the form the
// row and note checks below search.
template <class Report>
std::string plain(const Report& report) {
  std::string out;
  nuv_cli::present::backend::plain::render(report.view(), out);
  return out;
}

template <class Report>
std::string json(const Report& report) {
  nuv_core::json::Writer out;
  report.write_json(out);
  return out.take();
}

// Matches whole lines only, not fragments. The newline put before the text lets its first line
// match too; a last line without a closing newline is not found.
bool has_line(const std::string& text, std::string_view line) {
  return ("\n" + text).find("\n" + std::string(line) + "\n") != std::string::npos;
}

// Builds an edge from column main.{relation}.{column} to the model's output column. The made name
// is dereferenced at once, so the relation must be one that make accepts.
EdgeDiff edge(std::string relation, std::string column, std::string output) {
  return EdgeDiff{{*nuv_core::lineage::RelationName::make({"main", std::move(relation)}), std::move(column)}, std::move(output)};
}

// Direct matches and row-input matches (indirect) are separate counts, while missed and unobserved
// edges are lists whose sizes compare_of adds up. The two trailing optional members stay unset in
// these tests.
ModelComparison model(std::string node, Agreement agreement, std::uint64_t matched, std::uint64_t indirect,
                      std::vector<EdgeDiff> missing = {}, std::vector<EdgeDiff> unobserved = {}) {
  return ModelComparison{std::move(node), agreement, matched, indirect, std::move(missing), std::move(unobserved),
                         std::nullopt, std::nullopt};
}

// Fills the totals from the models, so a case can't state totals that disagree with its own edges.
// The sums are added to what the caller passes, which is why the cases start those totals at 0.
// The count of targets outside the project isn't derived and passes through as given.
lineage::CompareReport compare_of(ObservedComparison comparison) {
  lineage::CompareReport report;
  for (const ModelComparison& entry : comparison.models) {
    comparison.matched += entry.matched;
    comparison.matched_indirect += entry.matched_indirect;
    comparison.missing += entry.missing.size();
    comparison.unobserved += entry.unobserved.size();
  }
  // Both ratios read the totals, so they come after the loop and before the comparison is moved
  // into the report.
  report.precision = lineage::project_precision(comparison);
  report.recall = lineage::project_recall(comparison);
  report.comparison = std::move(comparison);
  return report;
}

TEST(LineageCompareReport, FiguresComeFromTheTotalsAndShowAsWholePercentages) {
  struct Case {
    const char* name;
    ObservedComparison comparison;
    const char* precision_row;
    const char* recall_row;
    const char* precision_json;
    const char* recall_json;
  };
  std::vector<EdgeDiff> one_unobserved = {edge("raw", "x", "y")};
  // The second case pools the models: 4 + 3 matched and 1 unobserved give 7 / 8 = 0.875, shown as
  // 88%. Averaging the models' own ratios, 4 / 5 and 3 / 3, would give 0.9 instead. In the third
  // case the row-input match counts for recall, 1 / (1 + 1) = 0.5, but not for precision, which is
  // left with nothing to divide by and is null, as in the first case.
  const Case cases[] = {
      {"nothing predicted, nothing observed",
       {{model("model.p.a", Agreement::NotObserved, 0, 0)}, 0, 0, 0, 0, 0},
       "precision: n/a of predicted direct edges were observed",
       "recall: n/a of observed edges were predicted",
       R"("precision":null)",
       R"("recall":null)"},
      {"seven matched, one unobserved",
       {{model("model.p.a", Agreement::Covers, 4, 0, {}, one_unobserved), model("model.p.b", Agreement::Agrees, 3, 0)},
        0, 0, 0, 0, 0},
       "precision: 88% of predicted direct edges were observed",
       "recall: 100% of observed edges were predicted",
       R"("precision":0.875)",
       R"("recall":1.0)"},
      {"only row-input matches: recall without precision",
       {{model("model.p.a", Agreement::Misses, 0, 1, {edge("raw", "x", "y")})}, 0, 0, 0, 0, 0},
       "precision: n/a of predicted direct edges were observed",
       "recall: 50% of observed edges were predicted",
       R"("precision":null)",
       R"("recall":0.5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const lineage::CompareReport report = compare_of(c.comparison);
    const std::string text = plain(report);
    EXPECT_TRUE(has_line(text, c.precision_row)) << text;
    EXPECT_TRUE(has_line(text, c.recall_row)) << text;
    const std::string written = json(report);
    // The JSON carries the unrounded ratio, or null where the text says n/a.
    EXPECT_NE(written.find(c.precision_json), std::string::npos) << written;
    EXPECT_NE(written.find(c.recall_json), std::string::npos) << written;
  }
}

TEST(LineageCompareReport, TheRecordsRowNamesTheTimesOnlyWhenThereAreSome) {
  const struct {
    const char* name;
    // First and last event time. Equal times still print as a range, and the strings are shown as
    // given, whether dates or full timestamps.
    std::optional<std::pair<std::string, std::string>> between;
    const char* row;
    bool key;
  } cases[] = {
      {"no event time", std::nullopt, "records: 5 read, 1 skipped (plain reads, file paths)", false},
      {"one event time, shown twice", std::pair<std::string, std::string>{"2024-06-01T10:00:00Z", "2024-06-01T10:00:00Z"},
       "records: 5 read, 1 skipped (plain reads, file paths), 2024-06-01T10:00:00Z .. 2024-06-01T10:00:00Z", true},
      {"a span", std::pair<std::string, std::string>{"2024-05-01", "2024-06-01"},
       "records: 5 read, 1 skipped (plain reads, file paths), 2024-05-01 .. 2024-06-01", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lineage::CompareReport report = compare_of({});
    report.records = 5;
    report.skipped = 1;
    report.observed_between = c.between;
    EXPECT_TRUE(has_line(plain(report), c.row)) << plain(report);
    const std::string written = json(report);
    // With times set, the key must sit exactly where a key followed by an array of strings is
    // found, so a null or an object there fails. Without times the key must be absent, not null.
    EXPECT_EQ(written.find("\"observed_between\""), c.key ? written.find(R"("observed_between":[")") : std::string::npos);
    // Pins the key order, counts before ratios. If the skipped count were not written, find would
    // return npos, which is less than nothing, and the check would fail.
    EXPECT_LT(written.find(R"("skipped":1)"), written.find(R"("precision")"));
  }
}

TEST(LineageCompareReport, TheTableAddsBothMatchesAndMissedEdgesGetTrees) {
  // Only model.p.a has missed edges, so only it can head a tree. Two opaque models are needed to
  // show that their note is not repeated for each model. The final 3 is the number of targets
  // outside the project.
  const lineage::CompareReport report = compare_of(
      {{model("model.p.a", Agreement::Misses, 2, 1, {edge("raw", "id", "order_id"), edge("raw", "ts", "at")}),
        model("model.p.b", Agreement::OpaqueObserved, 0, 0), model("model.p.c", Agreement::OpaqueObserved, 0, 0),
        model("model.p.d", Agreement::NotObserved, 0, 0)},
       0, 0, 0, 0, 3});
  const std::string text = plain(report);
  // The matched column adds both kinds, 2 direct + 1 row input = 3, whereas the edges row and the
  // JSON below keep them apart.
  EXPECT_NE(text.find("model\tverdict\tmatched\tmissed\tnot observed\n"
                      "model.p.a\tmisses edges\t3\t2\t0\n"
                      "model.p.b\topaque; observed lineage available\t0\t0\t0\n"
                      "model.p.c\topaque; observed lineage available\t0\t0\t0\n"
                      "model.p.d\tnot observed\t0\t0\t0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Missed by static analysis\n\nmodel.p.a\n"
                      "  order_id \u2190 main.raw.id observed, not predicted\n"
                      "  at \u2190 main.raw.ts observed, not predicted\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(has_line(text, "edges: 2 matched, 1 matched as row inputs, 2 missed, 0 not observed; 3 target table(s) "
                             "outside the project"));
  const std::string note =
      "info: opaque models with observed lineage can use it: pass --observed to other lineage commands (add "
      "--trust-observed to let impact skip them)";
  // Equal first and last positions mean the note appears at most once. Both are npos when it is
  // absent, so the next check is needed to require it.
  EXPECT_EQ(text.find(note), text.rfind(note));
  EXPECT_NE(text.find(note), std::string::npos);
  const std::string written = json(report);
  EXPECT_NE(written.find(R"("matched":2,"matched_indirect":1,"missing":2,"unobserved":0,"outside_project":3)"),
            std::string::npos)
      << written;
}

// An unobserved edge is not a missed one: model.p.b counts it in the last column of the table, yet
// it gets no tree.
TEST(LineageCompareReport, AProjectThatAgreesHasNoTreesAndNoNote) {
  const std::string text =
      plain(compare_of({{model("model.p.a", Agreement::Agrees, 2, 0), model("model.p.b", Agreement::Covers, 1, 0, {},
                                                                             {edge("raw", "x", "y")})},
                        0, 0, 0, 0, 0}));
  EXPECT_EQ(text.find("Missed by static analysis"), std::string::npos);
  EXPECT_EQ(text.find("info:"), std::string::npos);
  EXPECT_NE(text.find("model.p.b\tcovers (some paths didn't run)\t1\t0\t1\n"), std::string::npos) << text;
}

TEST(LineageExportReport, OnlyEventsWhoseFirstOutputHasFacetsCountAsColumnLineage) {
  // Only the first and last events count. The others have facets on the second output only, an
  // empty list, an object instead of a list, and no outputs at all. The last shows that an empty
  // facets object is enough.
  const char* lines[] = {
      R"({"outputs":[{"name":"a","facets":{"columnLineage":{}}}]})",
      R"({"outputs":[{"name":"a"},{"name":"b","facets":{}}]})",
      R"({"outputs":[]})",
      R"({"outputs":{"facets":{}}})",
      R"({"job":{}})",
      R"({"outputs":[{"name":"a","facets":{}}],"inputs":[]})",
  };
  std::vector<nuv_core::json::Value> events;
  for (const char* line : lines) events.push_back(*nuv_core::json::parse(line));
  EXPECT_EQ(lineage::count_with_column_lineage(events), 2U);
  std::string want;
  for (const char* line : lines) want += std::string(line) + "\n";
  // Each event is written back compactly with its keys in their original order and a newline after
  // it. The last line has outputs before inputs, so sorting the keys would break the match.
  EXPECT_EQ(lineage::event_lines(events), want);
  EXPECT_EQ(lineage::event_lines({}), "");
}

TEST(LineageExportReport, TheEventsRowNamesTheKindInThePlural) {
  for (const char* kind : {"JobEvent", "RunEvent"}) {
    lineage::ExportReport report;
    report.output_file = "ol.jsonl";
    report.events = 6;
    report.with_column_lineage = 5;
    report.event_type = kind;
    const std::string text = plain(report);
    EXPECT_TRUE(has_line(text, fmt::format("events: 6 {}s, 5 with column lineage", kind))) << text;
    EXPECT_TRUE(has_line(text, "file: ol.jsonl"));
    // The closing brace in the expected text makes event_type the last key of the object.
    EXPECT_NE(json(report).find(fmt::format(R"("output_file":"ol.jsonl","events":6,"with_column_lineage":5,"event_type":"{}"}})",
                                            kind)),
              std::string::npos);
  }
}

TEST(LineageGraphReport, EachFormatHasItsNote) {
  // A null note means that no info line may appear at all. Opening the html file drops its note,
  // since the reader no longer needs telling to open it.
  const struct {
    const char* format;
    bool opened;
    const char* note;
  } cases[] = {
      {"html", false, "info: open lineage.html in a browser; it works offline"},
      {"html", true, nullptr},
      {"site", false,
       "info: serve the directory with any static web server; browsers won't load graph.json from a file:// page"},
      {"json", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.opened ? " opened" : ""));
    lineage::GraphReport report;
    report.format = c.format;
    report.output_file = "lineage.html";
    report.nodes = 3;
    report.node_edges = 2;
    report.column_edges = 1;
    report.opened = c.opened;
    const std::string text = plain(report);
    EXPECT_TRUE(has_line(text, "graph: 3 nodes, 2 node edges, 1 column edges")) << text;
    EXPECT_TRUE(has_line(text, std::string("format: ") + c.format));
    // Holds both ways: a case without a note must show no info line, and a case with one must show
    // some; the exact text is checked next.
    EXPECT_EQ(text.find("info:") == std::string::npos, c.note == nullptr) << text;
    if (c.note != nullptr) {
      EXPECT_TRUE(has_line(text, c.note)) << text;
    }
    // fmt prints the bool as true or false, which is also its JSON spelling, so one pattern serves
    // both values of opened.
    EXPECT_NE(json(report).find(fmt::format(R"("format":"{}","output_file":"lineage.html","nodes":3,"node_edges":2,)"
                                            R"("column_edges":1,"opened":{}}})",
                                            c.format, c.opened)),
              std::string::npos);
  }
}

TEST(LineageGraphReport, DotFormsDifferOnlyInTheColumnsAndUnknownFormatsAreGraphml) {
  nuv_lineage::exports::GraphDocument document;
  nuv_lineage::exports::GraphNode node;
  node.id = "model.p.a";
  node.name = "a";
  node.relation = "main.a";
  // The column gives the two dot forms something to differ in, which the inequality check below
  // relies on.
  node.columns = {"id"};
  document.nodes.push_back(node);
  EXPECT_EQ(lineage::render_format(document, "dot"), document.to_dot(false));
  EXPECT_EQ(lineage::render_format(document, "dot-columns"), document.to_dot(true));
  EXPECT_NE(document.to_dot(false), document.to_dot(true));
  EXPECT_EQ(lineage::render_format(document, "mermaid"), document.to_mermaid());
  EXPECT_EQ(lineage::render_format(document, "graphml"), document.to_graphml());
  // An unknown format name is not an error here but yields graphml, so a caller that wants to
  // reject one must check the name beforehand.
  EXPECT_EQ(lineage::render_format(document, "svg"), document.to_graphml());
  const std::string json_text = lineage::render_format(document, "json");
  EXPECT_EQ(json_text, lineage::document_json(document));
  // The JSON text comes without a final newline, so whatever writes it out has to add one if it is
  // wanted.
  EXPECT_NE(json_text.back(), '\n');
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. It fixes the two-space indent and schema_version as the first key.
  EXPECT_EQ(json_text.rfind("{\n  \"schema_version\": 1,", 0), 0U);
}

}  // namespace
