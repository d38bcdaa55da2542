// `erd::render` and the report of `erd generate`: the renderer each format picks, the counts by
// basis, the JSON value the MCP tools take, and the view shown after a file is written.

#include <nuv_cli/commands/erd/command.hpp>

#include <nuv_cli/present/backend/plain.hpp>

#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string plain(const nuv_cli::present::view::ViewNode& node) {
  std::string out;
  nuv_cli::present::backend::plain::render(node, out);
  return out;
}

using nuv_cli::commands::erd::ErdReport;
using nuv_cli::commands::erd::render;
using nuv_erd::Basis;

// The tests below rely on these numbers: three entities and four relationships, of which two are
// tested, one joined, one inferred and none declared.
nuv_erd::Erd diagram() {
  nuv_erd::Erd erd;
  for (const char* name : {"a", "b", "c"}) {
    erd.entities.push_back(nuv_erd::Entity{.id = std::string("model.p.") + name, .name = name});
  }
  // Both ends get the same `model.p.` prefix as the entity ids, so a link from `a` to `b` joins
  // two entities of the diagram.
  const auto link = [](const char* from, const char* to, Basis basis) {
    return nuv_erd::Relationship{.from = std::string("model.p.") + from, .from_columns = {"x"},
                                 .to = std::string("model.p.") + to, .to_columns = {"id"}, .basis = basis};
  };
  erd.relationships = {link("a", "b", Basis::Tested), link("a", "c", Basis::Joined), link("b", "c", Basis::Tested),
                       link("c", "a", Basis::Inferred)};
  // One diagnostic is enough to show where the view puts its warnings.
  erd.diagnostics = {"test.p.x: can't tell which model it tests"};
  return erd;
}

// An unknown format draws as mermaid, yet the report keeps the format name it was given: `other`
// stays `other`.
TEST(ErdReport, RendersTheFormatAndCountsByBasis) {
  const nuv_erd::Erd erd = diagram();
  const std::pair<const char*, std::string> cases[] = {
      {"mermaid", erd.to_mermaid()}, {"dot", erd.to_dot()}, {"json", erd.to_json()}, {"other", erd.to_mermaid()}};
  for (const auto& [format, text] : cases) {
    SCOPED_TRACE(format);
    auto report = render("target", format, erd);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->rendered, text);
    EXPECT_EQ(report->format, format);
    EXPECT_EQ(report->erd, erd);
    EXPECT_EQ(report->entities, 3u);
    EXPECT_EQ(report->relationships, 4u);
    // The order is declared, tested, joined, inferred, and the four add up to the four
    // relationships.
    EXPECT_EQ(std::vector<std::uint64_t>({report->declared, report->tested, report->joined, report->inferred}),
              (std::vector<std::uint64_t>{0, 2, 1, 1}));
    // Rendering writes no file, so the path stays unset until the caller fills it in.
    EXPECT_EQ(report->output_file, std::nullopt);
  }
}

// The report has two ways to JSON, `to_value` and `write_json`. Comparing their compact text
// checks the order of the members as well as their values.
TEST(ErdReport, ValueAndJsonAgree) {
  auto report = render("target", "json", diagram());
  ASSERT_TRUE(report.has_value());
  // One report serves both rounds, so the round without a file must come first.
  for (const bool with_file : {false, true}) {
    SCOPED_TRACE(with_file);
    if (with_file) report->output_file = "out/erd.json";
    auto value = report->to_value();
    ASSERT_TRUE(value.has_value());
    nuv_core::json::Writer out;
    report->write_json(out);
    EXPECT_EQ(nuv_core::json::to_compact(*value), out.text());
    std::vector<std::string> keys;
    for (const auto& member : *value->as_object()) keys.emplace_back(member.key);
    std::vector<std::string> want{"target_dir", "format", "entities", "relationships", "declared",
                                  "tested", "joined", "inferred", "rendered", "erd"};
    // Index 8 is where `rendered` stands, after the eight members from `target_dir` to `inferred`,
    // so the file goes between `inferred` and `rendered`.
    if (with_file) want.insert(want.begin() + 8, "output_file");
    EXPECT_EQ(keys, want);
    // Compact text tells a number from a string: a string would come out with its quotes.
    EXPECT_EQ(nuv_core::json::to_compact(*value->find("erd")->find("schema_version")), "1");
  }
}

