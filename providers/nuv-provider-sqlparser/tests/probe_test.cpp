// End to end: the nuv-lineage-probe program as the acceptance checks drive it.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// The status stays -1 when the shell can't be started or doesn't exit normally, so it never equals
// the 0, 1 or 2 that the tests expect. The output is kept byte for byte, trailing newline
// included.
struct ProbeRun {
  int status = -1;
  std::string out;
};

// Without NUV_BINARY_DIR the path is relative to the working directory. The fixture and run_probe
// both call this, so the program checked for is the program run.
std::string probe_path() {
  const char* build = std::getenv("NUV_BINARY_DIR");
  return std::string(build != nullptr ? build : ".") + "/tools/nuv-lineage-probe";
}

// Makes one shell word out of any text. A single quote can't stand inside single quotes, so it
// closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. Empty text
// becomes '', which is still an argument.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs the probe with the arguments, the input on standard input; standard error is dropped.
ProbeRun run_probe(const std::string& arguments, const std::string& input = "") {
  // The process id keeps test processes that run side by side apart. Within one process the name
  // is reused, so runs must follow one another.
  const auto input_path = std::filesystem::temp_directory_path() / ("nuv-probe-input-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it.
  std::ofstream(input_path, std::ios::binary) << input;
  // The arguments go in unquoted so that the shell splits them into words; a caller must quote
  // paths and odd names itself.
  const std::string command = quote(probe_path()) + " " + arguments + " < " + quote(input_path.string()) + " 2>/dev/null";
  ProbeRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  // The output is read to its end before pclose waits for the command. Appending by count keeps
  // partial blocks and zero bytes intact.
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.out.append(buffer.data(), read);
  const int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code, so the code has to be unpacked before it can
  // be compared with 1 or 2.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::filesystem::remove(input_path);
  return run;
}

class Probe : public testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so a build without the probe reports
  // skipped tests rather than failed ones.
  void SetUp() override {
    if (!std::filesystem::exists(probe_path())) GTEST_SKIP() << "no probe at " << probe_path();
  }
};

