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

std::string mcp_e2e_call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

class McpE2e : public nuv_testing::StandinShop {
 protected:
  void SetUp() override {
    StandinShop::SetUp();
    if (IsSkipped()) return;
    use_shop();
    ASSERT_EQ(run("dbt build --quiet && dbt docs generate --quiet").status, 0);
  }

  // Feeds the lines to `nuv mcp {args}` and gives its outcome.
  Outcome serve(const std::vector<std::string>& lines, const std::string& args = "--dialect generic") {
    std::string input;
    for (const std::string& line : lines) input += line + "\n";
    nuv_testing::write_file(dir_ / "in.txt", input);
    return run("$NUV mcp " + args + " < ../in.txt");
  }

  // The replies by id.
  std::map<std::int64_t, Value> replies(const Outcome& outcome) {
    std::map<std::int64_t, Value> by_id;
    for (const std::string& line : nuv_testing::lines_of(outcome.out)) {
      auto reply = nuv_core::json::parse(line);
      EXPECT_TRUE(reply.has_value()) << line;
      if (!reply) continue;
      const Value* id = reply->find("id");
      by_id[id != nullptr && id->as_int() ? *id->as_int() : -1] = std::move(*reply);
    }
    return by_id;
  }
};

std::string mcp_e2e_text(const Value& reply) {
  const Value* content = reply.find("result") != nullptr ? reply.find("result")->find("content") : nullptr;
  if (content == nullptr || content->as_array() == nullptr || content->as_array()->empty()) return "(no content)";
  return (*content->as_array())[0].find("text")->as_string()->str();
}

bool mcp_e2e_is_error(const Value& reply) {
  const Value* result = reply.find("result");
  return result != nullptr && result->find("isError") != nullptr && result->find("isError")->as_bool() == true;
}

