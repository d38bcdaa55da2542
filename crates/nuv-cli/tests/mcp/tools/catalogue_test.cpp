// The tool catalogue and what its tools share: the definitions as `initialize` and `tools/list`
// show them, the argument rules, the project's command lines, the answer bound, the texts of a
// run's outcome and the opaque entries.

#include "commands/mcp/server.hpp"
#include "commands/mcp/tools/arguments.hpp"
#include "commands/mcp/tools/catalogue.hpp"
#include "commands/mcp/tools/handlers.hpp"
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_testing/golden_file.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace tools = nuv_cli::commands::mcp_tools;
using nuv_core::json::Value;
using nuv_mcp::ToolOutput;

// Reports bad JSON with its text but lets the test go on with a default value, unlike a bare
// `value()`, which would throw.
Value json_of(std::string_view text) {
  auto parsed = nuv_core::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : Value();
}

// Builds a new server for each line, so no state passes from one request to the next, and
// `tools/list` is answered without an earlier `initialize`. The added line feed makes the result
// end like a text file; a line without a reply gives "(none)".
std::string pretty_reply(std::string_view line) {
  const nuv_mcp::protocol::Server server =
      nuv_cli::commands::mcp::make_server(std::make_shared<const tools::Project>());
  std::optional<Value> reply = server.handle_line(line);
  return reply ? nuv_core::json::to_pretty(*reply) + "\n" : "(none)\n";
}