// The bytes 0xFF and 0xFE never occur in UTF-8. Rendering still succeeds with such a path; only
// the conversion to a value fails, with the same message for the directory and the file.
TEST(ErdReport, PathsThatArentTextCantBeAValue) {
  for (const bool in_file : {false, true}) {
    SCOPED_TRACE(in_file);
    // The hex escape ends at `g`, which is no hex digit; a letter from `a` to `f` there would be
    // read as part of it.
    auto report = render(in_file ? "target" : "tar\xffget", "mermaid", diagram());
    ASSERT_TRUE(report.has_value());
    if (in_file) report->output_file = "erd\xfe.mmd";
    auto value = report->to_value();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "path contains invalid UTF-8 characters");
  }
}

// The view is built from the report's current state, so setting the file and asking again adds its
// line between the counts and the warnings. The diagram's own text isn't in it.
TEST(ErdReport, ViewAfterAFileIsWritten) {
  auto report = render("target", "mermaid", diagram());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(plain(report->view()),
            "Entity-relationship diagram\n\n"
            "artifacts: target\n"
            "diagram: 3 entities, 4 relationships (0 declared, 2 tested, 1 joined in SQL, 1 inferred)\n\n"
            "warning: test.p.x: can't tell which model it tests\n");
  report->output_file = "erd.mmd";
  EXPECT_EQ(plain(report->view()),
            "Entity-relationship diagram\n\n"
            "artifacts: target\n"
            "diagram: 3 entities, 4 relationships (0 declared, 2 tested, 1 joined in SQL, 1 inferred)\n\n"
            "file: erd.mmd\n\n"
            "warning: test.p.x: can't tell which model it tests\n");
}

TEST(ErdReport, CountsOfOneAreSingular) {
  nuv_erd::Erd erd = diagram();
  // The first entity and the first link, `a` to `b` and tested, are what remain, hence `1 tested`.
  // The link's target is no longer an entity, which doesn't matter to counts taken from the list
  // sizes.
  erd.entities.resize(1);
  erd.relationships.resize(1);
  // Without diagnostics the view ends at the counts, with no blank line after them.
  erd.diagnostics.clear();
  auto report = render("target", "mermaid", erd);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(plain(report->view()),
            "Entity-relationship diagram\n\n"
            "artifacts: target\n"
            "diagram: 1 entity, 1 relationship (0 declared, 1 tested, 0 joined in SQL, 0 inferred)\n");
}

// What a diagram printed alone warns about on standard error, and what the view after a file says.
TEST(ErdReport, WarningsBesideThePrintedDiagram) {
  const std::string joins = "joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`";
  const std::string empty =
      "the diagram is empty: no relationship was found in the project's tests, constraints or joins; `--all` draws "
      "the entities without relationships";
  nuv_erd::Erd nothing;
  // The joins message is also a diagnostic here, so `notes` has it from there.
  nothing.diagnostics = {joins, "test.p.x: can't tell which model it tests"};
  // The diagnostics alone cause no warning: the first row has one and expects none. Warnings come
  // from `joins_unused` and from an empty diagram cut to related entities, in that order.
  const struct {
    std::string_view name;
    nuv_erd::Erd erd;
    bool related_only;
    bool joins_unused;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a diagram", diagram(), true, false, {}},
      {"joins unused", diagram(), true, true, {joins}},
      {"empty, cut to what is related", nothing, true, true, {joins, empty}},
      {"empty with --all or --select", nothing, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto report = render("target", "mermaid", c.erd);
    ASSERT_TRUE(report.has_value());
    report->related_only = c.related_only;
    if (c.joins_unused) report->joins_unused = joins;
    EXPECT_EQ(report->warnings(), c.warnings);
    std::vector<std::string> notes = c.erd.diagnostics;
    // The note on emptiness needs both conditions and comes last. In the third row `notes` has
    // three lines, the two diagnostics and this one, where `warnings` has two.
    if (c.related_only && c.erd.entities.empty()) notes.push_back(empty);
    EXPECT_EQ(report->notes(), notes);
  }
}

}  // namespace
