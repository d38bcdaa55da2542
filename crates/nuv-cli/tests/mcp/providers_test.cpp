// The resources and prompts of `nuv mcp`: which URIs are read, how a tool's outcome becomes
// resource content, and the prompts' texts and argument rule.

#include "commands/mcp/providers.hpp"

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace mcp = nuv_cli::commands::mcp;
using nuv_core::json::Value;

// Flattens a reply to one string so that a single table column can hold each outcome. Text comes
// back untouched, a rejected argument gets the prefix "invalid: " before its message, and what is
// left counts as "not found".
std::string prompt_text_of(const nuv_mcp::PromptReply& reply) {
  if (const auto* text = std::get_if<nuv_mcp::PromptReply::Text>(&reply.value)) return text->text;
  if (const auto* invalid = std::get_if<nuv_mcp::PromptReply::Invalid>(&reply.value)) return "invalid: " + invalid->message;
  return "not found";
}

// `value()` throws when the JSON does not parse, so a typo in a case ends the test instead of
// reaching the prompt as an odd argument.
Value prompt_arguments(std::string_view json) {
  return nuv_core::json::parse(json).value();
}

TEST(McpPrompts, TextsAndTheArgumentRule) {
  const mcp::ProjectPrompts prompts;
  struct PromptCase {
    std::string name;
    std::string arguments;
    std::string want;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  // A required argument that is blank, empty, missing or not a string gives the same message. One
  // that passes is inserted as it came: " drop orders.status " keeps both outer spaces, which is
  // why the wanted text has two spaces after the colon. Unknown keys such as `extra` are ignored.
  // The optional `model` treats " " like a missing one, and prompt names are case-sensitive.
  const PromptCase cases[] = {
      {"assess_change_impact", R"({"change":"  "})", "invalid: `change` is required"},
      {"assess_change_impact", R"({"change":5})", "invalid: `change` is required"},
      {"assess_change_impact", R"({})", "invalid: `change` is required"},
      {"review_breaking_changes", R"({"base_dir":""})", "invalid: `base_dir` is required"},
      {"answer_data_question", R"({"other":"x"})", "invalid: `question` is required"},
      {"assess_change_impact", R"({"change":" drop orders.status ","extra":1})",
       "I plan this change to the dbt project:  drop orders.status \n\nUsing the NUV tools:\n1. Find the exact models and "
       "columns involved with `nuv_search`.\n2. Call `nuv_impact` with them (`MODEL.COLUMN=modified|removed|added`).\n"
       "3. List the models that must run and why, and the readers that can be skipped.\n4. Call out opaque models "
       "(lineage unknown): they must be assumed affected.\n5. Say which tests and downstream consumers to check before "
       "merging."},
      {"review_breaking_changes", R"({"base_dir":"prod/target"})",
       "Compare the current build with the one in `prod/target` using `nuv_impact` with `base_dir`. For every changed "
       "column, say whether",
       true},
      {"add_missing_tests", R"({})",
       "Call `nuv_test_gaps` and review each suggestion. For the ones that hold, add the dbt tests to the model's "
       "properties YAML (the snippets are ready to paste), then run `dbt parse` and check `nuv_erd` shows the keys and "
       "relationships as tested. Explain any suggestion you reject."},
      {"add_missing_tests", R"({"model":"orders"})", "Call `nuv_test_gaps` with `model: orders` and review", true},
      {"add_missing_tests", R"({"model":" "})", "Call `nuv_test_gaps` and review", true},
      {"Add_Missing_Tests", R"({})", "not found"},
  };
  for (const PromptCase& c : cases) {
    const std::string text = prompt_text_of(prompts.get(c.name, prompt_arguments(c.arguments)));
    // Long prompts are pinned only as far as the argument changes their wording; the others must
    // match to the last character.
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.want)) << c.name << " " << c.arguments << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name << " " << c.arguments;
    }
  }
  const std::string question = prompt_text_of(prompts.get("answer_data_question", prompt_arguments(R"({"question":"who?"})")));
  EXPECT_TRUE(question.starts_with("Question about our data: who?\n\nI don't know the dbt project")) << question;
  EXPECT_TRUE(question.ends_with("(e.g. how \"last month\" or \"active\" is defined). If the data can't answer the "
                                 "question, say so rather than guessing."))
      << question;
  // Two of the seven line feeds are in the opening checked above and none are in the ending, so
  // this pins five in the middle without spelling that part out.
  EXPECT_EQ(std::count(question.begin(), question.end(), '\n'), 7);

  // Must be an ASSERT: the indexing below is unchecked, so the test has to stop on a shorter list.
  ASSERT_EQ(prompts.list().size(), 4u);
  EXPECT_EQ(prompts.list()[3].arguments.at(0).required, false);
  EXPECT_EQ(prompts.list()[0].arguments.at(0).name, "change");
}