TEST(McpCatalogue, InitializeAndToolsListMatchTheirGoldenFiles) {
  nuv_testing::expect_golden("mcp/initialize.json",
                             pretty_reply(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
  nuv_testing::expect_golden("mcp/tools_list.json", pretty_reply(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"));
}

TEST(McpCatalogue, ThirteenToolsInOrderWithSharedAnnotations) {
  const std::vector<std::string> names = {"nuv_project_summary", "nuv_search",         "nuv_get_node",
                                          "nuv_lineage",         "nuv_impact",         "nuv_erd",
                                          "nuv_test_gaps",       "nuv_list_opaque",    "nuv_state_policies",
                                          "nuv_compare_observed", "nuv_find_data",     "nuv_describe_entity",
                                          "nuv_plan_query"};
  // Built on a default project: definitions can be listed without artifacts. The order is part of
  // the check, since names are compared by index.
  const auto catalogue = tools::project_tools(std::make_shared<const tools::Project>());
  ASSERT_EQ(catalogue.size(), names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    const nuv_mcp::ToolDefinition definition = catalogue[index]->definition();
    EXPECT_EQ(definition.name, names[index]);
    // Compared as compact text, so the order of the keys counts as well as their values. Only the
    // title differs between tools, and it must repeat the definition's own title.
    EXPECT_EQ(nuv_core::json::to_compact(definition.annotations),
              R"({"title":")" + definition.title +
                  R"(","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})");
    const std::string schema = nuv_core::json::to_compact(definition.input_schema);
    // Each schema has to open with its type and properties and close by refusing unknown
    // arguments. `required` must be present even for a tool that requires nothing.
    EXPECT_TRUE(schema.starts_with(R"({"type":"object","properties":{)")) << schema;
    EXPECT_TRUE(schema.ends_with(R"(,"additionalProperties":false})")) << schema;
    EXPECT_NE(definition.input_schema.find("required"), nullptr);
  }
  const std::string instructions(nuv_cli::commands::mcp::instructions());
  // Twelve line feeds and none at the end make thirteen lines.
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 12);
  EXPECT_FALSE(instructions.ends_with("\n"));
}

TEST(McpArguments, TextCountFlagAndListRules) {
  const Value arguments = json_of(R"({
    "text": "  orders  ", "blank": " \t", "number_text": 5,
    "zero": 0, "five": 5, "negative": -1, "fraction": 2.5, "five_point_zero": 5.0, "numeric_text": "5",
    "yes": true, "no": false, "one": 1,
    "single": "  customers ", "mixed": ["a", "", 3, " b", {"c": 1}, "  "], "object": {"a": "b"}, "blank_single": "   "
  })");
  // Text is trimmed first and then tested for being empty, so " \t" counts as absent. A number is
  // not turned into text.
  EXPECT_EQ(tools::text_argument(arguments, "text"), "orders");
  EXPECT_EQ(tools::text_argument(arguments, "blank"), std::nullopt);
  EXPECT_EQ(tools::text_argument(arguments, "number_text"), std::nullopt);
  EXPECT_EQ(tools::text_argument(arguments, "missing"), std::nullopt);

  struct CountCase {
    std::string key;
    std::optional<std::uint64_t> count;
  };
  // Only a non-negative JSON integer is a count. 5.0 is refused although its value is whole, and
  // so is the string "5"; 0 is a real count and must stay distinct from nothing.
  for (const CountCase& test_case : std::vector<CountCase>{{"zero", 0},
                                                           {"five", 5},
                                                           {"negative", std::nullopt},
                                                           {"fraction", std::nullopt},
                                                           {"five_point_zero", std::nullopt},
                                                           {"numeric_text", std::nullopt},
                                                           {"missing", std::nullopt}}) {
    EXPECT_EQ(tools::count_argument(arguments, test_case.key), test_case.count) << test_case.key;
  }
  EXPECT_TRUE(tools::flag_argument(arguments, "yes"));
  EXPECT_FALSE(tools::flag_argument(arguments, "no"));
  // Only the literal `true` sets a flag; 1 is not converted.
  EXPECT_FALSE(tools::flag_argument(arguments, "one"));
  EXPECT_FALSE(tools::flag_argument(arguments, "missing"));

  // A lone string is accepted as a list of one and trimmed like an element.
  EXPECT_EQ(tools::string_list(arguments, "single"), std::vector<std::string>{"customers"});
  // Of the six elements, "a" stays and " b" is trimmed to "b"; the empty string, the number, the
  // object and the blank string are dropped without failing the whole list.
  EXPECT_EQ(tools::string_list(arguments, "mixed"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tools::string_list(arguments, "object"), std::vector<std::string>{});
  EXPECT_EQ(tools::string_list(arguments, "blank_single"), std::vector<std::string>{});
  EXPECT_EQ(tools::string_list(arguments, "missing"), std::vector<std::string>{});
  // A default value instead of an argument object gives an empty list, not an error.
  EXPECT_EQ(tools::string_list(Value(), "missing"), std::vector<std::string>{});
}

TEST(McpProject, CommandLines) {
  struct Case {
    std::string artifacts;
    std::optional<std::string> dialect;
    std::optional<std::string> observed;
    bool trust = false;
    std::vector<std::string> cli_args;
  };
  // The target directory and artifacts come first, followed by the options that are set: dialect,
  // observed, trust. The second case asks for trust without an observed file, and no
  // `--trust-observed` appears: the flag goes out only together with `--observed`.
  const std::vector<Case> cases = {
      {"auto", std::nullopt, std::nullopt, false, {"--target-dir=proj/target", "--artifacts=auto"}},
      {"info-schema", std::nullopt, std::nullopt, true, {"--target-dir=proj/target", "--artifacts=info-schema"}},
      {"json", "duckdb", "uc.csv", false,
       {"--target-dir=proj/target", "--artifacts=json", "--dialect=duckdb", "--observed=uc.csv"}},
      {"auto", std::nullopt, "uc.csv", true,
       {"--target-dir=proj/target", "--artifacts=auto", "--observed=uc.csv", "--trust-observed"}},
  };
  for (const Case& test_case : cases) {
    tools::Project project;
    project.target_dir = "proj/target";
    project.artifacts = test_case.artifacts;
    project.source.dialect = test_case.dialect;
    if (test_case.observed) project.source.observed = *test_case.observed;
    project.source.trust_observed = test_case.trust;
    EXPECT_EQ(project.cli_args(), test_case.cli_args);
    // The shorter form must stay the same two arguments whatever the source options are.
    EXPECT_EQ(project.target_cli_args(),
              (std::vector<std::string>{"--target-dir=proj/target", "--artifacts=" + test_case.artifacts}));
  }
}

// Turns an output into one line tagged with its kind, so the tables can compare kind and content
// together. A structured copy follows the text after " + "; its absence shows that none was
// attached.
std::string output_text(const ToolOutput& output) {
  if (auto* error = std::get_if<ToolOutput::Error>(&output.value)) return "error: " + error->text;
  if (auto* text = std::get_if<ToolOutput::Text>(&output.value)) {
    return "text: " + text->text + (text->structured ? " + " + nuv_core::json::to_compact(*text->structured) : "");
  }
  return "json: " + nuv_core::json::to_compact(std::get<ToolOutput::Json>(output.value).value);
}

TEST(McpRunOutcome, EnvelopesBecomeResultsOrErrorTexts) {
  struct Case {
    std::string name;
    std::string out;
    std::string err;
    std::string outcome;
  };
  // An object result wins and its warning is dropped. Otherwise the diagnostics make the error,
  // one line each as message, code and hint, and standard error is ignored. A hint that is not a
  // string is left out, and the stray 7 yields " ()" from an empty message and code. Without
  // diagnostics the text is standard error, trimmed, with each bad byte replaced by U+FFFD. An
  // array result counts as no result.
  const std::vector<Case> cases = {
      {"an object with a warning",
       R"({"command":"x","result":{"a":1},"diagnostics":[{"level":"warning","code":"NUV-W0001","message":"careful","hint":null}]})",
       "", R"(json: {"a":1})"},
      {"a failure with a hint",
       R"({"command":"x","result":null,"diagnostics":[{"level":"error","code":"NUV-E0203","message":"no model","hint":"try nuv_search"}]})",
       "error[NUV-E0203]: ignored", "error: no model (NUV-E0203); try nuv_search"},
      {"two diagnostics",
       R"({"result":null,"diagnostics":[{"code":"NUV-E0201","message":"one"},{"code":"NUV-E0202","message":"two","hint":3}, 7]})",
       "", "error: one (NUV-E0201)\ntwo (NUV-E0202)\n ()"},
      {"standard error only", "", "usage: nuv lineage columns --model <MODEL>\n",
       "error: usage: nuv lineage columns --model <MODEL>"},
      {"bad bytes on standard error", "", "bad \xff\xfe end\n", "error: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"an array result", R"({"result":[1],"diagnostics":[{"code":"NUV-E0001","message":"m"}]})", "",
       "error: m (NUV-E0001)"},
      {"a null result and no diagnostics", R"({"result":null,"diagnostics":[]})", "  nothing  ", "error: nothing"},
      {"no JSON at all", "Usage: nuv ...", "", "error: "},
  };
  for (const Case& test_case : cases) {
    EXPECT_EQ(output_text(tools::run_outcome(test_case.out, test_case.err)), test_case.outcome) << test_case.name;
  }
  nuv_cli::exit::CliError error = nuv_cli::exit::CliError::make(nuv_cli::exit::ExitCode::Failure, "NUV-E0203", "no model");
  EXPECT_EQ(tools::error_text(error), "no model (NUV-E0203)");
  // The error is moved from here, so this has to stay its last use.
  EXPECT_EQ(tools::error_text(std::move(error).with_hint("look it up")), "no model (NUV-E0203); look it up");
}

TEST(McpAnswerBound, LargeAnswersBecomeNarrowingErrors) {
  // With 64 letters the indented form is 80 bytes: 13 before the letters, 64, and 3 after. The
  // compact form is 75. The bounds 40 and 1000 thus fall clearly on either side of both.
  const std::string big(64, 'x');
  nuv_core::json::Object object;
  object.insert_or_assign("text", big);
  struct Case {
    std::string name;
    ToolOutput output;
    std::size_t max_text;
    std::size_t max_structured;
    std::string outcome;
  };
  std::vector<Case> cases;
  // Within both bounds a JSON output changes kind: it becomes indented text with the value
  // attached as the structured copy.
  cases.push_back({"json within both bounds", ToolOutput::json(object), 1000, 1000,
                   "text: {\n  \"text\": \"" + big + "\"\n} + {\"text\":\"" + big + "\"}"});
  // 80 bytes exceed the bound of 40, so the answer is replaced by an error, not cut. The "1 MiB"
  // is fixed wording and does not follow the bound passed in.
  cases.push_back({"json over the text bound", ToolOutput::json(object), 40, 1000,
                   "error: the answer is 80 bytes, over the 1 MiB an agent can take; narrow it"});
  // Only the structured copy is too large, 75 against 40, so it is dropped and the short text
  // still goes out.
  cases.push_back({"structured copy over its bound", ToolOutput::text("short", Value(object)), 1000, 40, "text: short"});
  // An error of 64 bytes passes a bound of 10 whole, so its message is not lost.
  cases.push_back({"errors pass", ToolOutput::error(big), 10, 10, "error: " + big});
  // The loop variable is not const because each output is moved into the call; a case can be used
  // only once.
  for (Case& test_case : cases) {
    EXPECT_EQ(output_text(tools::bounded_answer(std::move(test_case.output), "narrow it", test_case.max_text,
                                                test_case.max_structured)),
              test_case.outcome)
        << test_case.name;
  }
}

TEST(McpOpaque, EntriesByReason) {
  using nuv_lineage::graph::NodeKind;
  using nuv_lineage::graph::NodeLineage;
  using nuv_sdk::contracts::sql_lineage::Confidence;
  using nuv_sdk::contracts::sql_lineage::QueryLineage;
  // Only one id has a name here. The other entries must fall back to the id itself as their name.
  const nuv_cli::commands::lineage::IdMap names = {{"model.p.py", "py"}};
  const nuv_core::lineage::RelationName upstream = *nuv_core::lineage::RelationName::make({"db", "main", "raw"});
  // Builds a node whose single upstream relation is switched on by `reads`. Passing no lineage
  // stores a null pointer, which differs from a lineage that is present but opaque.
  const auto lineage_node = [&](NodeKind kind, bool reads, std::optional<QueryLineage> lineage) {
    return NodeLineage{"", upstream, {}, reads ? std::vector{upstream} : std::vector<nuv_core::lineage::RelationName>{},
                       lineage ? std::make_shared<const QueryLineage>(std::move(*lineage)) : nullptr, std::nullopt, kind};
  };
  const NodeLineage python = lineage_node(NodeKind::Model, true, std::nullopt);
  const NodeLineage seed = lineage_node(NodeKind::Seed, false, std::nullopt);
  const NodeLineage snapshot = lineage_node(NodeKind::Snapshot, true, std::nullopt);
  const NodeLineage unparsed = lineage_node(NodeKind::Model, false, QueryLineage::opaque_result({}, "cannot parse"));
  QueryLineage observed_lineage = QueryLineage::opaque_result({}, "cannot parse");
  // Same diagnostic as the unparsed node; only the confidence differs, so the change of reason in
  // the table comes from this field alone.
  observed_lineage.confidence = Confidence::Observed;
  const NodeLineage observed = lineage_node(NodeKind::Model, false, std::move(observed_lineage));
  // A default lineage is present and not opaque, so this node must give no entry.
  const NodeLineage traced = lineage_node(NodeKind::Model, false, QueryLineage{});

  struct Case {
    std::string id;
    NodeLineage node;
    std::string entry;
  };
  // Missing lineage is reported for models and snapshots but not for a seed. With lineage present
  // the confidence decides: an opaque one says the SQL could not be analyzed, an observed one that
  // it was seen at run time only. Both keep their diagnostics, and relations read are written as
  // dotted names.
  const std::vector<Case> cases = {
      {"model.p.py", python,
       R"j({"id":"model.p.py","name":"py","kind":"model","reason":"no SQL to analyze (e.g. a Python model or snapshot)","diagnostics":[],"reads":["db.main.raw"]})j"},
      {"seed.p.s", seed, "(none)"},
      {"snapshot.p.snap", snapshot,
       R"j({"id":"snapshot.p.snap","name":"snapshot.p.snap","kind":"snapshot","reason":"no SQL to analyze (e.g. a Python model or snapshot)","diagnostics":[],"reads":["db.main.raw"]})j"},
      {"model.p.bad", unparsed,
       R"j({"id":"model.p.bad","name":"model.p.bad","kind":"model","reason":"SQL could not be analyzed","diagnostics":["cannot parse"],"reads":[]})j"},
      {"model.p.seen", observed,
       R"j({"id":"model.p.seen","name":"model.p.seen","kind":"model","reason":"lineage observed at run time only","diagnostics":["cannot parse"],"reads":[]})j"},
      {"model.p.ok", traced, "(none)"},
  };
  for (const Case& test_case : cases) {
    // An empty optional means the node is not opaque, and shows as "(none)" in the table.
    std::optional<Value> entry = tools::opaque_entry(names, test_case.id, test_case.node);
    EXPECT_EQ(entry ? nuv_core::json::to_compact(*entry) : "(none)", test_case.entry) << test_case.id;
  }
}

}  // namespace