// Compares the whole standard output, so a changed key order, space or final newline fails the
// row.
TEST_F(Probe, AnswersEachSubCommand) {
  struct Case {
    std::string arguments;
    std::string input;
    int status;
    std::string out;
  };
  // SQL that can't be parsed or analyzed is still an answer with status 0, and the fault is in the
  // JSON. For "select 'open" the column is 8 because the quote follows the seven characters of
  // "select ". Snowflake folds unquoted names to upper case, while the quoted Postgres name keeps
  // its case.
  const Case cases[] = {
      {"relation --dialect snowflake Analytics.Orders", "", 0, "[\"ANALYTICS\",\"ORDERS\"]\n"},
      {"relation --dialect postgres '\"Mixed\".t'", "", 0, "[\"Mixed\",\"t\"]\n"},
      {"column --dialect snowflake Order_Id", "", 0, "ORDER_ID\n"},
      {"version --dialect sparksql", "", 0, "nuvsql-0.0.1/spark/2\n"},
      {"digest abc", "", 0, "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391\n"},
      {"digest", "", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"},
      {"parse --dialect postgres", "select a from t; insert into u select 1", 0,
       "{\"statements\":[{\"query\":true,\"sql\":\"SELECT a FROM t\"},{\"query\":false,\"sql\":\"INSERT into u select 1\"}]}\n"},
      {"parse --dialect postgres", "select 'open", 0,
       "{\"error\":\"sql parser error: Unterminated string literal at Line: 1, Column: 8\"}\n"},
      {"analyze --dialect postgres", "", 0,
       "{\"outputs\":[],\"row_inputs\":[],\"relations_read\":[],\"wildcard_relations\":[],\"row_digest\":\"\","
       "\"confidence\":\"unknown\",\"opaque\":true,\"diagnostics\":[\"expected exactly one SQL statement\"]}\n"},
  };
  for (const Case& c : cases) {
    const ProbeRun run = run_probe(c.arguments, c.input);
    EXPECT_EQ(run.status, c.status) << c.arguments;
    EXPECT_EQ(run.out, c.out) << c.arguments;
  }
}

// Status 1 means the command line was understood but the name was refused; status 2 means the
// command line itself was wrong. The quoted empty name reaches the probe as an argument and gives
// 1, while leaving the name out, as in a row below, gives 2.
TEST_F(Probe, RefusedNamesExitOneAndUsageErrorsTwo) {
  EXPECT_EQ(run_probe("relation --dialect postgres ''").status, 1);
  EXPECT_EQ(run_probe("relation --dialect postgres '1x'").status, 1);
  // A repeat count of zero, a batch file that can't be opened and a table without its column list
  // count as usage errors too, just like an unknown sub-command or option.
  const std::string usage[] = {"",
                               "frobnicate",
                               "relation Analytics.Orders",
                               "relation --dialect mysql t",
                               "relation --dialect postgres",
                               "parse --dialect postgres --repeat 0",
                               "parse --dialect postgres --batch /nonexistent/file.json",
                               "analyze --dialect postgres --table nocolumns",
                               "analyze --dialect postgres --bogus"};
  for (const std::string& arguments : usage) EXPECT_EQ(run_probe(arguments).status, 2) << arguments;
}

TEST_F(Probe, BatchesAndTimesParsing) {
  const auto batch = std::filesystem::temp_directory_path() / ("nuv-probe-batch-" + std::to_string(::getpid()) + ".json");
  // Entries may be objects or bare SQL strings. The third is an incomplete statement, placed last
  // to show that a bad entry gets its own error line and leaves the exit status at 0.
  std::ofstream(batch) << R"([{"name":"m1","sql":"select 1"},{"name":"m2","sql":"select * from a.b"},"select"])";
  const ProbeRun parsed = run_probe("parse --dialect duckdb --time --repeat 3 --batch " + quote(batch.string()));
  EXPECT_EQ(parsed.status, 0);
  EXPECT_TRUE(parsed.out.starts_with("{\"statements\":[{\"query\":true,\"sql\":\"SELECT 1\"}]}\n"
                                     "{\"statements\":[{\"query\":true,\"sql\":\"SELECT * FROM a.b\"}]}\n"
                                     "{\"error\":"))
      << parsed.out;
  // The time differs from run to run, so only its key is sought. The newline in front shows that
  // it starts a line of its own.
  EXPECT_NE(parsed.out.find("\n{\"elapsed_ms\":"), std::string::npos) << parsed.out;

  // Opening the file again truncates it, so the analyze run sees this single entry and none of the
  // three before.
  std::ofstream(batch) << R"([{"name":"m1","sql":"select x from a.b"}])";
  // The --table option names a relation and its columns, here a.b with x and y. Each analyze
  // result carries the name of its batch entry, which the parse results above don't.
  const ProbeRun analyzed = run_probe("analyze --dialect postgres --table a.b=x,y --batch " + quote(batch.string()));
  EXPECT_EQ(analyzed.status, 0);
  EXPECT_TRUE(analyzed.out.starts_with("{\"name\":\"m1\",\"lineage\":{\"outputs\":")) << analyzed.out;
  EXPECT_NE(analyzed.out.find("\"relations_read\":[[\"a\",\"b\"]]"), std::string::npos) << analyzed.out;
  std::filesystem::remove(batch);
}

// A source, a model over it and a model over that (with one parent that is no node).
constexpr std::string_view k_nodes = R"([
 {"name":"source.p.raw","relation":"main.raw","parents":[],"sql":null,"columns":["id","amount"],"kind":"source"},
 {"name":"model.p.stg","relation":"main.stg","parents":["source.p.raw"],"sql":"select id, amount * 2 as doubled from main.raw","kind":"model"},
 {"name":"model.p.fct","relation":"main.fct","parents":["model.p.stg","model.p.gone"],"sql":"select id, doubled as total from main.stg where id > 0","kind":"model"}
])";