TEST_F(McpE2e, RawLines) {
  const std::string nested = std::string(128, '[') + std::string(128, ']');
  const Outcome outcome = serve({R"({"jsonrpc":"2.0","id":7,"method":"ping"})", "\xff", R"({"a":1} {"b":2})",
                                 R"({"id":8,"method":"ping"})", nested, R"({"id":9,"method":"ping"})"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const std::vector<std::string> lines = nuv_testing::lines_of(outcome.out);
  ASSERT_EQ(lines.size(), 6u) << outcome.out;
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":7,"result":{}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not UTF-8"}})");
  EXPECT_TRUE(lines[2].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: )")) << lines[2];
  EXPECT_NE(lines[2].find(" at line 1 column "), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_TRUE(lines[4].starts_with(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)")) << lines[4];
  EXPECT_EQ(lines[5], R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_EQ(outcome.err, "");
}

TEST_F(McpE2e, EmptyInputAndAClosedStandardOutput) {
  const Outcome empty = run("$NUV mcp --dialect generic < /dev/null");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");

  nuv_testing::write_file(dir_ / "in.txt", R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n");
  const Outcome closed = run("{ sleep 1; cat ../in.txt; } | $NUV mcp --dialect generic | true; echo ${PIPESTATUS[1]}");
  EXPECT_EQ(closed.out, "1\n");
  EXPECT_NE(closed.err.find("error[NUV-E0001]"), std::string::npos) << closed.err;
}

TEST_F(McpE2e, ToolsOnTheShop) {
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
  EXPECT_EQ(outcome.err.find("error["), std::string::npos) << outcome.err;
  std::map<std::int64_t, Value> by_id = replies(outcome);
  ASSERT_EQ(by_id.size(), 12u) << outcome.out;
  for (const auto& [id, reply] : by_id) {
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
  EXPECT_NE(nuv_core::json::to_compact(*impact->find("run")).find("fct_orders"), std::string::npos);

  EXPECT_TRUE(mcp_e2e_text(by_id[4]).starts_with("flowchart")) << mcp_e2e_text(by_id[4]);
  EXPECT_EQ(nuv_core::json::to_compact(*by_id[4].find("result")->find("structuredContent")),
            nuv_core::json::to_compact(*by_id[5].find("result")->find("structuredContent")));

  EXPECT_TRUE(mcp_e2e_is_error(by_id[6]));
  EXPECT_EQ(mcp_e2e_text(by_id[6]),
            "`observed_file` is required (an export of system.access.column_lineage), or start `nuv mcp` with --observed");
  EXPECT_EQ(nuv_core::json::to_compact(*by_id[7].find("result")->find("structuredContent")->find("query")), R"("orders")");
  EXPECT_FALSE(mcp_e2e_is_error(by_id[8])) << mcp_e2e_text(by_id[8]);
  EXPECT_FALSE(mcp_e2e_is_error(by_id[9])) << mcp_e2e_text(by_id[9]);
  EXPECT_TRUE(mcp_e2e_is_error(by_id[10]));
  EXPECT_TRUE(mcp_e2e_is_error(by_id[11]));
  EXPECT_NE(mcp_e2e_text(by_id[11]).find("(NUV-E0203)"), std::string::npos) << mcp_e2e_text(by_id[11]);
  EXPECT_EQ(mcp_e2e_text(by_id[12]), "`focus` is required: one or more `model` or `model.column` to trace");
}

TEST_F(McpE2e, ErrorsAboutAgentGivenFilesQuoteNoneOfTheirBytes) {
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
    EXPECT_NE(text.find("other/"), std::string::npos) << id << ": " << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << id << ": " << text;
    EXPECT_EQ(text.find("987654321"), std::string::npos) << id << ": " << text;
  }
}

TEST_F(McpE2e, AProjectWithoutArtifacts) {
  nuv_testing::write_file(dir_ / "in.txt",
                          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
                          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n" +
                              mcp_e2e_call(3, "nuv_project_summary", "{}") + "\n" +
                              mcp_e2e_call(4, "nuv_search", R"({"query":"orders"})") + "\n" +
                              mcp_e2e_call(5, "nuv_get_node", R"({"node":"orders"})") + "\n" +
                              mcp_e2e_call(6, "nuv_lineage", R"({"focus":"orders"})") + "\n" +
                              mcp_e2e_call(7, "nuv_list_opaque", "{}") + "\n" +
                              mcp_e2e_call(8, "nuv_state_policies", "{}") + "\n");
  const Outcome served = run("mkdir -p empty_target && $NUV mcp --dialect generic --target-dir empty_target < ../in.txt");
  EXPECT_EQ(served.status, 0) << served.err;
  const std::vector<std::string> warnings = nuv_testing::lines_of(served.err);
  ASSERT_EQ(warnings.size(), 1u) << served.err;
  EXPECT_NE(warnings[0].find("tools will report it until the artifacts exist"), std::string::npos) << served.err;
  std::map<std::int64_t, Value> by_id = replies(served);
  ASSERT_EQ(by_id.size(), 8u) << served.out;
  EXPECT_NE(by_id[1].find("result"), nullptr);
  EXPECT_NE(by_id[2].find("result"), nullptr);
  for (std::int64_t id = 3; id <= 8; ++id) {
    EXPECT_TRUE(mcp_e2e_is_error(by_id[id])) << id;
    EXPECT_NE(mcp_e2e_text(by_id[id]).find("manifest.json"), std::string::npos) << id << ": " << mcp_e2e_text(by_id[id]);
  }
}

TEST_F(McpE2e, TheOfficialClientSdk) {
  const std::filesystem::path checker = source_ / "testing/mcp-check";
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(checker / "node_modules/@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "the MCP client check is not installed (node, and `npm ci` in testing/mcp-check)";
  }
  const Outcome outcome = run("node " + (checker / "check.mjs").string() + " $NUV --dialect generic");
  EXPECT_EQ(outcome.status, 0) << outcome.err << outcome.out;
}

}  // namespace
