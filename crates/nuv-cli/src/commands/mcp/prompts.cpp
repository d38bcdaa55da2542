/*
 * Builds ready-made user messages that steer an agent's model through the NUV tools. The list
 * method advertises four prompts with one argument each, and get turns a prompt's name and
 * arguments into the finished text. For a required argument, get first pulls the text out with
 * prompt_argument, then either fills the matching template or replies with the name of what is
 * needed. No state is kept between calls, so they may come in any order. Prompt and argument names
 * are spelled out in both list and get and have to match.
 */
#include "commands/mcp/providers.hpp"

#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace nuv_cli::commands::mcp {

namespace {

// A member that is a string with something besides white space, exactly as sent.
std::optional<std::string_view> prompt_argument(const nuv_core::json::Value& arguments, std::string_view name) {
  const nuv_core::json::Value* value = arguments.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // This is a view, not a copy, so it has to be used while the arguments value is alive; get
  // formats it into a new string before returning.
  const std::string_view text = value->as_string()->view();
  // Trimming serves only the blank test. A text of " orders " is returned with both spaces, while
  // "  " counts as absent, just like a number or a missing member.
  if (nuv_core::text::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

nuv_mcp::PromptReply prompt_text(std::string text) {
  return {nuv_mcp::PromptReply::Text{std::move(text)}};
}

// Invalid differs from NotFound: the prompt exists, but its argument is absent, blank or not a
// string. The three cases share one message, for example "`change` is required".
nuv_mcp::PromptReply prompt_missing(std::string_view name) {
  return {nuv_mcp::PromptReply::Invalid{fmt::format("`{}` is required", name)}};
}

// The change is passed as a format argument, not spliced into the format string, so braces in it
// come out as typed. A literal brace added to the template itself would have to be doubled.
std::string assess_change_impact(std::string_view change) {
  return fmt::format(
      "I plan this change to the dbt project: {}\n"
      "\n"
      "Using the NUV tools:\n"
      "1. Find the exact models and columns involved with `nuv_search`.\n"
      "2. Call `nuv_impact` with them (`MODEL.COLUMN=modified|removed|added`).\n"
      "3. List the models that must run and why, and the readers that can be skipped.\n"
      "4. Call out opaque models (lineage unknown): they must be assumed affected.\n"
      "5. Say which tests and downstream consumers to check before merging.",
      change);
}

// The directory is only quoted in the message. Nothing here opens it or checks that it exists; the
// agent is told to hand it to nuv_impact.
std::string review_breaking_changes(std::string_view base_dir) {
  return fmt::format(
      "Compare the current build with the one in `{}` using `nuv_impact` with `base_dir`. For every changed column, "
      "say whether it is removed, modified or added, which downstream models it reaches and through which columns, "
      "and whether that is likely to break consumers. Group the answer by severity and cite the evidence NUV gives.",
      base_dir);
}

// Step 3 asks for the table whose rows the answer is about first because nuv_plan_query gives its
// first entity that role. Tool names in the steps are plain text, so renaming a tool in the
// catalogue does not change them here.
std::string answer_data_question(std::string_view question) {
  return fmt::format(
      "Question about our data: {}\n"
      "\n"
      "I don't know the dbt project, so use the NUV tools:\n"
      "1. `nuv_find_data` with the question's key words to find candidate tables.\n"
      "2. `nuv_describe_entity` on the best candidates: what one row is (the key may be several columns), the "
      "columns and their meaning, and what each table joins to.\n"
      "3. `nuv_plan_query` with the tables, the one whose rows the answer is about first, and the columns you need.\n"
      "4. Write the final SQL from that plan: keep its joins (every column of a composite key), add filters, grouping "
      "and measures, and use only columns the tools listed. Aggregate before joining where the plan warns that a join "
      "repeats rows.\n"
      "5. Explain the answer's grain, the tables used and why, and any assumption (e.g. how \"last month\" or "
      "\"active\" is defined). If the data can't answer the question, say so rather than guessing.",
      question);
}

// With "orders" the sentence starts "Call `nuv_test_gaps` with `model: orders` and review";
// without a model the insert is empty and it reads "Call `nuv_test_gaps` and review". The insert
// brings its own leading space, so neither form gets a double one.
std::string add_missing_tests(std::optional<std::string_view> model) {
  return fmt::format(
      "Call `nuv_test_gaps`{} and review each suggestion. For the ones that hold, add the dbt tests to the model's "
      "properties YAML (the snippets are ready to paste), then run `dbt parse` and check `nuv_erd` shows the keys and "
      "relationships as tested. Explain any suggestion you reject.",
      model ? fmt::format(" with `model: {}`", *model) : std::string());
}

// Wraps the one argument in a list of one. A prompt with two arguments would need this signature
// to change.
nuv_mcp::PromptDefinition prompt_definition(std::string_view name, std::string_view title, std::string_view description,
                                            nuv_mcp::PromptArgument argument) {
  return {std::string(name), std::string(title), std::string(description), {std::move(argument)}};
}

}  // namespace

// The last value of each argument says whether it is required. It is true for the three that get
// refuses when absent and false for model, so a change to one side needs the same change to the
// other.
std::vector<nuv_mcp::PromptDefinition> ProjectPrompts::list() const {
  return {
      prompt_definition("assess_change_impact", "Assess the impact of a change",
                        "Which models must run, which can be skipped, and what could break, for a change you describe",
                        {"change", "The change, e.g. `drop orders.status` or `rename stg_customers.email`", true}),
      prompt_definition("review_breaking_changes", "Review a build for breaking changes",
                        "Compare this build with another (e.g. production's artifacts) and review every column change "
                        "downstream",
                        {"base_dir", "Target directory of the build to compare with", true}),
      prompt_definition("answer_data_question", "Answer a question about the data",
                        "Find the right tables, explain them, and write SQL for a business question, for someone who "
                        "doesn't know the dbt project",
                        {"question", "The question, e.g. `which customers spent the most last month?`", true}),
      prompt_definition("add_missing_tests", "Add missing tests",
                        "Find untested keys, relationships and join columns, and propose dbt tests",
                        {"model", "Only this model (optional)", false}),
  };
}

// Names are compared exactly, including case. Members of the arguments other than the one a prompt
// looks up are ignored.
nuv_mcp::PromptReply ProjectPrompts::get(std::string_view name, const nuv_core::json::Value& arguments) const {
  if (name == "assess_change_impact") {
    const std::optional<std::string_view> change = prompt_argument(arguments, "change");
    return change ? prompt_text(assess_change_impact(*change)) : prompt_missing("change");
  }
  if (name == "review_breaking_changes") {
    const std::optional<std::string_view> base_dir = prompt_argument(arguments, "base_dir");
    return base_dir ? prompt_text(review_breaking_changes(*base_dir)) : prompt_missing("base_dir");
  }
  if (name == "answer_data_question") {
    const std::optional<std::string_view> question = prompt_argument(arguments, "question");
    return question ? prompt_text(answer_data_question(*question)) : prompt_missing("question");
  }
  // The optional goes straight through, so a blank or non-string model gives the message for the
  // whole project instead of an Invalid reply.
  if (name == "add_missing_tests") return prompt_text(add_missing_tests(prompt_argument(arguments, "model")));
  return {nuv_mcp::PromptReply::NotFound{}};
}

}  // namespace nuv_cli::commands::mcp