// The label separates the files of one test and the process id separates test processes. Writing
// the same label again overwrites the file, and the caller removes it.
std::filesystem::path write_nodes(const std::string& label, std::string_view text) {
  const auto path = std::filesystem::temp_directory_path() / ("nuv-probe-" + label + "-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Changes the first occurrence only, in its own copy of the text. The searched text must occur,
// because replace throws when find returns npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// With --repeat 2 the first pass analyzes both models and the second takes both from the cache.
// The source has no SQL and counts in neither number. The three waves are source, stg and fct,
// since each has to wait for its parent.
TEST_F(Probe, BuildsNodesTwiceOnOneCache) {
  const auto nodes = write_nodes("nodes", k_nodes);
  const ProbeRun brief = run_probe("build --dialect generic --repeat 2 --brief " + quote(nodes.string()));
  EXPECT_EQ(brief.status, 0);
  // The fragment stops at the elapsed time, whose value can't be predicted. The missing parent is
  // reported by name and doesn't fail the build.
  EXPECT_NE(brief.out.find(R"({"analyzed":2,"cached":0,"opaque":0,"waves":3,"unmatched_parents":["model.p.gone"],"elapsed_ms":)"),
            std::string::npos)
      << brief.out;
  EXPECT_NE(brief.out.find(R"({"analyzed":0,"cached":2,"opaque":0,"waves":3,"unmatched_parents":["model.p.gone"],"elapsed_ms":)"),
            std::string::npos)
      << brief.out;
  // The nodes come out in name order, so model.p.fct is first although the input lists it last.
  // Its cache key is matched only up to the opening quote, which tells a string from the null of a
  // source.
  EXPECT_NE(brief.out.find(R"("nodes":[{"name":"model.p.fct","kind":"model","relation":["main","fct"],"columns":["id","total"],)"
                           R"("parent_relations":[["main","stg"]],"opaque":false,"cache_key":")"),
            std::string::npos)
      << brief.out;
  EXPECT_NE(brief.out.find(R"({"name":"source.p.raw","kind":"source","relation":["main","raw"],"columns":["id","amount"],)"
                           R"("parent_relations":[],"opaque":false,"cache_key":null}]})"),
            std::string::npos)
      << brief.out;
  EXPECT_EQ(brief.out.find("\"lineage\""), std::string::npos);

  // Without --brief each node also carries its lineage, which is null for the source.
  const ProbeRun full = run_probe("build --dialect generic " + quote(nodes.string()));
  EXPECT_EQ(full.status, 0);
  EXPECT_NE(full.out.find(R"("lineage":{"outputs":[{"name":"id")"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find(R"("cache_key":null,"lineage":null})"), std::string::npos) << full.out;
  std::filesystem::remove(nodes);
}

TEST_F(Probe, WalksImpactMissingColumnsAndDiff) {
  const auto base = write_nodes("base", k_nodes);
  // The middle model renames a column it copies; the last one still reads the old name.
  const auto current = write_nodes("current", replaced(std::string(k_nodes), "select id, amount", "select id as key_id, amount"));

  // The change travels along the columns: amount feeds doubled through a multiplication, hence a
  // transformation, and doubled feeds total under a new name only, hence an identity. The filter
  // reads id, which didn't change, so rows_changed stays false.
  const ProbeRun impact = run_probe("impact --dialect generic " + quote(base.string()) + " --change main.raw.amount=modified");
  EXPECT_EQ(impact.status, 0);
  EXPECT_EQ(impact.out,
            R"({"nodes":{"model.p.fct":{"reasons":[{"reason":"column","upstream":{"relation":["main","stg"],"column":"doubled"},)"
            R"("change":"modified","output":"total","edge":{"type":"direct","subtype":"identity"}}],"changed_columns":["total"],"rows_changed":false},)"
            R"("model.p.stg":{"reasons":[{"reason":"column","upstream":{"relation":["main","raw"],"column":"amount"},"change":"modified",)"
            R"("output":"doubled","edge":{"type":"direct","subtype":"transformation"}}],"changed_columns":["doubled"],"rows_changed":false}},"pruned":[]})"
            "\n");

  // In the changed file main.stg offers key_id and doubled, while model.p.fct still selects id and
  // doubled. Only id is missing, and key_id is suggested because it copies the same source column.
  const ProbeRun missing = run_probe("missing --dialect generic " + quote(current.string()) + " model.p.fct");
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, R"([{"upstream":"model.p.stg","column":"id","renamed_to":["key_id"]}])" "\n");

  // The order of the files matters: the base comes first, so id counts as removed and key_id as
  // added. Swapping them would swap the two kinds.
  const ProbeRun diff = run_probe("diff --dialect generic " + quote(base.string()) + " " + quote(current.string()));
  EXPECT_EQ(diff.status, 0);
  EXPECT_NE(diff.out.find(R"({"node":"model.p.stg","changes":[{"change":"column","column":{"relation":["main","stg"],"column":"id"},"kind":"removed"},)"
                          R"({"change":"column","column":{"relation":["main","stg"],"column":"key_id"},"kind":"added"}]})"),
            std::string::npos)
      << diff.out;

  // Equal inputs print nothing at all, not even an empty line or an empty JSON object.
  const ProbeRun same = run_probe("diff --dialect generic " + quote(base.string()) + " " + quote(base.string()));
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "");
  std::filesystem::remove(base);
  std::filesystem::remove(current);
}

// The usual unpivot, a LATERAL VALUES list over a source's columns: a change of one of them
// reaches the model and its reader rather than pruning them.
TEST_F(Probe, ImpactReachesAnUnpivotThroughLateralValues) {
  // The raw string needs the json delimiter because the SQL ends in s(v) followed by a quote,
  // which would close a plain raw string early.
  const auto nodes = write_nodes("unpivot", R"json([
 {"name":"source.p.orders","relation":"raw.orders","parents":[],"sql":null,"columns":["id","amount","OrderTotal"],"kind":"source"},
 {"name":"model.p.unpivoted","relation":"main.unpivoted","parents":["source.p.orders"],
  "sql":"select o.id, s.v from raw.orders o cross join lateral (values (o.amount), (o.\"OrderTotal\")) as s(v)","kind":"model"},
 {"name":"model.p.totals","relation":"main.totals","parents":["model.p.unpivoted"],
  "sql":"select id, sum(v) as total from main.unpivoted group by id","kind":"model"}
])json");
  // A change without a kind is taken as modified, as the expected output shows. The amount column
  // is one of two rows feeding v, so v is an identity of it, and sum(v) then makes total an
  // aggregation.
  const ProbeRun impact = run_probe("impact --dialect postgres " + quote(nodes.string()) + " --change raw.orders.amount");
  EXPECT_EQ(impact.status, 0);
  EXPECT_EQ(impact.out,
            R"({"nodes":{"model.p.totals":{"reasons":[{"reason":"column","upstream":{"relation":["main","unpivoted"],"column":"v"},)"
            R"("change":"modified","output":"total","edge":{"type":"direct","subtype":"aggregation"}}],"changed_columns":["total"],)"
            R"("rows_changed":false},"model.p.unpivoted":{"reasons":[{"reason":"column","upstream":{"relation":["raw","orders"],)"
            R"("column":"amount"},"change":"modified","output":"v","edge":{"type":"direct","subtype":"identity"}}],)"
            R"("changed_columns":["v"],"rows_changed":false}},"pruned":[]})"
            "\n");
  std::filesystem::remove(nodes);
}

