// `nuv mcp` end to end on a copy of the example project built by the stand-in dbt: raw protocol
// lines, the tools' answers, a project without artifacts, a host that closed standard output,
// and the official client SDK (testing/mcp-check) talking to the real binary.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <nuv_testing/standin_shop.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using nuv_core::json::Value;
using nuv_testing::Outcome;

// Builds one tools/call request line. Both strings are spliced in without escaping, so `arguments`
// must already be JSON text and `tool` a name that needs no escapes. The id is what replies()
// later files the answer under.
std::string mcp_e2e_call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// Fixture that gives each test a freshly built shop project to serve. Commands run in the `work`
// directory below dir_, which is why the input file written to dir_ is read back as `../in.txt`,
// and why files meant for the tools are written under `work/`. Tests usually feed all request
// lines at once with serve() and look the answers up by id through replies().
class McpE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    // A skip in the base SetUp ends that function alone, so without this check the build below
    // would still run in a shop that was not set up.
    if (IsSkipped()) return;
    use_shop();
    // The build and docs steps write the artifacts the tools read. A fatal failure here also keeps
    // the test body from running against a half-made project.
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet").status, 0);
  }

  // Feeds the lines to `nuv mcp {args}` and gives its outcome.
  Outcome serve(const std::vector<std::string>& lines, const std::string& args = "--dialect generic") {
    // The server reads one message per line, so the last one needs its newline as well.
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    nuv_testing::write_file(dir_ / "in.txt", input);
    // Input comes from a file, so the server meets the end of input after the last line and exits;
    // that is what makes its status and complete output available to check.
    return run("$NUV mcp " + args + " < ../in.txt");
  }

  // The replies by id.
  std::map<std::int64_t, Value> replies(const Outcome& outcome) {
    // A reply without an integer id lands under -1, and a repeated id replaces the earlier reply.
    // Tests therefore compare the size of this map with the number of requests: a lost or doubled
    // id makes it too small.
    std::map<std::int64_t, Value> by_id;
    for (const std::string& line : nuv_testing::lines_of(outcome.out)) {
      auto reply = nuv_core::json::parse(line);
      EXPECT_TRUE(reply.has_value()) << line;
      // A line that doesn't parse has already failed the test; skipping it lets the other replies
      // still be examined.
      if (!reply) continue;
      const Value* id = reply->find("id");
      by_id[id != nullptr && id->as_int() ? *id->as_int() : -1] = std::move(*reply);
    }
    return by_id;
  }
};

std::string mcp_e2e_text(const Value& reply) {
  const Value* content = reply.find("result") != nullptr ? reply.find("result")->find("content") : nullptr;
  // Gives a visible placeholder, so a reply without content fails a text comparison instead of
  // dereferencing null.
  if (content == nullptr || content->as_array() == nullptr || content->as_array()->empty()) return "(no content)";
  return (*content->as_array())[0].find("text")->as_string()->str();
}

// True for a tool that ran and reported failure in its result. A protocol-level reply with `error`
// and no `result` gives false, so a false answer alone doesn't prove that the call succeeded.
bool mcp_e2e_is_error(const Value& reply) {
  const Value* result = reply.find("result");
  return result != nullptr && result->find("isError") != nullptr && result->find("isError")->as_bool() == true;
}

TEST_F(McpE2e, RawLines) {
  // Well-formed JSON, but 128 arrays deep; the reply at index 4 is expected to be a parse error
  // all the same.
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  // Valid pings stand between the broken lines to show that one bad line doesn't end the session.
  // The byte 0xff cannot occur in UTF-8, and the third line holds two JSON values where one is
  // expected.
  const Outcome outcome = serve({R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "\xff", R"({"a":1} {"b":2})",
                                 R"({"id":8,"method":"ping"})", nested, R"({"id":9,"method":"ping"})"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> lines = nuv_testing::lines_of(outcome.out);
  // One reply per line, in the order of the input, so the replies can be checked by position; the
  // broken lines are answered with a null id.
  ASSERT_EQ(lines.size(), 6u) << outcome.out;
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not UTF-8"}})");
  EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: )")) << lines[2];
  EXPECT_NE(lines[2].find(" at line 1 column "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_TRUE(lines[4].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << lines[4];
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":9,"result":{}})");
  // Bad input is reported to the client on standard output, and standard error stays empty.
  EXPECT_EQ(outcome.err, "");
}

// Ids leave byte for byte as the client wrote them, and a batch's reply stays bounded however
// many requests the batch holds: past 4 MiB of answers one error stands for the rest.
TEST_F(McpE2e, IdsAsWrittenAndABoundedBatchReply) {
  // One answer takes about 41 bytes, such as `{"jsonrpc":"2.0","id":12345,"result":{}}` with its
  // comma, so 150,000 of them would come to roughly 6 MB, well past the 4 MiB bound.
  std::string batch = "[";
  for (int call = 0; call < 150'000; ++call) batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(call) + R"(,"method":"ping"},)";
  // The loop leaves a comma after the last request; overwriting it closes the array.
  batch.back() = ']';
  // The raw string keeps the backslashes, so the id reaches the server with its escapes. Decoding
  // and re-encoding it could give the same string in other bytes, which a client comparing raw
  // text would not recognise.
  const Outcome outcome = serve({R"({"jsonrpc":"2.0","id":"\u00e9\/x","method":"ping"})", batch});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> lines = nuv_testing::lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":"\u00e9\/x","result":{}})");
  // The lower limit shows that answers were kept up to the bound; the upper one leaves 1024 bytes
  // for the closing error and the last answer.
  EXPECT_GT(lines[1].size(), std::size_t{4} << 20);
  EXPECT_LT(lines[1].size(), (std::size_t{4} << 20) + 1024);
  EXPECT_TRUE(lines[1].ends_with(
      R"( that would have been answered were not run; send them again alone or in a smaller batch"}}])"))
      << lines[1].substr(lines[1].size() - 400);
}

