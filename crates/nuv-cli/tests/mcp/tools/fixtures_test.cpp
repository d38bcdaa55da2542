// The answer bound on a real project: the lineage of sap-fivetran's eleven widest models is past
// what an agent can take, and the tool says how to narrow it; without hops it answers.

#include "commands/mcp/providers.hpp"
#include "commands/mcp/tools/catalogue.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

namespace tools = nuv_cli::commands::mcp_tools;

// The test needs the project under NUV_FIXTURES and skips without it. It sends the same eleven
// models twice: with the default number of hops the answer must be refused, and with zero hops it
// must come back, so the refusal is about size and not about the names.
TEST(McpFixtures, AWideLineageAnswerIsRefusedWithHowToNarrowIt) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr) GTEST_SKIP() << "NUV_FIXTURES is not set";
  const std::filesystem::path target = std::filesystem::path(fixtures) / "sap-fivetran/v12-dbt1.10.10";
  if (!std::filesystem::exists(target / "manifest.json")) GTEST_SKIP() << "no fixture at " << target;
  auto project = std::make_shared<tools::Project>();
  project->target_dir = target;
  const auto catalogue = tools::project_tools(project);
  // The tool is taken by its position in the catalogue, so the name check that follows catches a
  // reordering before the wrong tool is called.
  const nuv_mcp::Tool& lineage = *catalogue.at(3);
  ASSERT_EQ(lineage.definition().name, "nuv_lineage");

  // This is the text of a JSON array, spliced into both requests below. Its eleven names are what
  // the node count at the end relies on.
  const std::string focus =
      R"(["stg_sap__vbap_tmp","stg_sap__vbap","stg_sap__ekpo","stg_sap__ekpo_tmp","stg_sap__bseg_tmp",)"
      R"("stg_sap__pa0008_tmp","stg_sap__pa0008","stg_sap__mara_tmp","stg_sap__mara","stg_sap__kna1_tmp","stg_sap__kna1"])";
  const nuv_mcp::ToolOutput wide = lineage.call(*nuv_core::json::parse(R"({"focus":)" + focus + "}"));
  ASSERT_TRUE(wide.is_error());
  const std::string& text = std::get<nuv_mcp::ToolOutput::Error>(wide.value).text;
  EXPECT_TRUE(text.starts_with("the answer is ")) << text;
  EXPECT_NE(text.find(" bytes, over the 1 MiB an agent can take; ask for a narrower `focus`"), std::string::npos) << text;

  // With zero hops each way the graph holds the focus models and none of their neighbours: eleven
  // names in, eleven nodes out.
  const nuv_mcp::ToolOutput narrow =
      lineage.call(*nuv_core::json::parse(R"({"focus":)" + focus + R"(,"upstream":0,"downstream":0})"));
  ASSERT_FALSE(narrow.is_error()) << std::get<nuv_mcp::ToolOutput::Error>(narrow.value).text;
  const auto& answer = std::get<nuv_mcp::ToolOutput::Text>(narrow.value);
  EXPECT_LE(answer.text.size(), tools::k_max_answer_text);
  ASSERT_TRUE(answer.structured.has_value());
  EXPECT_EQ(answer.structured->find("nodes")->as_array()->size(), 11u);
}

// A resource read takes no arguments that could narrow it, so its refusal has to send the agent to
// `nuv_lineage` instead of asking for a smaller request.
TEST(McpFixtures, TheWholeLineageResourceIsRefusedWithItsSize) {
  const char* fixtures = std::getenv("NUV_FIXTURES");
  if (fixtures == nullptr) GTEST_SKIP() << "NUV_FIXTURES is not set";
  const std::filesystem::path target = std::filesystem::path(fixtures) / "sap-fivetran/v12-dbt1.10.10";
  if (!std::filesystem::exists(target / "manifest.json")) GTEST_SKIP() << "no fixture at " << target;
  auto project = std::make_shared<tools::Project>();
  project->target_dir = target;
  const nuv_cli::commands::mcp::ProjectResources resources(project);
  const nuv_mcp::ResourceRead graph = resources.read("nuv://lineage/graph");
  const auto* failed = std::get_if<nuv_mcp::ResourceRead::Failed>(&graph.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->message.starts_with("the resource is ")) << failed->message;
  EXPECT_TRUE(failed->message.ends_with(" bytes, over the 1 MiB an agent can take; use `nuv_lineage` with a `focus`"))
      << failed->message;
  // The same object still serves the summary, which shows that the project loads and that the
  // refusal belongs to the graph alone.
  EXPECT_TRUE(std::holds_alternative<nuv_mcp::ResourceContent>(resources.read("nuv://project/summary").value));
}

}  // namespace