TEST_F(Probe, BuildErrorsExitOneAndBadNodesTwo) {
  // Each node names the other as its parent, so neither can be built first.
  const auto cycle = write_nodes("cycle", R"([{"name":"a","relation":"x.a","parents":["b"],"sql":"select 1 as c","kind":"model"},
    {"name":"b","relation":"x.b","parents":["a"],"sql":"select 1 as c","kind":"model"}])");
  // The JSON is well formed but "view" is not an accepted kind, so the status is 2, as for a usage
  // error, and not the 1 of a failed build.
  const auto bad_kind = write_nodes("bad-kind", R"([{"name":"a","relation":"x.a","kind":"view"}])");
  EXPECT_EQ(run_probe("build --dialect generic " + quote(cycle.string())).status, 1);
  EXPECT_EQ(run_probe("missing --dialect generic " + quote(cycle.string()) + " a").status, 1);
  EXPECT_EQ(run_probe("build --dialect generic " + quote(bad_kind.string())).status, 2);
  // The cyclic nodes are used on purpose: status 2 instead of 1 shows that a bad --change is
  // refused before the cycle is. One value has no dot between relation and column, the other an
  // unknown kind of change.
  EXPECT_EQ(run_probe("impact --dialect generic " + quote(cycle.string()) + " --change nodot").status, 2);
  EXPECT_EQ(run_probe("impact --dialect generic " + quote(cycle.string()) + " --change x.a.c=renamed").status, 2);
  EXPECT_EQ(run_probe("build --dialect generic /nonexistent/nodes.json").status, 2);
  std::filesystem::remove(cycle);
  std::filesystem::remove(bad_kind);
}

