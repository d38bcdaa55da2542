// `lineage compare`, `export`, `graph` and `view` end to end, as a new user meets them: the built
// program on a temporary copy of the example project built by the stand-in dbt, its files fed to
// their real consumers (the OpenLineage schemas through python3-jsonschema, Graphviz's dot,
// xmllint, networkx, the pinned mermaid parser, and headless Chromium driven by playwright-core
// with the network blocked). A consumer that is not installed skips its test visibly.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Validates every line of an OpenLineage file against the 2-0-2 event schema named by argv[3]
// ("JobEvent" or "RunEvent"), and each column-lineage facet against the 1-2-0 facet schema, with
// the schemas read from the fixtures (argv[1]) and no network. Prints "{lines} {facets}".
constexpr std::string_view k_validate_events = R"(import json, sys
import jsonschema
schemas, events, kind = sys.argv[1], sys.argv[2], sys.argv[3]
spec = json.load(open(schemas + "/OpenLineage.json"))
facet = json.load(open(schemas + "/ColumnLineageDatasetFacet.json"))
store = {spec["$id"]: spec, facet["$id"]: facet}
def validator(ref):
    schema = {"$schema": "https://json-schema.org/draft/2020-12/schema", "$ref": ref}
    resolver = jsonschema.RefResolver(base_uri="", referrer=schema, store=store)
    return jsonschema.Draft202012Validator(schema, resolver=resolver)
event_check = validator(spec["$id"] + "#/$defs/" + kind)
facet_check = validator(facet["$id"] + "#/$defs/ColumnLineageDatasetFacet")
lines = facets = 0
for line in open(events, encoding="utf-8"):
    event = json.loads(line)
    event_check.validate(event)
    for output in event.get("outputs", []):
        lineage = output.get("facets", {}).get("columnLineage")
        if lineage is not None:
            facet_check.validate(lineage)
            facets += 1
    lines += 1
print(lines, facets)
)";

// Reads a GraphML file with networkx and prints the number of its nodes that are not columns.
constexpr std::string_view k_graphml_nodes = R"(import sys
import networkx
graph = networkx.read_graphml(sys.argv[1])
print(sum(1 for _, data in graph.nodes(data=True) if data.get("type") != "column"))
)";

// Writes a copy of target/manifest.json into DIR whose stg_orders has a unique id holding a
// double quote, markup characters and a control character (its catalog entry renamed alike).
constexpr std::string_view k_hostile_manifest = R"(import json, os, sys
out = sys.argv[1]
with open("target/manifest.json") as f:
    text = f.read()
hostile = "model.shop.stg_\"<o&rd>\x07ers"
text = text.replace('"model.shop.stg_orders"', json.dumps(hostile))
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "manifest.json"), "w") as f:
    f.write(text)
for name in ("catalog.json",):
    if os.path.exists(os.path.join("target", name)):
        with open(os.path.join("target", name)) as f:
            catalog = f.read().replace('"model.shop.stg_orders"', json.dumps(hostile))
        with open(os.path.join(out, name), "w") as f:
            f.write(catalog)
)";

// Writes a copy of target/manifest.json (and its catalog) into DIR whose stg_payments and
// stg_customers have ids that only a control character (ESC, BEL) tells apart, and whose
// stg_orders is named with a Mermaid directive.
constexpr std::string_view k_directive_manifest = R"(import json, os, sys
out = sys.argv[1]
renames = [('"model.shop.stg_payments"', "model.shop.stg\x1bx"), ('"model.shop.stg_customers"', "model.shop.stg\x07x"),
           ('"model.shop.stg_orders"', "model.shop.%%{init: {'theme':'dark','themeCSS':'x'}}%%")]
os.makedirs(out, exist_ok=True)
for name in ("manifest.json", "catalog.json"):
    with open(os.path.join("target", name)) as f:
        text = f.read()
    for old, new in renames:
        text = text.replace(old, json.dumps(new))
    with open(os.path.join(out, name), "w") as f:
        f.write(text)
)";

// A browser that records its arguments and talks on both of its streams.
constexpr std::string_view k_recording_browser =
    "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/opened.txt\"\n"
    "echo 'browser says hello'\necho 'browser complains' >&2\n";

// The prefix that result_of wants in the envelope's "command". Its length also sets how much of
// that text is compared, so whatever follows "lineage" goes unchecked.
constexpr std::string_view k_lineage = "lineage";

