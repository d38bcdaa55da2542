// The `lineage` command tree: its sub-commands in order, and what the parser accepts and refuses
// before a run starts.

#include <nuv_cli/commands/lineage/command.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_cli::cli::Matches;

// Hangs the `lineage` command under a root named `nuv`, so the parser sees the same nesting as on
// a real command line.
nuv_cli::cli::Command root() {
  nuv_cli::cli::Command command;
  command.name = "nuv";
  command.subcommand(nuv_cli::commands::lineage::Lineage{}.command());
  return command;
}

// Takes the words by value in order to put `nuv lineage` in front of them: {"graph"} is parsed as
// `nuv lineage graph`. An empty list leaves just those two words, which is the case of a missing
// sub-command.
std::expected<Matches, nuv_cli::cli::ParseError> parse(std::vector<std::string> words) {
  words.insert(words.begin(), {"nuv", "lineage"});
  return nuv_cli::cli::parse(root(), words, {});
}

// Steps down twice, from the root to `lineage` and from there to its sub-command, where the
// options are. Both levels must be present, so call it only on a successful parse. The result
// refers into `top`, which has to outlive it.
const Matches& sub_of(const Matches& top) {
  return *top.subcommand()->second->subcommand()->second;
}

TEST(LineageCommand, SubCommandsInOrder) {
  std::vector<std::string> names;
  for (const auto& sub : nuv_cli::commands::lineage::Lineage{}.command().subcommands) names.push_back(sub.name);
  // Compares vectors, so a reordered, added or dropped sub-command fails here too.
  EXPECT_EQ(names, (std::vector<std::string>{"columns", "impact", "compare", "graph", "view", "export"}));
}

TEST(LineageCommand, ParserRefusals) {
  struct Refusal {
    std::string_view name;
    std::vector<std::string> words;
  };
  // Each row is a whole argument list that must be refused, covering missing required options,
  // options that exclude or need one another, values outside a fixed set, and a single-value
  // option given twice.
  const Refusal refusals[] = {
      {"no sub-command", {}},
      {"--base with --column", {"impact", "--base", "b", "--column", "m.c"}},
      {"compare without --observed", {"compare"}},
      {"--trust-observed alone", {"columns", "--trust-observed"}},
      {"an unknown artifacts mode", {"columns", "--artifacts", "yaml"}},
      {"graph without --output-file", {"graph"}},
      {"an unknown graph format", {"graph", "--output-file", "g", "--format", "svg"}},
      {"view with --open and --site", {"view", "--open", "--site", "s"}},
      {"view with --site and --output-file", {"view", "--site", "s", "--output-file", "p.html"}},
      {"export without --namespace", {"export", "--output-file", "e.jsonl"}},
      {"export without --output-file", {"export", "--namespace", "ns"}},
      {"--model twice", {"columns", "--model", "a", "--model", "b"}},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto parsed = parse(refusal.words);
    // ASSERT because `error()` may only be read when there is no value. It also ends the test at
    // the first row the parser accepts; the trace names that row.
    ASSERT_FALSE(parsed.has_value());
    // A ParseError can exist and still be a request, so having no value is not enough: these must
    // be refusals.
    EXPECT_FALSE(parsed.error().is_request());
  }
}

TEST(LineageCommand, ParsedValuesAndDefaults) {
  auto impact = parse({"impact", "--column", "a.x", "--column", "b.y=added", "--column", "a.x"});
  ASSERT_TRUE(impact.has_value()) << impact.error().text;
  // A repeated `--column` keeps its order and its duplicates, and `b.y=added` arrives unsplit: the
  // parser doesn't take the change kind apart.
  EXPECT_EQ(sub_of(*impact).get_many("column"), (std::vector<std::string>{"a.x", "b.y=added", "a.x"}));

  auto view = parse({"view", "--site", "site"});
  ASSERT_TRUE(view.has_value()) << view.error().text;
  // `--site` conflicts only with an `--output-file` given by the user. The default for it is still
  // filled in and raises no conflict.
  EXPECT_EQ(sub_of(*view).get_one("output-file"), "lineage.html");

  auto graph = parse({"graph", "--output-file", "g.json", "--focus", "a", "--focus", "b.c", "--upstream", "0"});
  ASSERT_TRUE(graph.has_value()) << graph.error().text;
  // `--format` wasn't given, so this is its default. `--focus` may be repeated, and `b.c` passes
  // through whole.
  EXPECT_EQ(sub_of(*graph).get_one("format"), "json");
  EXPECT_EQ(sub_of(*graph).get_many("focus"), (std::vector<std::string>{"a", "b.c"}));

  auto exported = parse({"export", "--output-file", "e.jsonl", "--namespace", "ns"});
  ASSERT_TRUE(exported.has_value()) << exported.error().text;
  // The job namespace has a default of its own and doesn't follow the required `--namespace`,
  // which is `ns` here.
  EXPECT_EQ(sub_of(*exported).get_one("job-namespace"), "nuv");

  auto compare = parse({"compare", "--observed", "o.csv", "--trust-observed", "--dialect", "snowflake"});
  ASSERT_TRUE(compare.has_value()) << compare.error().text;
  // SourceArgs is read from the matches of the sub-command, not from those of the root.
  // `--trust-observed` is accepted here because `--observed` comes with it.
  const auto source = nuv_cli::commands::lineage::SourceArgs::from_arg_matches(sub_of(*compare));
  EXPECT_EQ(source.observed, std::filesystem::path("o.csv"));
  EXPECT_TRUE(source.trust_observed);
  EXPECT_EQ(source.dialect, "snowflake");
  // `--artifacts` was left out, so this checks the default mode.
  EXPECT_EQ(source.artifacts, nuv_cli::commands::lineage::ArtifactsMode::Auto);

  auto info_schema = parse({"columns", "--artifacts", "info-schema"});
  ASSERT_TRUE(info_schema.has_value());
  EXPECT_EQ(nuv_cli::commands::lineage::SourceArgs::from_arg_matches(sub_of(*info_schema)).artifacts,
            nuv_cli::commands::lineage::ArtifactsMode::InfoSchema);
}

}  // namespace