TEST_F(Probe, RendersDocumentsEventsAndObservations) {
  // The searched text ends in a comma, so it matches the middle model alone: the last one has no
  // comma after it and the first node is a source.
  const auto nodes = write_nodes("render", replaced(std::string(k_nodes), R"("kind":"model"},)", R"("kind":"model","display":"staging"},)"));
  const ProbeRun mermaid = run_probe("render --dialect generic --format mermaid " + quote(nodes.string()));
  EXPECT_EQ(mermaid.status, 0);
  // Numbers follow name order, arrows run from parent to child, and the display text replaces the
  // name in the label. The parent model.p.gone is no node and gets neither a box nor an arrow.
  EXPECT_EQ(mermaid.out, "flowchart LR\n  n0[\"model.p.fct\"]\n  n1[\"staging\"]\n  n2[(\"source.p.raw\")]\n  n1 --> n0\n  n2 --> n1\n");
  // A column focus upstream with no downstream hops: the feeders of `total` and of the filter.
  const ProbeRun focused =
      run_probe("render --dialect generic --format compact --focus model.p.fct.total --downstream 0 " + quote(nodes.string()));
  EXPECT_EQ(focused.status, 0);
  EXPECT_TRUE(focused.out.starts_with(R"({"schema_version":1,"nodes":[{"id":"model.p.fct","name":"model.p.fct",)")) << focused.out;
  // The source is two steps above the focus, so the upstream side is followed past the direct
  // parent when no --upstream is given.
  EXPECT_NE(focused.out.find(R"("id":"source.p.raw")"), std::string::npos) << focused.out;
  EXPECT_TRUE(run_probe("render --dialect generic --format dot-columns --time " + quote(nodes.string())).out.starts_with("digraph lineage {\n"));

  const ProbeRun events = run_probe("openlineage --dialect generic --namespace ns --job-namespace jobs --producer p "
                                    "--event-time t --run-events " + quote(nodes.string()));
  EXPECT_EQ(events.status, 0);
  EXPECT_TRUE(events.out.starts_with(R"({"eventTime":"t","producer":"p","job":{"namespace":"jobs","name":"model.p.fct"},)")) << events.out;
  // Each event takes one line, so counting newlines counts the events of the two models.
  EXPECT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 2);  // the source has no lineage

  // The first pair matches the id column that model.p.stg copies. The second ends in main.else,
  // which belongs to no node, and is counted under outside_project. No pair ends in main.fct, so
  // that model is not_observed.
  const auto observed = write_nodes("observed", R"({"column_edges":[["main.raw.id","main.stg.id"],["main.raw.id","main.else.id"]]})");
  const ProbeRun compared = run_probe("observed --dialect generic " + quote(nodes.string()) + " " + quote(observed.string()));
  EXPECT_EQ(compared.status, 0);
  EXPECT_TRUE(compared.out.starts_with(R"({"stitched":[],"trusted":false,"comparison":{"models":[{"node":"model.p.fct","agreement":"not_observed",)"))
      << compared.out;
  EXPECT_NE(compared.out.find(R"({"node":"model.p.stg","agreement":"covers","matched":1,)"), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find(R"("outside_project":1})"), std::string::npos) << compared.out;

  // Each row breaks one thing, such as a missing format, an unknown focus or a negative hop count.
  // The last passes the nodes file, a JSON array, where the object with the observed edges
  // belongs.
  const std::string usage[] = {
      "render --dialect generic " + quote(nodes.string()),
      "render --dialect generic --format svg " + quote(nodes.string()),
      "render --dialect generic --format json --focus model.p.none " + quote(nodes.string()),
      "render --dialect generic --format json --upstream -1 " + quote(nodes.string()),
      "render --dialect generic --format json --trust " + quote(nodes.string()),
      "render --dialect generic --format json --observed /nonexistent.json " + quote(nodes.string()),
      "openlineage --dialect generic --namespace ns " + quote(nodes.string()),
      "observed --dialect generic " + quote(nodes.string()),
      "observed --dialect generic " + quote(nodes.string()) + " " + quote(nodes.string()),
  };
  for (const std::string& arguments : usage) EXPECT_EQ(run_probe(arguments).status, 2) << arguments;
  std::filesystem::remove(nodes);
  std::filesystem::remove(observed);
}

}  // namespace