// Gives the tests below a built shop project and the helpers to run nuv on it. Commands run inside
// work(), so a relative output file lands there, while helper scripts and recordings are kept one
// level up in dir_ and reached as `../name`, out of the project's own files.
class LineageOutputsE2e : public nuv_testing::StandinShop {
 protected:
  // SetUp runs before each test, so a test may change the models, the target directory or the
  // catalog without affecting the others. A skip in the base SetUp returns from that function
  // alone, so it has to be asked for here before the project is used.
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    // The build and the catalog, then the compiled SQL of every model in the manifest.
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet && dbt compile --quiet").status, 0)
        << read_file(dir_ / "err.txt");
  }

  // Runs nuv and checks its exit status without stopping the test: gtest's ASSERT macros can't be
  // used in a function that returns a value. The outcome is returned on a mismatch too, so the
  // caller's later checks may fail as a consequence of the first one.
  Outcome nuv(const std::string& args, int expected_status, const std::string& env = "") {
    Outcome outcome = run("$NUV " + args, env);
    EXPECT_EQ(outcome.status, expected_status) << args << "\n" << outcome.out << outcome.err;
    return outcome;
  }
  // The envelope's result of `nuv --json lineage {sub} --dialect generic {args}`, expecting success.
  Value result_of(const std::string& sub, const std::string& args, const std::string& env = "") {
    // `--json` is a global option and goes before the command, while `--dialect` belongs to the
    // subcommand and goes after it. The caller's own arguments come last.
    const Outcome outcome = nuv("--json lineage " + sub + " --dialect generic " + args, 0, env);
    auto parsed = nuv_core::json::parse(outcome.out);
    // The failure is recorded here and an empty Value is returned below, so the lookups of text_at
    // and count_at then give their fallbacks.
    EXPECT_TRUE(parsed.has_value()) << outcome.out << outcome.err;
    if (!parsed) return Value();
    // Compares the first 7 characters. A missing "command" fails as well, because text_at gives
    // "(absent)", which is cut to "(absent" and differs from "lineage".
    EXPECT_EQ(text_at(*parsed, "command").substr(0, k_lineage.size()), k_lineage);
    const Value* result = parsed->find("result");
    return result != nullptr ? *result : Value();
  }
  // The counterpart of result_of for the text a person reads: the same subcommand and dialect,
  // also expecting status 0, with stdout returned unparsed.
  std::string plain(const std::string& sub, const std::string& args, const std::string& env = "") {
    return nuv("--output plain lineage " + sub + " --dialect generic " + args, 0, env).out;
  }
  // The project directory the commands run in. Files that nuv is told to write under a relative
  // name are read back from here.
  fs::path work() const { return dir_ / "work"; }
  // `command -v` is the shell's own lookup and exits with 0 when the program is found on PATH,
  // without running it.
  bool has(const std::string& program) { return run("command -v " + program, "", false).status == 0; }
  // The models and snapshots of the project's lineage graph (ephemeral models are inlined into
  // their readers and have none), from the whole graph document.
  std::size_t models_and_snapshots() {
    // The document goes to dir_, one level above the project, so it can't be mixed up with a file
    // that a test writes in work().
    EXPECT_EQ(run("$NUV lineage graph --dialect generic --output-file ../all.json").status, 0);
    auto document = nuv_core::json::parse(read_file(dir_ / "all.json"));
    std::size_t count = 0;
    // A document that does not parse counts as 0 models. The caller compares the count with the
    // lines of a file it has already found not empty, so that comparison fails too.
    if (!document) return 0;
    for (const Value& node : *document->find("nodes")->as_array()) {
      const std::string kind = text_at(node, "kind");
      if (kind == "model" || kind == "snapshot") ++count;
    }
    return count;
  }

  // Gives "(absent)" both for a missing key and for a value that is not a string, so a comparison
  // with the expected text fails with a readable message instead of dereferencing a null pointer.
  static std::string text_at(const Value& value, std::string_view key) {
    const Value* found = value.find(key);
    return found != nullptr && found->as_string() != nullptr ? std::string(*found->as_string()) : "(absent)";
  }
  // Gives 0 for a missing key and for a value that is not an unsigned integer. A count found above
  // 0 therefore also shows that the key is there, while an expected 0 does not.
  static std::uint64_t count_at(const Value& value, std::string_view key) {
    const Value* found = value.find(key);
    return found != nullptr && found->as_uint() ? *found->as_uint() : 0;
  }
  static std::vector<std::string> lines_of(const std::string& text) { return nuv_testing::lines_of(text); }
};