TEST(McpResources, UrisMatchedExactly) {
  auto project = std::make_shared<nuv_cli::commands::mcp_tools::Project>();
  // A directory name under the temporary directory that this test never creates, so the reads
  // below find no artifacts.
  project->target_dir = std::filesystem::path(::testing::TempDir()) / "mcp-resources-no-target";
  const mcp::ProjectResources resources(project);
  ASSERT_EQ(resources.list().size(), 3u);
  EXPECT_EQ(resources.list()[0].uri, "nuv://project/summary");
  EXPECT_EQ(resources.list()[1].mime_type, "text/vnd.mermaid");
  EXPECT_EQ(resources.list()[2].uri, "nuv://lineage/graph");
  ASSERT_EQ(resources.templates().size(), 1u);
  EXPECT_EQ(resources.templates()[0].uri_template, "nuv://node/{id}");

  // Near misses that must not match: a node form with an empty id, a scheme or path in another
  // case, a trailing slash, a query string and the empty URI.
  for (const std::string_view uri : {"nuv://node/", "NUV://erd", "nuv://erd/", "nuv://ERD", "nuv://project/summary?x=1", ""}) {
    EXPECT_TRUE(std::holds_alternative<nuv_mcp::ResourceRead::NotFound>(resources.read(uri).value)) << uri;
  }
  // Without artifacts each form is found, and fails with its handler's text.
  for (const std::string_view uri : {"nuv://project/summary", "nuv://erd", "nuv://lineage/graph", "nuv://node/model.a.b"}) {
    // Failed rather than NotFound is the proof that the URI was recognised: the handler ran and
    // stopped at the absent manifest.
    const nuv_mcp::ResourceRead read = resources.read(uri);
    const auto* failed = std::get_if<nuv_mcp::ResourceRead::Failed>(&read.value);
    // Ends the test on a wrong alternative, since the next line dereferences the pointer.
    ASSERT_NE(failed, nullptr) << uri;
    EXPECT_NE(failed->message.find("no manifest.json"), std::string::npos) << uri << ": " << failed->message;
  }
}

TEST(McpResources, ContentOfEachOutcome) {
  // A JSON outcome is laid out with two-space indents and no final line feed, even though the
  // tool's value was parsed from compact text.
  const nuv_mcp::ResourceRead json = mcp::resource_content(nuv_mcp::ToolOutput::json(nuv_core::json::parse(R"({"a":[1]})").value()), "application/json");
  EXPECT_EQ(std::get<nuv_mcp::ResourceContent>(json.value).text, "{\n  \"a\": [\n    1\n  ]\n}");
  // The structured value 1 does not show up in the resource: only the text is passed on, its final
  // line feed included, with the MIME type given by the caller.
  const nuv_mcp::ResourceRead text = mcp::resource_content(nuv_mcp::ToolOutput::text("erDiagram\n", Value(1)), "text/vnd.mermaid");
  EXPECT_EQ(std::get<nuv_mcp::ResourceContent>(text.value).text, "erDiagram\n");
  EXPECT_EQ(std::get<nuv_mcp::ResourceContent>(text.value).mime_type, "text/vnd.mermaid");
  // An error outcome becomes Failed with the bare message. `std::get` throws on another
  // alternative, so a wrong kind fails the test too.
  const nuv_mcp::ResourceRead error = mcp::resource_content(nuv_mcp::ToolOutput::error("boom"), "application/json");
  EXPECT_EQ(std::get<nuv_mcp::ResourceRead::Failed>(error.value).message, "boom");
}

}  // namespace