TEST_F(McpE2e, EmptyInputAndAClosedStandardOutput) {
  // End of input before the first message is a normal end: status 0 and not a byte on either
  // stream.
  const Outcome empty = run("$NUV mcp --dialect generic < /dev/null");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  // A single request is enough, since its reply is the first write to the broken pipe.
  nuv_testing::write_file(dir_ / "in.txt", R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n");
  // The reply goes to a pipe whose reader is already gone.
  const Outcome closed = run(
      "/usr/bin/python3 -c \"import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
      "print(subprocess.run(sys.argv[1:], stdin=open(\\\"../in.txt\\\"), stdout=w).returncode)\" "
      "$NUV mcp --dialect generic");
  // This is nuv's exit status as printed by the Python parent. A child killed by SIGPIPE would
  // show as a negative number, so 1 means that nuv saw the failed write and ended by itself with
  // the error below.
  EXPECT_EQ(closed.out, "1\n");
  EXPECT_NE(closed.err.find("error[NUV-E0001]"), std::string::npos) << closed.err;
}

TEST_F(McpE2e, ToolsOnTheShop) {
  // One call for each tool or argument shape, in a single session. The padded ` stg_orders ` and `
  // orders ` check that arguments are trimmed, and the last two calls are meant to fail: an
  // unknown model and a missing `focus`.
  const Outcome outcome = serve({
      mcp_e2e_call(1, "nuv_project_summary", "{}"),
      mcp_e2e_call(2, "nuv_get_node", R"({"node":" stg_orders "})"),
      mcp_e2e_call(3, "nuv_impact", R"({"columns":["stg_payments.amount=removed"]})"),
      mcp_e2e_call(4, "nuv_lineage", R"({"focus":"fct_orders","format":"mermaid"})"),
      mcp_e2e_call(5, "nuv_lineage", R"({"focus":"fct_orders"})"),
      mcp_e2e_call(6, "nuv_compare_observed", "{}"),
      mcp_e2e_call(7, "nuv_search", R"({"query":"  orders ","limit":500})"),
      mcp_e2e_call(8, "nuv_list_opaque", "{}"),
      mcp_e2e_call(9, "nuv_state_policies", "{}"),
      mcp_e2e_call(10, "nuv_erd", "{}"),
      mcp_e2e_call(11, "nuv_get_node", R"({"node":"no_such_model"})"),
      mcp_e2e_call(12, "nuv_lineage", "{}"),
  });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // Warnings may appear on standard error here; error diagnostics may not, since failures belong
  // in the tool's reply.
  EXPECT_EQ(outcome.err.find("error["), std::string::npos) << outcome.err;
  std::map<std::int64_t, Value> by_id = replies(outcome);
  ASSERT_EQ(by_id.size(), 12u) << outcome.out;
  for (const auto& [id, reply] : by_id) {
    // Keeps each whole reply, text and structured content together, under 1 MiB.
    EXPECT_LT(nuv_core::json::to_compact(reply).size(), std::size_t{1} << 20) << id;
  }

  const Value* counts = by_id[1].find("result")->find("structuredContent")->find("counts");
  ASSERT_NE(counts, nullptr) << mcp_e2e_text(by_id[1]);
  EXPECT_EQ(nuv_core::json::to_compact(*counts),
            R"({"models":7,"python_models":0,"seeds":1,"snapshots":1,"sources":3,"data_tests":23})");

  const Value* node = by_id[2].find("result")->find("structuredContent");
  ASSERT_NE(node, nullptr) << mcp_e2e_text(by_id[2]);
  EXPECT_NE(node->find("summary"), nullptr);
  EXPECT_NE(node->find("models"), nullptr);

  const Value* impact = by_id[3].find("result")->find("structuredContent");
  ASSERT_NE(impact, nullptr) << mcp_e2e_text(by_id[3]);
  // fct_orders has to be among the models to run once stg_payments.amount is removed, so the
  // column change must have been followed downstream.
  EXPECT_NE(nuv_core::json::to_compact(*impact->find("run")).find("fct_orders"), std::string::npos);

  EXPECT_TRUE(mcp_e2e_text(by_id[4]).starts_with("flowchart")) << mcp_e2e_text(by_id[4]);
  // `format` changes the text alone: the Mermaid call and the default call carry identical
  // structured content.
  EXPECT_EQ(nuv_core::json::to_compact(*by_id[4].find("result")->find("structuredContent")),
            nuv_core::json::to_compact(*by_id[5].find("result")->find("structuredContent")));

  // The server was started without --observed and the call names no file, so the message offers
  // both ways to supply one.
  EXPECT_TRUE(mcp_e2e_is_error(by_id[6]));
  EXPECT_EQ(mcp_e2e_text(by_id[6]),
            "`observed_file` is required (an export of system.access.column_lineage), or start `nuv mcp` with --observed");
  // The query is echoed back after trimming, not as it was sent.
  EXPECT_EQ(nuv_core::json::to_compact(*by_id[7].find("result")->find("structuredContent")->find("query")), R"("orders")");
  EXPECT_FALSE(mcp_e2e_is_error(by_id[8])) << mcp_e2e_text(by_id[8]);
  EXPECT_FALSE(mcp_e2e_is_error(by_id[9])) << mcp_e2e_text(by_id[9]);
  EXPECT_FALSE(mcp_e2e_is_error(by_id[10])) << mcp_e2e_text(by_id[10]);
  EXPECT_TRUE(mcp_e2e_text(by_id[10]).starts_with("erDiagram")) << mcp_e2e_text(by_id[10]);
  EXPECT_TRUE(mcp_e2e_is_error(by_id[11]));
  // The unknown model is a tool error that carries the diagnostic code in its text, so a client
  // can recognise the kind of failure.
  EXPECT_NE(mcp_e2e_text(by_id[11]).find("(NUV-E0203)"), std::string::npos) << mcp_e2e_text(by_id[11]);
  EXPECT_EQ(mcp_e2e_text(by_id[12]), "`focus` is required: one or more `model` or `model.column` to trace");
}

TEST_F(McpE2e, ErrorsAboutAgentGivenFilesQuoteNoneOfTheirBytes) {
  // Four files, each broken in a different way: an unknown manifest version, a manifest node with
  // wrong field values, a JSON export with a number for a column name, and a CSV with the wrong
  // header. Each holds marker text that would show up if an error message quoted the file.
  std::filesystem::create_directories(dir_ / "work/other/a");
  std::filesystem::create_directories(dir_ / "work/other/b");
  nuv_testing::write_file(dir_ / "work/other/a/manifest.json", R"({"metadata":{"dbt_schema_version":"SECRET_A"}})");
  nuv_testing::write_file(dir_ / "work/other/b/manifest.json",
                          R"({"metadata":{"dbt_schema_version":"https://schemas.getdbt.com/dbt/manifest/v12.json"},)"
                          R"("nodes":{"model.p.a":{"resource_type":"SECRET_B","unique_id":987654321}}})");
  nuv_testing::write_file(dir_ / "work/other/c.json", R"([{"source_table_full_name":"SECRET_C","source_column_name":7}])");
  nuv_testing::write_file(dir_ / "work/other/d.csv", "SECRET_D,SECRET_E\nx,y\n");
  const Outcome outcome = serve({
      mcp_e2e_call(1, "nuv_impact", R"({"base_dir":"other/a"})"),
      mcp_e2e_call(2, "nuv_impact", R"({"base_dir":"other/b"})"),
      mcp_e2e_call(3, "nuv_compare_observed", R"({"observed_file":"other/c.json"})"),
      mcp_e2e_call(4, "nuv_compare_observed", R"({"observed_file":"other/d.csv"})"),
  });
  std::map<std::int64_t, Value> by_id = replies(outcome);
  ASSERT_EQ(by_id.size(), 4u) << outcome.out;
  for (const auto& [id, reply] : by_id) {
    EXPECT_TRUE(mcp_e2e_is_error(reply)) << id;
    const std::string text = mcp_e2e_text(reply);
    // The message still has to name the path the agent gave, or it couldn't tell which file is at
    // fault.
    EXPECT_NE(text.find("other/"), std::string::npos) << id << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << id << ": " << text;
    // The number needs its own check, because a wrongly typed value might be quoted without any
    // `SECRET` text near it.
    EXPECT_EQ(text.find("987654321"), std::string::npos) << id << ": " << text;
  }
}

// The bound on an export an agent names is the one `nuv mcp` was started with, passed on to the
// command its tool runs: 1 MiB refuses a 2 MiB export and says how to allow more, 4 MiB reads it.
TEST_F(McpE2e, TheObservedExportBoundIsTheServers) {
  // Rows are added until the text reaches 2 MiB. It overshoots by less than one 49-byte row, so
  // the size is still printed as `2.0 MiB`.
  std::string rows = "source_table_full_name,source_column_name,target_table_full_name,target_column_name\n";
  while (rows.size() < (std::size_t{2} << 20)) rows += "main.raw.orders,id,main.shop.stg_orders,order_id\n";
  nuv_testing::write_file(dir_ / "work/big.csv", rows);
  // Both servers get this same call, so the bound they were started with is the one difference
  // between the two answers.
  const std::string call = mcp_e2e_call(1, "nuv_compare_observed", R"({"observed_file":"big.csv"})");
  std::map<std::int64_t, Value> small = replies(serve({call}, "--dialect generic --observed-max-mib 1"));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_TRUE(mcp_e2e_is_error(small[1]));
  // The message gives the size found, the bound in force and the option that raises it, and names
  // the file as the agent wrote it.
  EXPECT_NE(mcp_e2e_text(small[1]).find("`big.csv`: it holds 2.0 MiB, more than the 1 MiB allowed; export fewer rows "
                                        "(the project's catalogs, a shorter period), or raise the bound with "
                                        "--observed-max-mib (NUV-E0201)"),
            std::string::npos)
      << mcp_e2e_text(small[1]);
  std::map<std::int64_t, Value> large = replies(serve({call}, "--dialect generic --observed-max-mib 4"));
  ASSERT_EQ(large.size(), 1u);
  EXPECT_FALSE(mcp_e2e_is_error(large[1])) << mcp_e2e_text(large[1]);
}

TEST_F(McpE2e, AProjectWithoutArtifacts) {
  // The handshake and the tool list come first because they must work without a project; the six
  // tool calls after them need artifacts and must fail.
  nuv_testing::write_file(dir_ / "in.txt",
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" +
                              mcp_e2e_call(3, "nuv_project_summary", "{}") + "\n" +
                              mcp_e2e_call(4, "nuv_search", R"({"query":"orders"})") + "\n" +
                              mcp_e2e_call(5, "nuv_get_node", R"({"node":"orders"})") + "\n" +
                              mcp_e2e_call(6, "nuv_lineage", R"({"focus":"orders"})") + "\n" +
                              mcp_e2e_call(7, "nuv_list_opaque", "{}") + "\n" +
                              mcp_e2e_call(8, "nuv_state_policies", "{}") + "\n");
  // The directory exists but is empty, so what is missing is the artifacts themselves and not the
  // directory.
  const Outcome served = run("mkdir -p empty_target && $NUV mcp --dialect generic --target-dir empty_target < ../in.txt");
  EXPECT_EQ(served.status, 0) << served.err;
  const std::vector<std::string> warnings = nuv_testing::lines_of(served.err);
  // The whole of standard error is compared: the warning appears once, although six calls run into
  // the same missing files.
  EXPECT_EQ(warnings,
            std::vector<std::string>{" WARN cannot read `empty_target/info_schema/v1/dbt.models.parquet`: no "
                                     "manifest.json and no dbt Information Schema; tools will report it until "
                                     "the artifacts exist"});
  std::map<std::int64_t, Value> by_id = replies(served);
  ASSERT_EQ(by_id.size(), 8u) << served.out;
  EXPECT_NE(by_id[1].find("result"), nullptr);
  EXPECT_NE(by_id[2].find("result"), nullptr);
  // The session goes on after the first failure, and each of the six answers names manifest.json
  // so that the agent learns what to build.
  for (std::int64_t id = 3; id <= 8; ++id) {
    EXPECT_TRUE(mcp_e2e_is_error(by_id[id])) << id;
    EXPECT_NE(mcp_e2e_text(by_id[id]).find("manifest.json"), std::string::npos) << id << ": " << mcp_e2e_text(by_id[id]);
  }
}

// The shop's adapter has no SQL dialect of NUV's: the warning names the way to give one; the tools
// reading the compiled SQL say it again, those that don't still answer.
TEST_F(McpE2e, AnAdapterWithoutADialect) {
  // The empty argument string replaces serve()'s default `--dialect generic`, leaving the
  // project's own adapter, sqlite, to decide.
  const Outcome served =
      serve({mcp_e2e_call(1, "nuv_project_summary", "{}"), mcp_e2e_call(2, "nuv_state_policies", "{}")}, "");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(
      nuv_testing::lines_of(served.err),
      std::vector<std::string>{" WARN unsupported SQL dialect `sqlite`: the tools that read the compiled SQL will "
                               "report it until `nuv mcp` is started with --dialect, one of: databricks, spark, "
                               "duckdb, snowflake, bigquery, postgres, redshift, generic"});
  std::map<std::int64_t, Value> by_id = replies(served);
  ASSERT_EQ(by_id.size(), 2u) << served.out;
  // The summary reads the compiled SQL and fails without a dialect, while the state policies don't
  // and are answered as usual.
  EXPECT_TRUE(mcp_e2e_is_error(by_id[1])) << mcp_e2e_text(by_id[1]);
  EXPECT_EQ(mcp_e2e_text(by_id[1]),
            "unsupported SQL dialect `sqlite` (NUV-E0203); pass --dialect with one of: databricks, spark, duckdb, "
            "snowflake, bigquery, postgres, redshift, generic");
  EXPECT_FALSE(mcp_e2e_is_error(by_id[2])) << mcp_e2e_text(by_id[2]);
}

// Returns a reference into `reply`, so the reply must outlive it; don't pass a temporary and keep
// the result. When there is no structured content it refers to a static null Value, which stays
// valid and lets callers go on to find() or print it.
const Value& mcp_e2e_structured(const Value& reply) {
  static const Value none;
  const Value* result = reply.find("result");
  const Value* structured = result != nullptr ? result->find("structuredContent") : nullptr;
  return structured != nullptr ? *structured : none;
}

// A missing key and a value that isn't a string both give `(none)`, so a failed comparison shows
// readable text instead of stopping on a null pointer.
std::string mcp_e2e_field(const Value& value, std::string_view key) {
  const Value* field = value.find(key);
  return field != nullptr && field->is_string() ? field->as_string()->str() : "(none)";
}

// The policy and comparison tools answer from the kept project what their commands answer.
TEST_F(McpE2e, PoliciesAndTheComparisonAsTheCommandsGiveThem) {
  // A header and two lineage edges, raw_orders.id to stg_orders.order_id and on to
  // fct_orders.order_id; the tool and the command below both read this file.
  nuv_testing::write_file(dir_ / "work/observed.csv",
                          "source_table_full_name,source_column_name,target_table_full_name,target_column_name\n"
                          "main.raw_orders,id,main.stg_orders,order_id\n"
                          "main.stg_orders,order_id,main.fct_orders,order_id\n");
  // Ids 1, 2 and 4 are compared with a command's result, id 5 with a command's error, and id 3
  // with a fixed text.
  const std::map<std::int64_t, Value> by_id = replies(serve({
      mcp_e2e_call(1, "nuv_state_policies", "{}"),
      mcp_e2e_call(2, "nuv_state_policies", R"({"model":"fct_orders"})"),
      mcp_e2e_call(3, "nuv_state_policies", R"({"model":"no_such_model"})"),
      mcp_e2e_call(4, "nuv_compare_observed", R"({"observed_file":"observed.csv"})"),
      mcp_e2e_call(5, "nuv_compare_observed", R"({"observed_file":"missing.csv"})"),
  }));
  ASSERT_EQ(by_id.size(), 5u);
  // What the command prints under `result`, less the load's own time.
  const auto command_envelope = [&](const std::string& words) {
    const Outcome ran = run("$NUV --json " + words);
    // Standard output is parsed whatever the exit status, because a failed command also prints its
    // envelope, and command_error needs the diagnostics in it.
    auto envelope = nuv_core::json::parse(ran.out);
    EXPECT_TRUE(envelope.has_value()) << ran.out << ran.err;
    return envelope.value_or(Value());
  };
  const auto command_result = [&](const std::string& words) {
    const Value envelope = command_envelope(words);
    return envelope.find("result") != nullptr ? *envelope.find("result") : Value();
  };
  // A failed command's first diagnostic as a tool's error text.
  const auto command_error = [&](const std::string& words) {
    const Value envelope = command_envelope(words);
    const Value* diagnostics = envelope.find("diagnostics");
    // Without a diagnostic this gives an empty string, which cannot match a tool's error text, so
    // a command that unexpectedly succeeds makes the comparison fail.
    if (diagnostics == nullptr || diagnostics->as_array() == nullptr || diagnostics->as_array()->empty()) return std::string();
    const Value& first = diagnostics->as_array()->front();
    // Joins the parts in the order the tool uses: message, code in brackets, then the hint after a
    // semicolon.
    return mcp_e2e_field(first, "message") + " (" + mcp_e2e_field(first, "code") + "); " + mcp_e2e_field(first, "hint");
  };
  // Works on its own copy and sets the time to 0 on both sides, as two separate runs cannot be
  // expected to take equally long. Because it also inserts the field where it is absent, this
  // comparison doesn't notice one side lacking elapsed_ms.
  const auto without_elapsed = [](Value value) {
    if (Value* summary = value.as_object() != nullptr ? value.as_object()->find("summary") : nullptr) {
      if (summary->as_object() != nullptr) summary->as_object()->insert_or_assign("elapsed_ms", 0);
    }
    return nuv_core::json::to_compact(value);
  };
  // Compares the serialised text, so field names, values and their order must agree with the
  // command.
  EXPECT_EQ(nuv_core::json::to_compact(mcp_e2e_structured(by_id.at(1))),
            nuv_core::json::to_compact(command_result("state policies")));
  EXPECT_EQ(nuv_core::json::to_compact(mcp_e2e_structured(by_id.at(2))),
            nuv_core::json::to_compact(command_result("state policies --model fct_orders")));
  EXPECT_EQ(mcp_e2e_text(by_id.at(3)), "no model or snapshot is called `no_such_model` (NUV-E0203)");
  EXPECT_EQ(without_elapsed(mcp_e2e_structured(by_id.at(4))),
            without_elapsed(command_result("lineage compare --dialect generic --observed observed.csv")));
  EXPECT_TRUE(mcp_e2e_is_error(by_id.at(5)));
  // The expected text is built from the command's own diagnostic; the next check makes sure that
  // it names the missing file.
  EXPECT_EQ(mcp_e2e_text(by_id.at(5)), command_error("lineage compare --dialect generic --observed missing.csv"));
  EXPECT_NE(mcp_e2e_text(by_id.at(5)).find("missing.csv"), std::string::npos) << mcp_e2e_text(by_id.at(5));
}

// Puts one suggested column entry into the project's properties files: the tests join the
// column's entry when the model (or source table) lists it, else the entry is appended.
constexpr std::string_view k_mcp_e2e_merge = R"(import glob, sys, yaml
model, column, snippet = sys.argv[1], sys.argv[2], sys.argv[3]
entry = yaml.safe_load(snippet)
assert isinstance(entry, list) and len(entry) == 1 and entry[0]["name"] == column, snippet
entry = entry[0]
for path in sorted(glob.glob("models/**/*.yml", recursive=True) + glob.glob("seeds/*.yml") + glob.glob("snapshots/*.yml")):
    doc = yaml.safe_load(open(path))
    owners = [m for kind in ("models", "seeds", "snapshots") for m in doc.get(kind) or [] if m["name"] == model]
    for source in doc.get("sources") or []:
        owners += [t for t in source.get("tables") or [] if source["name"] + "." + t["name"] == model]
    if not owners:
        continue
    columns = owners[0].setdefault("columns", [])
    same = [c for c in columns if c["name"] == column]
    if same:
        key = [k for k in entry if k != "name"][0]
        same[0].setdefault(key, []).extend(entry[key])
    else:
        columns.append(entry)
    yaml.safe_dump(doc, open(path, "w"), sort_keys=False)
    sys.exit(0)
sys.exit("no properties entry for " + model)
)";