// Holds three independent counts against each other: what nuv reports, what this test finds in the
// file, and what the schema validator prints. The number of lines must also match the models and
// snapshots of the graph command.
TEST_F(LineageOutputsE2e, ExportWritesOneValidCompactEventPerModelAndSnapshot) {
  // The interpreter is named by its full path because a distribution package such as
  // python3-jsonschema installs for the system Python; another python3 earlier on PATH, such as
  // that of a virtual environment, need not see it.
  if (run("/usr/bin/python3 -c \"import jsonschema\"", "", false).status != 0) {
    GTEST_SKIP() << "python3-jsonschema is not installed (scripts/install-deps)";
  }
  // getenv returns null for an unset variable, and a path can't be built from null. The empty text
  // used instead makes the schema directory the relative path `openlineage`, which the exists
  // check below then looks for.
  const char* fixtures = std::getenv("NUV_FIXTURES");
  const fs::path schemas = fs::path(fixtures == nullptr ? "" : fixtures) / "openlineage";
  if (!fs::exists(schemas / "OpenLineage.json")) GTEST_SKIP() << "no OpenLineage schemas under " << schemas;
  write_file(dir_ / "validate.py", k_validate_events);
  // If the export appended to this file or left its end in place, the remaining x characters would
  // fail to parse as JSON in the loop below.
  write_file(work() / "ol.jsonl", std::string(100000, 'x') + "\n");  // replaced, not appended to

  const Value job = result_of("export", "--namespace sqlite://shop --output-file ol.jsonl");
  const std::string text = read_file(work() / "ol.jsonl");
  const std::vector<std::string> lines = lines_of(text);
  // Stops here on an empty file, since back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines.size(), models_and_snapshots());
  EXPECT_EQ(count_at(job, "events"), lines.size());
  EXPECT_EQ(text_at(job, "event_type"), "JobEvent");
  EXPECT_EQ(text_at(job, "output_file"), "ol.jsonl");
  // Without this, the comparison of with_facets below would also hold for an export that traced no
  // columns at all, as 0 equals 0.
  EXPECT_GT(count_at(job, "with_column_lineage"), 0U);

  // Collects the distinct event times of the file; the single entry required below means that all
  // events of one export carry the same time.
  std::set<std::string> times;
  std::uint64_t with_facets = 0;
  for (const std::string& line : lines) {
    auto event = nuv_core::json::parse(line);
    ASSERT_TRUE(event.has_value()) << line;
    // Parsing a line and writing it back compactly must give the same bytes, so added spaces
    // between the tokens of an event would fail here.
    EXPECT_EQ(nuv_core::json::to_compact(*event), line) << "not compact";
    times.insert(text_at(*event, "eventTime"));
    const Value* outputs = event->find("outputs");
    // Looks at the first output of an event and counts it when it has any "facets". The validator
    // counts "columnLineage" facets over all outputs, and the two numbers have to agree below.
    if (outputs != nullptr && outputs->as_array() != nullptr && !outputs->as_array()->empty() &&
        (*outputs->as_array())[0].find("facets") != nullptr) {
      ++with_facets;
    }
  }
  EXPECT_EQ(with_facets, count_at(job, "with_column_lineage"));
  // Has to be an assertion that stops the test, because the next line dereferences the first
  // element of the set.
  ASSERT_EQ(times.size(), 1U);
  // regex_match covers the whole text: a time such as 2024-06-01T12:00:00Z passes, while one with
  // fractions of a second or with a numeric offset does not.
  EXPECT_TRUE(std::regex_match(*times.begin(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << *times.begin();

  const Outcome valid = run("/usr/bin/python3 ../validate.py \"" + schemas.string() + "\" ol.jsonl JobEvent", "", false);
  EXPECT_EQ(valid.status, 0) << valid.err;
  // The script prints its two counts with a space between them. For five events of which four have
  // column lineage, the expected output would be "5 4" and a newline.
  EXPECT_EQ(valid.out, fmt::format("{} {}\n", lines.size(), with_facets));

  // The given time has an offset of two hours. It must come back exactly as typed, not converted
  // to 10:00:00Z, the same instant in UTC.
  const Value runs =
      result_of("export", "--namespace sqlite://shop --output-file runs.jsonl --run-events --event-time 2024-06-01T12:00:00+02:00");
  EXPECT_EQ(text_at(runs, "event_type"), "RunEvent");
  for (const std::string& line : lines_of(read_file(work() / "runs.jsonl"))) {
    auto event = nuv_core::json::parse(line);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(text_at(*event, "eventType"), "COMPLETE");
    EXPECT_EQ(text_at(*event, "eventTime"), "2024-06-01T12:00:00+02:00");
  }
  const Outcome valid_runs = run("/usr/bin/python3 ../validate.py \"" + schemas.string() + "\" runs.jsonl RunEvent", "", false);
  EXPECT_EQ(valid_runs.status, 0) << valid_runs.err;

  // Exports the same project to the same file again, so the summary line must show the counts
  // found in the first export.
  const std::string plain_text = plain("export", "--namespace sqlite://shop --output-file ol.jsonl");
  EXPECT_NE(plain_text.find(fmt::format("events: {} JobEvents, {} with column lineage\n", lines.size(), with_facets)),
            std::string::npos)
      << plain_text;
}

// A model whose lineage can't be traced exports the tables and views it reads as its inputs: not
// its CTEs, nor the table functions it calls.
TEST_F(LineageOutputsE2e, ExportOfAnOpaqueModelListsOnlyTablesAndViews) {
  // Here date_spine is a CTE, generate_series and my_fn are table functions, and the ref is the
  // one real relation. The model is written after the build of SetUp, so it has no table and no
  // catalog entry.
  write_file(work() / "models/marts/order_spine.sql",
             "with date_spine as (select value as day_number from generate_series(1, 3))\n"
             "select date_spine.day_number, orders.order_id\n"
             "from date_spine\n"
             "cross join my_fn(1) as f\n"
             "join {{ ref('stg_orders') }} as orders on orders.order_id = date_spine.day_number\n");
  // Compiling again puts the new model and its SQL into the manifest. With the manifest left by
  // SetUp, the export would have no order_spine event to look at.
  ASSERT_EQ(run("dbt compile --quiet").status, 0) << read_file(dir_ / "err.txt");
  result_of("export", "--namespace sqlite://shop --output-file ol.jsonl");
  std::vector<std::string> inputs;
  bool found = false;
  for (const std::string& line : lines_of(read_file(work() / "ol.jsonl"))) {
    auto event = nuv_core::json::parse(line);
    ASSERT_TRUE(event.has_value()) << line;
    const Value* job = event->find("job");
    // Compares the end of the job name, so what stands before the model's name does not matter.
    // Events of the other models are passed over.
    if (job == nullptr || !text_at(*job, "name").ends_with("order_spine")) continue;
    found = true;
    for (const Value& input : *event->find("inputs")->as_array()) inputs.push_back(text_at(input, "name"));
  }
  ASSERT_TRUE(found);
  // Comparing whole vectors also refuses a second mention of stg_orders, not just a wrong name.
  EXPECT_EQ(inputs, std::vector<std::string>{"main.stg_orders"});
  // Returns instead of skipping: the inputs have been checked by now, and a skip would report the
  // whole test as skipped. The schema check is an addition for machines that have the validator.
  if (run("/usr/bin/python3 -c \"import jsonschema\"", "", false).status != 0) return;
  const char* fixtures = std::getenv("NUV_FIXTURES");
  const fs::path schemas = fs::path(fixtures == nullptr ? "" : fixtures) / "openlineage";
  if (!fs::exists(schemas / "OpenLineage.json")) return;
  write_file(dir_ / "validate.py", k_validate_events);
  const Outcome valid = run("/usr/bin/python3 ../validate.py \"" + schemas.string() + "\" ol.jsonl JobEvent", "", false);
  EXPECT_EQ(valid.status, 0) << valid.err;
}

TEST_F(LineageOutputsE2e, ExportRefusesABadEventTimeAndAMissingDirectory) {
  // In each case `err` is the complete stderr and `file` is a path that must not exist afterwards.
  // For the second case that is the directory itself, so the export may not create a missing
  // parent. The unreadable time ends with status 2, the failed write with status 1.
  const struct {
    const char* name;
    std::string args;
    int status;
    std::string err;
    const char* file;
  } cases[] = {
      {"an event time that is no RFC 3339 time", "--event-time foo --output-file ol.jsonl", 2,
       "error[NUV-E0203]: `foo` is not an RFC 3339 time\n"
       "  hint: give a date and a time with its offset, such as 2024-06-01T12:00:00Z or 2024-06-01T14:00:00+02:00; "
       "without --event-time the export uses the current time\n",
       "ol.jsonl"},
      {"a directory that does not exist", "--output-file missing/ol.jsonl", 1,
       "error[NUV-E0201]: cannot write `missing/ol.jsonl`: No such file or directory\n", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome =
        nuv("lineage export --dialect generic --namespace sqlite://shop " + c.args, c.status);
    EXPECT_EQ(outcome.err, c.err);
    // Nothing may reach stdout when the export is refused, so a caller that reads stdout never
    // takes an error text for a result.
    EXPECT_EQ(outcome.out, "");
    EXPECT_FALSE(fs::exists(work() / c.file));
  }
}

// The JSON document is the reference: its arrays are held against the counts in the report, and
// its number of nodes is then expected from the other four formats.
TEST_F(LineageOutputsE2e, GraphWritesFiveFormatsTheirConsumersRead) {
  const Value json = result_of("graph", "--output-file graph.json");
  EXPECT_EQ(text_at(json, "format"), "json");
  const std::string document_text = read_file(work() / "graph.json");
  ASSERT_FALSE(document_text.empty());
  // The JSON document ends without a newline, unlike the event export, where the last line is
  // ended too.
  EXPECT_NE(document_text.back(), '\n');
  auto document = nuv_core::json::parse(document_text);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->find("schema_version")->as_uint(), 1U);
  const std::uint64_t nodes = count_at(json, "nodes");
  EXPECT_EQ(document->find("nodes")->as_array()->size(), nodes);
  EXPECT_EQ(document->find("node_edges")->as_array()->size(), count_at(json, "node_edges"));
  EXPECT_EQ(document->find("column_edges")->as_array()->size(), count_at(json, "column_edges"));
  EXPECT_GT(count_at(json, "column_edges"), 0U);

  // The loop variable is a std::string, not a pointer to characters, so that `+` can join it into
  // the arguments. The format also serves as the file's extension, which keeps dot and dot-columns
  // in separate files.
  for (const std::string format : {"dot", "dot-columns", "mermaid", "graphml"}) {
    SCOPED_TRACE(format);
    const Value report = result_of("graph", "--format " + format + " --output-file out." + format);
    EXPECT_EQ(text_at(report, "format"), format);
    // The report counts lineage nodes, not everything a format draws: GraphML has nodes for
    // columns as well, which k_graphml_nodes leaves out before it counts.
    EXPECT_EQ(count_at(report, "nodes"), nodes);
  }
  EXPECT_NE(read_file(work() / "out.dot"), read_file(work() / "out.dot-columns"));

  // Graphviz is required in this test, and its absence is a failure. The other three consumers are
  // passed over when they are not installed.
  if (has("dot")) {
    for (const std::string file : {"out.dot", "out.dot-columns"}) {
      const Outcome drawn = run("dot -Tsvg " + file + " -o " + file + ".svg", "", false);
      EXPECT_EQ(drawn.status, 0) << file << drawn.err;
      // dot can print a warning and still exit with 0, so its stderr has to be empty as well.
      EXPECT_EQ(drawn.err, "") << file;
    }
  } else {
    ADD_FAILURE() << "Graphviz's dot is not installed (scripts/install-deps)";
  }
  if (has("xmllint")) {
    const Outcome linted = run("xmllint --noout out.graphml", "", false);
    EXPECT_EQ(linted.status, 0) << linted.err;
  }
  if (run("/usr/bin/python3 -c \"import networkx\"", "", false).status == 0) {
    write_file(dir_ / "graphml_nodes.py", k_graphml_nodes);
    const Outcome read = run("/usr/bin/python3 ../graphml_nodes.py out.graphml", "", false);
    EXPECT_EQ(read.status, 0) << read.err;
    // networkx must find as many nodes that are not columns as nuv reported; print adds the
    // newline.
    EXPECT_EQ(read.out, std::to_string(nodes) + "\n");
  }
  const fs::path checker = source_ / "testing/mermaid-check";
  if (fs::exists(checker / "node_modules/mermaid/package.json") && has("node")) {
    const Outcome parsed =
        run("node \"" + (checker / "check.mjs").string() + "\" --expect flowchart-v2 out.mermaid", "", false);
    EXPECT_EQ(parsed.status, 0) << parsed.err;
  } else {
    // Prints the notice instead of using GTEST_SKIP, which would mark the whole test as skipped
    // although the other formats have been checked.
    std::cout << "[  SKIPPED ] the mermaid checker is not installed (npm ci in testing/mermaid-check)\n";
  }
}

TEST_F(LineageOutputsE2e, FocusNarrowsTheDocumentAndABadFocusWritesNothing) {
  // Without a focus this is the whole project, the size that the focused graph has to stay below.
  const Value whole = result_of("graph", "--output-file whole.json --upstream 0");
  const Value focused = result_of("graph", "--output-file focused.json --focus stg_orders --upstream 0");
  EXPECT_LT(count_at(focused, "nodes"), count_at(whole, "nodes"));
  // `--upstream 0` cuts one direction only: more than one node means that the readers of
  // stg_orders are still there.
  EXPECT_GT(count_at(focused, "nodes"), 1U);
  auto document = nuv_core::json::parse(read_file(work() / "focused.json"));
  ASSERT_TRUE(document.has_value());
  std::set<std::string> ids;
  for (const Value& node : *document->find("nodes")->as_array()) ids.insert(text_at(node, "id"));
  EXPECT_TRUE(ids.contains("model.shop.stg_orders"));
  for (const Value& edge : *document->find("node_edges")->as_array()) {
    // Edges run from the node that is read to its reader, so an edge that ends at the focus would
    // come from upstream.
    EXPECT_NE(text_at(edge, "to"), "model.shop.stg_orders") << "nothing upstream of the focus";
  }
  // With both directions at 0 the focus stands alone, and no edge is left because an edge needs a
  // second node.
  const Value both = result_of("graph", "--output-file both.json --focus stg_orders --upstream 0 --downstream 0");
  EXPECT_EQ(count_at(both, "nodes"), 1U);
  EXPECT_EQ(count_at(both, "node_edges"), 0U);

  // The model exists, but `nope` after the dot matches nothing in it. That is refused as a bad
  // argument with status 2, before the output file is created.
  const Outcome refused = nuv("lineage graph --dialect generic --output-file nope.json --focus stg_orders.nope", 2);
  EXPECT_NE(refused.err.find("error[NUV-E0203]: "), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(work() / "nope.json"));
}

TEST_F(LineageOutputsE2e, HostileNamesStayReadableInEveryFormat) {
  write_file(dir_ / "hostile.py", k_hostile_manifest);
  // The script reads target/ relative to the project and writes its changed copy to `hostile`, so
  // the original files stay as they are. The graph and view commands below read the copy through
  // --target-dir.
  ASSERT_EQ(run("/usr/bin/python3 ../hostile.py hostile", "", false).status, 0);
  const std::string source = "--target-dir hostile --output-file ";
  for (const std::string format : {"json", "dot", "dot-columns", "mermaid", "graphml"}) {
    result_of("graph", "--format " + format + " " + source + "h." + format);
  }
  auto document = nuv_core::json::parse(read_file(work() / "h.json"));
  ASSERT_TRUE(document.has_value());
  bool found = false;
  for (const Value& node : *document->find("nodes")->as_array()) {
    // `\a` is the same byte as the script's `\x07`. It is spelled this way because a hexadecimal
    // escape in C++ takes all the hex digits that follow, and the `e` of "ers" is one. JSON can
    // carry the byte in escaped form, so id and name must come back unchanged.
    if (text_at(node, "id") == "model.shop.stg_\"<o&rd>\aers") found = text_at(node, "name") == "stg_\"<o&rd>\aers";
  }
  EXPECT_TRUE(found);
  // Labels are markup in DOT and GraphML: entities for the markup characters, U+FFFD for the
  // control character XML forbids.
  for (const std::string format : {"dot", "dot-columns", "graphml"}) {
    EXPECT_NE(read_file(work() / ("h." + format)).find("stg_&quot;&lt;o&amp;rd&gt;\uFFFDers"), std::string::npos)
        << format;
  }
  if (has("dot")) {
    for (const std::string file : {"h.dot", "h.dot-columns"}) {
      // The drawing itself is thrown away; what counts is that dot can parse the labels.
      const Outcome drawn = run("dot -Tsvg " + file + " -o /dev/null", "", false);
      EXPECT_EQ(drawn.status, 0) << file << drawn.err;
    }
  }
  if (has("xmllint")) {
    EXPECT_EQ(run("xmllint --noout h.graphml", "", false).status, 0);
  }
  const fs::path checker = source_ / "testing/mermaid-check";
  if (fs::exists(checker / "node_modules/mermaid/package.json") && has("node")) {
    const Outcome parsed = run("node \"" + (checker / "check.mjs").string() + "\" h.mermaid", "", false);
    EXPECT_EQ(parsed.status, 0) << parsed.err << read_file(work() / "h.mermaid");
  }
  result_of("view", "--target-dir hostile --output-file h.html");
  const std::string html = read_file(work() / "h.html");
  EXPECT_NE(html.find(R"(stg_\"\u003co&rd>\u0007ers)"), std::string::npos);
  EXPECT_EQ(html.find("<o&rd"), std::string::npos) << "a raw '<' of a name inside the page";
}

// Names reach no writer raw: control characters are U+FFFD in every format (ids too, kept apart
// when only those characters told them apart), and no name configures the Mermaid diagram.
TEST_F(LineageOutputsE2e, ControlCharactersAndDirectivesInNames) {
  write_file(dir_ / "directive.py", k_directive_manifest);
  // The changed manifest and catalog go to `d`. Both get the same new ids, so the columns in the
  // catalog still belong to their models.
  ASSERT_EQ(run("/usr/bin/python3 ../directive.py d", "", false).status, 0);
  for (const std::string format : {"dot", "dot-columns", "mermaid", "graphml"}) {
    SCOPED_TRACE(format);
    result_of("graph", "--format " + format + " --target-dir d --output-file d." + format);
    const std::string text = read_file(work() / ("d." + format));
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    // The checks that follow are for the spelling of nodes in DOT and Mermaid, which GraphML does
    // not share.
    if (format == "graphml") continue;
    // The two ids stay two nodes.
    const std::string open = format == "mermaid" ? "[\"stg\xEF\xBF\xBDx" : "  \"model.shop.stg\xEF\xBF\xBDx";
    // The bytes EF BF BD are U+FFFD in UTF-8. The ids `model.shop.stg\x1bx` and
    // `model.shop.stg\x07x` both turn into `model.shop.stg`, U+FFFD and `x`. In DOT the plain id
    // is looked for, in Mermaid the label of a node.
    EXPECT_NE(text.find(open + (format == "mermaid" ? "\"]" : "\" [label=")), std::string::npos) << text;
    if (format != "mermaid") {
      // Once their control characters are replaced the two ids are equal, and DOT would merge
      // equal ids into one node. The second one therefore ends in `~2`.
      EXPECT_NE(text.find(open + "~2\" [label="), std::string::npos) << text;
    }
  }
  if (has("dot")) {
    for (const std::string file : {"d.dot", "d.dot-columns"}) {
      const Outcome drawn = run("dot -Tsvg " + file + " -o " + file + ".svg", "", false);
      EXPECT_EQ(drawn.status, 0) << file << drawn.err;
      // dot copies names into the SVG it draws, and a control character there would make the
      // drawing invalid XML even though dot itself succeeded.
      if (has("xmllint")) {
        EXPECT_EQ(run("xmllint --noout " + file + ".svg", "", false).status, 0) << file;
      }
    }
  }
  const std::string mermaid = read_file(work() / "d.mermaid");
  // In Mermaid `%%` starts a comment, and `%%{init: ...}%%` sets the theme and styles of the
  // diagram. No name may bring that pair of characters into the file.
  EXPECT_EQ(mermaid.find("%%"), std::string::npos) << mermaid;
  const fs::path checker = source_ / "testing/mermaid-check";
  if (!fs::exists(checker / "node_modules/mermaid/package.json") || !has("node")) {
    GTEST_SKIP() << "the mermaid checker is not installed (npm ci in testing/mermaid-check)";
  }
  const Outcome parsed =
      run("node \"" + (checker / "check.mjs").string() + "\" --expect flowchart-v2 --no-config d.mermaid", "", false);
  EXPECT_EQ(parsed.status, 0) << parsed.err << mermaid;
}

// The texts the lineage and ERD commands share: one "cannot write" text, refusals that name the
// value, file names of any bytes where no JSON has to carry them, and "unknown" for a type the
// warehouse leaves empty.
TEST_F(LineageOutputsE2e, TextsTheCommandsShare) {
  // Each script is a complete shell command, so a case can check files around the nuv call;
  // `status` is that of the whole script.
  struct Case {
    std::string script;
    int status;
    std::string err;  // exact, or the start of it when it ends in "..."
  };
  // The shell's printf turns `\377` into the byte FF, which never occurs in valid UTF-8. The file
  // name is thus legal on Linux but can't be put into a JSON string.
  const std::string odd = "f=$(printf \"o\\377d\") && ";
  // `test -s` wants a file that is not empty. The two --json cases save nuv's status in `s`, exit
  // with 9 if the file was created, and otherwise pass the status on. The path is thus refused
  // before anything is written. The upper bound in the messages is 2^64 - 1, the largest 64-bit
  // unsigned number.
  const Case cases[] = {
      {"$NUV erd generate --output-file nowhere/erd.mmd", 1,
       "error[NUV-E0001]: cannot write `nowhere/erd.mmd`: No such file or directory\n"},
      {"$NUV lineage graph --dialect generic --output-file nowhere/g.json", 1,
       "error[NUV-E0201]: cannot write `nowhere/g.json`: No such file or directory\n"},
      {"$NUV lineage graph --dialect generic --output-file g.json --focus stg_orders --upstream -1", 2,
       "error: invalid value '-1' for '--upstream <N>': expected a whole number from 0 to 18446744073709551615\n..."},
      {"$NUV lineage view --dialect generic --focus stg_orders --downstream -3", 2,
       "error: invalid value '-3' for '--downstream <N>': expected a whole number..."},
      {"$NUV erd generate --select stg_orders --depth -1", 2,
       "error: invalid value '-1' for '--depth <N>': expected a whole number from 0 to 18446744073709551615\n..."},
      {odd + "$NUV lineage graph --dialect generic --output-file \"$f.json\" && test -s \"$f.json\"", 0, ""},
      {odd + "$NUV lineage export --dialect generic --namespace n --output-file \"$f.jsonl\" && test -s \"$f.jsonl\"", 0,
       ""},
      {odd + "$NUV erd generate --output-file \"$f.mmd\" && test -s \"$f.mmd\"", 0, ""},
      {odd + "$NUV --json lineage graph --dialect generic --output-file \"$f.2.json\"; s=$?; test -e \"$f.2.json\" && exit 9; exit $s",
       1, "error[NUV-E0001]: failed to write output: path contains invalid UTF-8 characters\n"},
      {odd + "$NUV --json erd generate --output-file \"$f.2.mmd\"; s=$?; test -e \"$f.2.mmd\" && exit 9; exit $s", 1,
       "error[NUV-E0001]: failed to write output: path contains invalid UTF-8 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome outcome = run(c.script);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    // The three dots are a mark of this table and not part of the message. They are cut off, and
    // the rest must be the start of stderr, so a usage hint after it is not compared.
    if (c.err.ends_with("...")) {
      EXPECT_TRUE(outcome.err.starts_with(c.err.substr(0, c.err.size() - 3))) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, c.err);
    }
  }

  // A column whose type the warehouse leaves empty.
  write_file(dir_ / "empty_types.py",
             "import json\n"
             "catalog = json.load(open('target/catalog.json'))\n"
             "for column in catalog['nodes']['model.shop.stg_orders']['columns'].values():\n"
             "    column['type'] = ''\n"
             "json.dump(catalog, open('target/catalog.json', 'w'))\n");
  // Changes the catalog in place. `dbt docs generate` must not run after this, as it would write
  // the types again.
  ASSERT_EQ(run("/usr/bin/python3 ../empty_types.py", "", false).status, 0);
  // Without --output-file the diagram goes to stdout, where the checks below read it.
  const Outcome erd = run("$NUV erd generate --all");
  ASSERT_EQ(erd.status, 0) << erd.err;
  // The type comes before the column name, so a column with an empty type must show the word
  // "unknown" in that place, not a bare underscore.
  EXPECT_NE(erd.out.find("        unknown order_id"), std::string::npos) << erd.out;
  EXPECT_EQ(erd.out.find("        _ "), std::string::npos) << erd.out;
}

TEST_F(LineageOutputsE2e, ViewWritesAnOfflinePageABrowserDraws) {
  // No output file is named, so the page goes to lineage.html in the directory the command runs
  // in.
  const std::string text = plain("view", "");
  EXPECT_TRUE(fs::exists(work() / "lineage.html"));
  EXPECT_NE(text.find("format: html\n"), std::string::npos) << text;
  EXPECT_NE(text.find("info: open lineage.html in a browser; it works offline\n"), std::string::npos) << text;
  // Writes the page a second time, over the first one. Without --open the report must say that
  // nothing was opened.
  const Value report = result_of("view", "");
  EXPECT_EQ(text_at(report, "format"), "html");
  EXPECT_EQ(text_at(report, "output_file"), "lineage.html");
  EXPECT_EQ(report.find("opened")->as_bool(), false);

  const fs::path checker = source_ / "testing/page-check";
  if (!fs::exists("/usr/bin/chromium") || !has("node") ||
      !fs::exists(checker / "node_modules/playwright-core/package.json")) {
    GTEST_SKIP() << "Chromium or the page checker is not installed (scripts/install-deps)";
  }
  // The checker loads the page in a headless browser, clicks a model, and prints what it saw as
  // JSON. That output is compared below with nuv's own graph.
  const Outcome checked = run("node \"" + (checker / "check.mjs").string() +
                                  "\" --chromium /usr/bin/chromium --page lineage.html --screenshot ../shot.png "
                                  "--click-first-model",
                              "", false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  auto seen = nuv_core::json::parse(checked.out);
  ASSERT_TRUE(seen.has_value()) << checked.out;
  EXPECT_EQ(text_at(*seen, "ready"), "true") << checked.out;
  EXPECT_EQ(seen->find("network")->as_array()->size(), 0U) << checked.out;
  EXPECT_EQ(seen->find("errors")->as_array()->size(), 0U) << checked.out;
  const auto& requests = *seen->find("requests")->as_array();
  ASSERT_EQ(requests.size(), 1U) << checked.out;
  EXPECT_EQ(requests[0].as_string()->view().substr(0, 7), "file://");

  const Value graph = result_of("graph", "--output-file g.json");
  auto written = nuv_core::json::parse(read_file(work() / "g.json"));
  ASSERT_TRUE(written.has_value());
  // Counts the nodes of the JSON graph by kind. The page must show the same number for each kind,
  // so a node drawn under the wrong kind is noticed even when the total is right.
  std::map<std::string, std::uint64_t> kinds;
  for (const Value& node : *written->find("nodes")->as_array()) ++kinds[text_at(node, "kind")];
  for (const auto& [kind, count] : kinds) {
    EXPECT_EQ(count_at(*seen->find("nodes"), kind), count) << kind;
  }
  EXPECT_EQ(count_at(*seen, "edges"), count_at(graph, "node_edges")) << checked.out;
  // The details are there because the checker was told to click a model; "(absent)" would mean the
  // click showed nothing.
  EXPECT_NE(text_at(*seen, "details"), "(absent)");
  EXPECT_GT(count_at(*seen, "colours"), 8U) << "a blank screenshot";
}

TEST_F(LineageOutputsE2e, OpenHandsTheAbsolutePathToTheBrowser) {
  // The script finds its own directory through `$0` and writes opened.txt beside itself, which is
  // in dir_ and not in the project.
  write_file(dir_ / "browser", k_recording_browser);
  // A file just written has no execute permission, and without it the script could not be started
  // as a browser.
  fs::permissions(dir_ / "browser", fs::perms::owner_all);
  // The single quotes keep the path together in the shell if the temporary directory has a space
  // in its name.
  const Value report = result_of("view", "--open --output-file page.html", "BROWSER='" + (dir_ / "browser").string() + "'");
  EXPECT_EQ(report.find("opened")->as_bool(), true);
  // The first line is the number of arguments, so exactly one must be passed, followed by the path
  // itself. canonical() resolves symbolic links in the temporary directory's path. The file is
  // read as soon as nuv returns, so the script must have finished by then.
  EXPECT_EQ(read_file(dir_ / "opened.txt"), "1\n" + (fs::canonical(work()) / "page.html").string() + "\n");
  const std::string text = plain("view", "--open --output-file page.html", "BROWSER='" + (dir_ / "browser").string() + "'");
  // The hint to open the page by hand is left out once a browser has been started.
  EXPECT_EQ(text.find("info: open"), std::string::npos) << text;
  // What the browser prints is not nuv's to show.
  const Outcome shown =
      nuv("lineage view --dialect generic --open --output-file page.html", 0, "BROWSER='" + (dir_ / "browser").string() + "'");
  EXPECT_EQ(shown.err.find("browser"), std::string::npos) << shown.err;
  EXPECT_EQ(shown.out.find("browser says"), std::string::npos) << shown.out;

  // A browser that can't be started is no error: result_of still expects status 0, and the report
  // says that nothing was opened.
  const Value missing = result_of("view", "--open --output-file page.html", "BROWSER=nuv-no-such-browser");
  EXPECT_EQ(missing.find("opened")->as_bool(), false);
}

TEST_F(LineageOutputsE2e, SiteWritesIndexAndGraphIntoNewDirectories) {
  // Neither `out` nor `out/site` exists yet, so the command has to create both levels.
  const Value report = result_of("view", "--site out/site");
  EXPECT_EQ(text_at(report, "format"), "site");
  EXPECT_EQ(text_at(report, "output_file"), "out/site/index.html");
  EXPECT_TRUE(fs::exists(work() / "out/site/index.html"));
  auto graph = nuv_core::json::parse(read_file(work() / "out/site/graph.json"));
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->find("nodes")->as_array()->size(), count_at(report, "nodes"));
  // Writes the site again into the directory that now exists, which must succeed as well.
  const std::string text = plain("view", "--site out/site");
  EXPECT_NE(text.find("info: serve the directory with any static web server; browsers won't load graph.json from a "
                      "file:// page\n"),
            std::string::npos)
      << text;
  const Outcome refused = nuv("lineage view --dialect generic --site d --open", 2);
  EXPECT_FALSE(fs::exists(work() / "d"));
  EXPECT_NE(refused.err.find("--open"), std::string::npos) << refused.err;
  // The site's graph is the document itself, with nothing escaped; the page fetches it.
  nuv("lineage graph --dialect generic --output-file g.json", 0);
  auto pretty = nuv_core::json::parse(read_file(work() / "g.json"));
  ASSERT_TRUE(pretty.has_value());
  // The graph command writes the same document with a different layout. Parsed and written
  // compactly, it must equal the site's file byte for byte.
  EXPECT_EQ(read_file(work() / "out/site/graph.json"), nuv_core::json::to_compact(*pretty));
  const std::string index = read_file(work() / "out/site/index.html");
  // The meta tag names the file to fetch, and the script element that would hold the graph in a
  // single page stays empty.
  EXPECT_NE(index.find("<meta name=\"nuv-source\" content=\"graph.json\">"), std::string::npos);
  EXPECT_NE(index.find("<script type=\"application/json\" id=\"nuv-graph\"></script>"), std::string::npos);

  // From file:// the browser refuses the fetch, and the page says so.
  const fs::path checker = source_ / "testing/page-check";
  if (!fs::exists("/usr/bin/chromium") || !has("node") ||
      !fs::exists(checker / "node_modules/playwright-core/package.json")) {
    GTEST_SKIP() << "Chromium or the page checker is not installed (scripts/install-deps)";
  }
  const Outcome checked = run("node \"" + (checker / "check.mjs").string() +
                                  "\" --chromium /usr/bin/chromium --page out/site/index.html",
                              "", false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  auto seen = nuv_core::json::parse(checked.out);
  ASSERT_TRUE(seen.has_value()) << checked.out;
  // rfind with position 0 tests for a prefix: it returns 0 when the text starts with the message,
  // and npos otherwise. The reason that the browser adds after the colon is not compared.
  EXPECT_EQ(text_at(*seen, "panel").rfind("Could not load the lineage graph: ", 0), 0U) << checked.out;
  EXPECT_EQ(seen->find("network")->as_array()->size(), 0U) << checked.out;
}

TEST_F(LineageOutputsE2e, CompareWithAUnityCatalogExport) {
  // No uc.txt exists, yet the complaint is about its extension, so the name is judged before the
  // file is read.
  const Outcome unknown = nuv("lineage compare --dialect generic --observed uc.txt", 1);
  EXPECT_NE(unknown.err.find("error[NUV-E0201]: `uc.txt`: can't tell the format; name it .csv, .json or .ndjson"),
            std::string::npos)
      << unknown.err;

  // The identity edges of stg_orders as Unity Catalog recorded them, a row input, and a plain read
  // without a target.
  const std::string rows =
      "main.raw_orders,id,main.stg_orders,order_id,2024-06-01T10:00:00Z\n"
      "main.raw_orders,customer_id,main.stg_orders,customer_id,2024-06-01T10:00:00Z\n"
      "main.raw_orders,ordered_at,main.stg_orders,ordered_at,2024-06-01T10:00:00Z\n"
      "main.raw_orders,status,main.stg_orders,status,2024-06-01T11:00:00Z\n"
      "main.raw_orders,updated_at,main.stg_orders,updated_at,2024-06-01T11:00:00Z\n"
      "main.raw_orders,status,main.stg_orders,,2024-06-01T11:00:00Z\n"
      "main.raw_orders,id,,,2024-06-01T11:00:00Z\n";
  write_file(work() / "uc.csv",
             "source_table_full_name,source_column_name,target_table_full_name,target_column_name,event_time\n" + rows);
  const Outcome compared = run("$NUV --json lineage compare --dialect generic --observed uc.csv");
  ASSERT_EQ(compared.status, 0) << compared.out << compared.err;
  auto parsed = nuv_core::json::parse(compared.out);
  ASSERT_TRUE(parsed.has_value());
  const Value& result = *parsed->find("result");
  // All seven rows count as records, including the skipped one; the header line does not.
  EXPECT_EQ(count_at(result, "records"), lines_of(rows).size());
  // The skipped row is the last one, which names no target. The row before it has a target table
  // but no target column, and is not counted as skipped.
  EXPECT_EQ(count_at(result, "skipped"), 1U);
  for (const Value& model : *result.find("comparison")->find("models")->as_array()) {
    // The five column edges match those that nuv finds for stg_orders, and the row input does not
    // disturb the agreement. The other models have no rows in the file and must be reported as not
    // observed, not as differing.
    EXPECT_EQ(text_at(model, "agreement"), text_at(model, "node") == "model.shop.stg_orders" ? "agrees" : "not_observed")
        << text_at(model, "node");
  }
}

}  // namespace