// The diagrams, plans and test suggestions are not just compared as text here but handed to the
// programs that would use them: Graphviz, sqlite3 and dbt. One served session supplies the
// replies, and the later steps reuse its answers.
TEST_F(McpE2e, ErdAndDataToolsOnTheShop) {
  const Outcome outcome = serve({
      mcp_e2e_call(1, "nuv_erd", "{}"),
      mcp_e2e_call(2, "nuv_erd", R"({"format":" json "})"),
      mcp_e2e_call(3, "nuv_erd", R"({"format":"dot"})"),
      mcp_e2e_call(4, "nuv_erd", R"({"format":"DOT"})"),
      mcp_e2e_call(5, "nuv_erd", R"({"select":"nope"})"),
      mcp_e2e_call(6, "nuv_plan_query", R"({"entities":["fct_orders","dim_customers"]})"),
      mcp_e2e_call(7, "nuv_plan_query", R"({"entities":["dim_customers","fct_orders"]})"),
      mcp_e2e_call(8, "nuv_plan_query", R"({"entities":["fct_orders","customers_snapshot"]})"),
      mcp_e2e_call(9, "nuv_describe_entity", R"({"entity":"dim_customers"})"),
      mcp_e2e_call(10, "nuv_find_data", R"({"query":"lifetime value"})"),
      mcp_e2e_call(11, "nuv_find_data", R"({"query":"a b"})"),
      mcp_e2e_call(12, "nuv_find_data", R"({"query":"orders","limit":0})"),
      mcp_e2e_call(13, "nuv_test_gaps", "{}"),
      mcp_e2e_call(14, "nuv_test_gaps", R"({"limit":0})"),
      R"({"jsonrpc":"2.0","id":15,"method":"resources/read","params":{"uri":"nuv://node/stg%5Forders"}})",
      R"({"jsonrpc":"2.0","id":16,"method":"resources/read","params":{"uri":"nuv://erd"}})",
  });
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  std::map<std::int64_t, Value> by_id = replies(outcome);
  ASSERT_EQ(by_id.size(), 16u) << outcome.out;
  for (const auto& [id, reply] : by_id) {
    EXPECT_LT(nuv_core::json::to_compact(reply).size(), std::size_t{1} << 20) << id;
  }

  EXPECT_TRUE(mcp_e2e_text(by_id[1]).starts_with("erDiagram\n")) << mcp_e2e_text(by_id[1]);
  // In the default format the diagram is sent as text alone; `rendered` is expected in the
  // structured content when json is asked for.
  EXPECT_EQ(mcp_e2e_structured(by_id[1]).find("rendered"), nullptr);
  EXPECT_NE(mcp_e2e_structured(by_id[1]).find("erd"), nullptr);
  EXPECT_NE(mcp_e2e_structured(by_id[2]).find("rendered"), nullptr);
  EXPECT_NE(mcp_e2e_structured(by_id[2]).find("erd"), nullptr);
  // Graphviz is the judge here: if it can draw the text, the syntax is right, which a comparison
  // of strings would not show.
  nuv_testing::write_file(dir_ / "work/erd.dot", mcp_e2e_text(by_id[3]));
  EXPECT_EQ(run("dot -Tsvg erd.dot > erd.svg").status, 0) << mcp_e2e_text(by_id[3]);
  EXPECT_EQ(mcp_e2e_text(by_id[4]), "unknown format `DOT`");
  EXPECT_EQ(mcp_e2e_text(by_id[5]), "no model, seed, snapshot or source is called `nope` (NUV-E0203)");

  const Value& plan = mcp_e2e_structured(by_id[6]);
  const std::string sql = mcp_e2e_field(plan, "sql");
  EXPECT_EQ(sql,
            "select\n    fo.order_id,\n    dc.customer_id\nfrom \"main\".\"fct_orders\" as fo\nleft join "
            "\"main\".\"dim_customers\" as dc\n    on fo.customer_id = dc.customer_id");
  EXPECT_EQ(nuv_core::json::to_compact(*plan.find("warnings")), "[]");
  EXPECT_EQ((*plan.find("joins")->as_array())[0].find("repeats_rows")->as_bool(), false);
  // Wrapping the query in a count tests two things at once: sqlite accepts the SQL, and the join
  // gives as many rows as fct_orders holds, so no order is repeated.
  nuv_testing::write_file(dir_ / "work/plan.sql", "select count(*) from (" + sql + ");");
  const Outcome planned = run("sqlite3 \"$SHOP_DB\" < plan.sql");
  const Outcome orders = run("sqlite3 \"$SHOP_DB\" \"select count(*) from fct_orders\"");
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_EQ(planned.out, orders.out);
  // Guards the comparison above, which two empty tables would also satisfy.
  EXPECT_NE(orders.out, "0\n");

  // The same two tables in the other order: one customer may have many orders, so the plan has to
  // warn that customer rows repeat.
  const Value& reversed = mcp_e2e_structured(by_id[7]);
  ASSERT_NE(reversed.find("joins"), nullptr) << mcp_e2e_text(by_id[7]);
  EXPECT_EQ((*reversed.find("joins")->as_array())[0].find("repeats_rows")->as_bool(), true);
  EXPECT_EQ(nuv_core::json::to_compact(*reversed.find("warnings")),
            R"(["`fct_orders` has many rows per `dim_customers` row: the result repeats `dim_customers` rows. )"
            R"(Aggregate `fct_orders` in a subquery first if you need one row per `dim_customers`"])");
  EXPECT_TRUE(mcp_e2e_is_error(by_id[8]));
  // The customers_snapshot table has no known link to fct_orders, so the planner refuses instead
  // of inventing a condition.
  EXPECT_EQ(mcp_e2e_text(by_id[8]),
            "no known relationship connects `customers_snapshot` to the other tables; retry with `infer: true` to "
            "also use naming conventions (labelled as guesses)");

  const Value& described = mcp_e2e_structured(by_id[9]);
  ASSERT_NE(described.find("grain"), nullptr) << mcp_e2e_text(by_id[9]);
  EXPECT_EQ(mcp_e2e_field(*described.find("grain"), "statement"), "one row per customer_id");
  EXPECT_EQ(mcp_e2e_field(*described.find("grain"), "basis"), "tested");
  // Other tables may refer to dim_customers too and are passed over. The flag stays false both
  // when fct_orders is absent and when its join condition reads differently.
  bool referenced = false;
  for (const Value& link : *described.find("referenced_by")->as_array()) {
    if (mcp_e2e_field(link, "entity") != "fct_orders") continue;
    referenced = nuv_core::json::to_compact(*link.find("join_on")) == R"(["fct_orders.customer_id = customer_id"])";
  }
  EXPECT_TRUE(referenced) << mcp_e2e_text(by_id[9]);
  // Runs the sample query as given, adding just the semicolon sqlite3 needs to end the statement.
  nuv_testing::write_file(dir_ / "work/sample.sql", mcp_e2e_field(described, "sample_query") + ";");
  const Outcome sample = run("sqlite3 \"$SHOP_DB\" < sample.sql");
  EXPECT_EQ(sample.status, 0) << sample.err;
  EXPECT_FALSE(sample.out.empty());

  const Value& found = mcp_e2e_structured(by_id[10]);
  ASSERT_NE(found.find("results"), nullptr) << mcp_e2e_text(by_id[10]);
  // Two tables have a lifetime_value column, and in both it must be the first matching column.
  EXPECT_EQ(found.find("total")->as_uint(), 2u);
  std::vector<std::string> entities;
  for (const Value& result : *found.find("results")->as_array()) {
    entities.push_back(mcp_e2e_field(result, "entity"));
    EXPECT_EQ(mcp_e2e_field((*result.find("matching_columns")->as_array())[0], "name"), "lifetime_value");
  }
  EXPECT_EQ(entities, (std::vector<std::string>{"customer_orders_wide", "dim_customers"}));
  // Both words of `a b` are one byte long and are dropped, so nothing is left to search for.
  EXPECT_EQ(mcp_e2e_structured(by_id[11]).find("total")->as_uint(), 0u);
  // A limit of 0 still returns one result here; nuv_test_gaps below takes the same 0 literally and
  // returns an empty list.
  EXPECT_EQ(mcp_e2e_structured(by_id[12]).find("results")->as_array()->size(), 1u);

  const Value& gaps = mcp_e2e_structured(by_id[13]);
  ASSERT_NE(gaps.find("suggestions"), nullptr) << mcp_e2e_text(by_id[13]);
  EXPECT_EQ(mcp_e2e_structured(by_id[14]).find("suggestions")->as_array()->size(), 0u);
  // The limit cuts the list but not the count, so a client that asks for no suggestions still
  // learns how many there are.
  EXPECT_EQ(mcp_e2e_structured(by_id[14]).find("total")->as_uint(), gaps.find("total")->as_uint());
  EXPECT_GT(gaps.find("total")->as_uint(), 0u);

  // The name in the URI is looked up as written: `%5F` is not turned into an underscore, so the
  // read fails and the message repeats the escaped form.
  const Value* node_read = by_id[15].find("error");
  ASSERT_NE(node_read, nullptr) << nuv_core::json::to_compact(by_id[15]);
  EXPECT_NE(mcp_e2e_field(*node_read, "message").find("stg%5Forders"), std::string::npos)
      << nuv_core::json::to_compact(by_id[15]);
  const Value* erd_read = by_id[16].find("result");
  ASSERT_NE(erd_read, nullptr) << nuv_core::json::to_compact(by_id[16]);
  // Reading the resource gives the same text as calling nuv_erd without arguments.
  EXPECT_EQ(mcp_e2e_field((*erd_read->find("contents")->as_array())[0], "text"), mcp_e2e_text(by_id[1]));

  // Each suggestion, pasted into the properties files on its own, leaves the project parsing
  // and its test in the manifest.
  nuv_testing::write_file(dir_ / "merge.py", k_mcp_e2e_merge);
  // Looks in the manifest for a test attached to the given model id and column under the given
  // test name, and exits with a failure when there is none.
  nuv_testing::write_file(dir_ / "has_test.py",
                          "import json, sys\n"
                          "nodes = json.load(open('target/manifest.json'))['nodes'].values()\n"
                          "sys.exit(0 if any(n['resource_type'] == 'test' and n.get('attached_node') == sys.argv[1] and "
                          "n.get('column_name') == sys.argv[2] and n['test_metadata']['name'] == sys.argv[3] "
                          "for n in nodes) else 'no such test')\n");
  // Keeps untouched copies of the three folders, since merging a suggestion rewrites the
  // properties files in place.
  ASSERT_EQ(run("mkdir ../orig && cp -r models seeds snapshots ../orig/").status, 0);
  for (const Value& suggestion : *gaps.find("suggestions")->as_array()) {
    const std::string model = mcp_e2e_field(suggestion, "model");
    const std::string column = mcp_e2e_field(suggestion, "column");
    nuv_testing::write_file(dir_ / "snippet.yml", mcp_e2e_field(suggestion, "yaml"));
    // Restores the folders first, so each suggestion is tried without the earlier ones. The YAML
    // travels through a file and a quoted `$(cat ...)`, which keeps its line breaks and quotes
    // intact in the shell. The steps are chained with `&&`, so a merge that finds no entry for the
    // model fails the check before dbt runs.
    const Outcome merged = run("rm -rf models seeds snapshots && cp -r ../orig/* . && python3 ../merge.py '" + model + "' '" +
                               column + "' \"$(cat ../snippet.yml)\" && dbt parse --quiet");
    EXPECT_EQ(merged.status, 0) << nuv_core::json::to_compact(suggestion) << "\n" << merged.err << merged.out;
    // A suggestion of any other kind than relationships is recognised by its not_null test.
    const std::string kind = mcp_e2e_field(suggestion, "test") == "relationships" ? "relationships" : "not_null";
    // A clean parse alone would not prove enough: dbt has to have attached the test to the right
    // model and column.
    const Outcome listed = run("python3 ../has_test.py '" + mcp_e2e_field(suggestion, "model_id") + "' '" + column +
                               "' " + kind);
    EXPECT_EQ(listed.status, 0) << nuv_core::json::to_compact(suggestion) << "\n" << listed.err;
  }
}

TEST_F(McpE2e, TheOfficialClientSdk) {
  const std::filesystem::path checker = source_ / "testing/mcp-check";
  // Node and the installed SDK package are both needed; without either one the test is skipped,
  // not failed, so the suite still runs on machines that lack them.
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(checker / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client check is not installed (node, and `npm ci` in testing/mcp-check)";
  }
  // The script is given the nuv command and its options as arguments, and its exit status is the
  // verdict; both of its streams are printed when it fails.
  const Outcome outcome = run("node " + (checker / "check.mjs").string() + " $NUV --dialect generic");
  EXPECT_EQ(outcome.status, 0) << outcome.err << outcome.out;
}

}  // namespace
