/*
 * Defines the tools the server offers and wraps their handlers so that an answer stays within size
 * limits. project_tools walks catalogue_entries, turns each entry into a definition with a JSON
 * schema, and pairs it with its handler in a ProjectTool. On a call, the handler runs on the
 * shared project and bounded_answer checks the outcome, replacing an oversized text with an error
 * that suggests a narrower request. The tools share one const project and keep no results between
 * calls.
 */
#include "commands/mcp/tools/catalogue.hpp"

#include "commands/mcp/data/discovery.hpp"
#include "commands/mcp/data/plan.hpp"
#include "commands/mcp/tools/handlers.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <utility>

namespace nuv_cli::commands::mcp_tools {

namespace {

using nuv_core::json::Array;
using nuv_core::json::Object;

// One argument's schema: its members in the order given.
Value catalogue_property(std::initializer_list<nuv_core::json::Member> members) {
  // The braces at the call sites nest: each inner pair is one schema keyword with its value, so a
  // new keyword needs no change here.
  return Value(Object(members));
}

Value catalogue_string_items() {
  return Value(Object{{"type", "string"}});
}

// The words become a JSON array of strings, the form the enum keyword takes.
Value catalogue_enum(std::initializer_list<std::string_view> words) {
  Array items;
  for (std::string_view word : words) items.emplace_back(word);
  return Value(std::move(items));
}

// One row of the catalogue. Rows are filled by position, and several neighbouring fields are
// string views, so swapping two of them compiles and only shows in what the agent reads. The views
// point at string literals, which live as long as the program.
struct CatalogueEntry {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  // Maps each argument name to its schema; object_schema wraps it into the whole input schema.
  Object properties;
  // Each name here should also be a key of the properties, since object_schema copies both without
  // comparing them.
  std::vector<std::string> required;
  Handler handler;
  // Ends the sentence of the error for an oversized answer, after a semicolon, so it is worded as
  // an instruction in lower case and without a full stop.
  std::string_view narrowing;
};

// The order of the rows is the order of the tools in project_tools. Defaults, minimums and
// maximums given here only reach the agent through the schema. The handler is not passed them, so
// changing a number in this table does not change what the handler does.
std::vector<CatalogueEntry> catalogue_entries() {
  std::vector<CatalogueEntry> entries;
  // No arguments at all: the schema gets empty properties and an empty required list.
  // ProjectResources::read calls this same handler with an empty object for the summary resource.
  entries.push_back({"nuv_project_summary", "Project summary",
                     "Start here. The dbt project's version and adapter, how many models, seeds, sources and tests it "
                     "has, how much of it column lineage covers (and how many models are opaque), and whether it uses "
                     "dbt State.",
                     Object{}, {}, project_summary, "ask about one model with `nuv_get_node`"});
  // Only the query is required. An agent that leaves out the limit is told to expect 20 hits, and
  // the schema allows it to ask for 1 to 200.
  entries.push_back({"nuv_search", "Search models and columns",
                     "Find models, seeds, sources and columns by name. Every whitespace-separated term must match; "
                     "prefix matches rank first.",
                     Object{{"query", catalogue_property({{"type", "string"}, {"description", "e.g. `orders amount`"}})},
                            {"limit", catalogue_property({{"type", "integer"},
                                                          {"minimum", 1},
                                                          {"maximum", 200},
                                                          {"default", 20}})}},
                     {"query"}, search, "ask for fewer hits with a smaller `limit` or a longer `query`"});
  // There is no argument that would shorten this answer, so the advice for an oversized one points
  // to another tool, nuv_lineage, with a focus on single columns.
  entries.push_back({"nuv_get_node", "Model columns and their inputs",
                     "Every output column of a model and the upstream columns it comes from (identity, transformation, "
                     "aggregation), plus the columns that shape its rows (joins, filters, grouping), with confidence and "
                     "diagnostics.",
                     Object{{"node", catalogue_property({{"type", "string"}, {"description", "Model name or unique_id"}})}},
                     {"node"}, get_node,
                     "trace fewer columns of this `model` with `nuv_lineage` and a `focus` of `model.column`"});
  // For the two hop counts, absent and 0 mean different things: absent is described as all hops,
  // while 0 is allowed by the minimum and asks for none. That is why neither schema has a default.
  entries.push_back(
      {"nuv_lineage", "Trace column lineage",
       "The part of the column-level lineage graph connected to the given models or columns: upstream sources and "
       "downstream uses. JSON (nodes, node edges, column edges with direct/indirect kinds) or a Mermaid flowchart of "
       "models.",
       Object{{"focus", catalogue_property({{"type", "array"},
                                            {"items", catalogue_string_items()},
                                            {"minItems", 1},
                                            {"description", "`model` or `model.column`, e.g. [\"customers.lifetime_value\"]"}})},
              {"upstream",
               catalogue_property({{"type", "integer"}, {"minimum", 0}, {"description", "Hops upstream (default: all)"}})},
              {"downstream",
               catalogue_property({{"type", "integer"}, {"minimum", 0}, {"description", "Hops downstream (default: all)"}})},
              {"format", catalogue_property({{"type", "string"}, {"enum", catalogue_enum({"json", "mermaid"})}, {"default", "json"}})}},
       {"focus"}, lineage,
       "ask for a narrower `focus` (a `model.column` rather than a whole model, fewer entries) or fewer `upstream` and "
       "`downstream` hops"});
  // Neither argument is required because either one alone can describe the change: a list of
  // columns or another build to compare with. A call with neither also fits the schema, so that
  // case is left to the handler.
  entries.push_back(
      {"nuv_impact", "What must run for a change",
       "Given changed columns (or another build to compare with), which downstream models must run and why (the chain "
       "of column evidence), and which readers can be skipped because they don't use the changed columns. Opaque "
       "models are always included.",
       Object{{"columns", catalogue_property({{"type", "array"},
                                              {"items", catalogue_string_items()},
                                              {"description", "`MODEL.COLUMN[=modified|removed|added]`, e.g. [\"stg_orders.status=removed\"]"}})},
              {"base_dir", catalogue_property({{"type", "string"},
                                               {"description", "Target directory of another build (e.g. production's); every difference is analysed"}})}},
       {}, impact, "name fewer `columns`, one at a time"});
  // The erd resource calls this handler with no arguments and labels the result as Mermaid, so
  // another default format would have to be carried over to ProjectResources::read as well. The
  // depth is described as applying only together with select.
  entries.push_back(
      {"nuv_erd", "Entity-relationship diagram",
       "Keys and relationships between models, seeds, snapshots and sources, from dbt tests (unique, not_null, "
       "relationships) and contract constraints. Each carries its basis: declared, tested, or inferred (only with "
       "`infer`). Mermaid erDiagram by default; JSON or Graphviz DOT on request.",
       Object{{"select", catalogue_property({{"type", "array"},
                                             {"items", catalogue_string_items()},
                                             {"description", "Only these models (names or unique_ids) and their related entities"}})},
              {"depth", catalogue_property({{"type", "integer"},
                                            {"minimum", 0},
                                            {"default", 1},
                                            {"description", "With `select`, how many relationships away to include"}})},
              {"infer", catalogue_property({{"type", "boolean"},
                                            {"default", false},
                                            {"description", "Also propose keys and relationships from naming conventions (labelled inferred)"}})},
              {"all", catalogue_property({{"type", "boolean"}, {"default", false}, {"description", "Include entities without relationships"}})},
              {"format", catalogue_property({{"type", "string"},
                                             {"enum", catalogue_enum({"mermaid", "json", "dot"})},
                                             {"default", "mermaid"}})}},
       {}, erd, "`select` fewer models, with a smaller `depth`"});
  // An absent model means the whole project. The add_missing_tests prompt relies on this when it
  // leaves the model out of its message.
  entries.push_back(
      {"nuv_test_gaps", "Missing tests",
       "Tests worth adding, with evidence and ready-to-paste YAML: keys that look like primary keys but are untested, "
       "unique columns missing not_null, references that look like relationships, and columns used as join keys "
       "downstream that nothing tests.",
       Object{{"model", catalogue_property({{"type", "string"}, {"description", "Only this model"}})},
              {"limit", catalogue_property({{"type", "integer"}, {"minimum", 1}, {"maximum", 500}, {"default", 50}})}},
       {}, test_gaps, "ask about one `model`, or for a smaller `limit`"});
  entries.push_back({"nuv_list_opaque", "Where lineage is unknown",
                     "Models whose column lineage NUV can't determine (Python models, SQL it can't analyze, snapshots), "
                     "with the reason. Changes to anything they read always make them run.",
                     Object{}, {}, list_opaque, "ask about one model with `nuv_get_node`"});
  entries.push_back({"nuv_state_policies", "Freshness policies",
                     "How stale each model may get before new upstream data makes it rebuild, read from the project's "
                     "dbt State configs (lag_tolerance, require_fresh_data_from, build_after), and how each source "
                     "reports new data.",
                     Object{{"model", catalogue_property({{"type", "string"}, {"description", "Only this model"}})}}, {},
                     state_policies, "ask about one `model`"});
  // The file is optional because the server may have been started with an observed export, which
  // the description names as the fallback.
  entries.push_back(
      {"nuv_compare_observed", "Check lineage against the warehouse",
       "Compare static column lineage with what the warehouse recorded (an export of Unity Catalog's "
       "system.access.column_lineage): per model agreement, missed edges, precision and recall.",
       Object{{"observed_file", catalogue_property({{"type", "string"},
                                                    {"description", "CSV or JSON export; defaults to the server's --observed"}})}},
       {}, compare_observed, "compare a smaller export, such as the rows of one day or one schema"});
  // This handler and the next two come from mcp_data but fit the same Handler type, so ProjectTool
  // calls them like the others. The limits are lower than for nuv_search: 10 by default and 50 at
  // most, against 20 and 200.
  entries.push_back(
      {"nuv_find_data", "Find data by meaning",
       "For people who use the data but don't know the project: find the tables and columns that hold what a question "
       "is about, by words in their names and descriptions. Each result says what one row is (its grain).",
       Object{{"query", catalogue_property({{"type", "string"}, {"description", "Words from the question, e.g. `customer lifetime value`"}})},
              {"limit", catalogue_property({{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"default", 10}})}},
       {"query"}, mcp_data::find_data, "ask for a smaller `limit`"});
  // Relationships guessed from naming are off by default, and leaving them out again is the first
  // advice when the answer is too large.
  entries.push_back(
      {"nuv_describe_entity", "Explain a table",
       "A table explained for a data user: its description and warehouse relation, what one row is (the primary key, "
       "possibly several columns), every column with type and description, and which tables it joins to, on which "
       "columns, with cardinality and evidence.",
       Object{{"entity", catalogue_property({{"type", "string"},
                                             {"description", "Table (model, seed, snapshot or source) name or unique_id"}})},
              {"infer", catalogue_property({{"type", "boolean"},
                                            {"default", false},
                                            {"description", "Also show relationships guessed from naming (labelled inferred)"}})}},
       {"entity"}, mcp_data::describe_entity, "leave out `infer`, or ask about its columns with `nuv_search`"});
  // The order of the entities carries meaning: the first is the table whose rows the answer is
  // about. The schema allows one to six of them, and when columns are left out each table's key is
  // described as the selection.
  entries.push_back(
      {"nuv_plan_query", "Plan a SQL query",
       "Join plan and starting SQL for a question over several tables: the most trustworthy join path from the ERD "
       "(tested or declared keys first, then joins the project already makes), composite join conditions, and warnings "
       "where a join repeats rows or its cardinality is unknown. Use its SQL as the skeleton; add filters and measures "
       "using only listed columns.",
       Object{{"entities", catalogue_property({{"type", "array"},
                                               {"items", catalogue_string_items()},
                                               {"minItems", 1},
                                               {"maxItems", 6},
                                               {"description", "Tables to use; the first is the one whose rows the answer is about"}})},
              {"columns", catalogue_property({{"type", "array"},
                                              {"items", catalogue_string_items()},
                                              {"description", "`table.column` to select (default: each table's key)"}})},
              {"infer", catalogue_property({{"type", "boolean"},
                                            {"default", false},
                                            {"description", "Allow joins guessed from naming when nothing better connects the tables"}})}},
       {"entities"}, mcp_data::plan_query, "name fewer `entities` or `columns`"});
  return entries;
}

// Measures by writing the whole value into a temporary string, so the cost grows with the value.
// The result is in bytes, as are the limits it is compared with.
std::size_t compact_size(const Value& value) {
  std::string text;
  nuv_core::json::append_value(text, value, false);
  return text.size();
}

}  // namespace

// The project is held through a shared pointer, so it lives at least as long as any tool made from
// it. It must not be null, because call dereferences it without a test.
ProjectTool::ProjectTool(nuv_mcp::ToolDefinition definition, Handler handler, std::string narrowing,
                         std::shared_ptr<const Project> project)
    : definition_(std::move(definition)),
      handler_(handler),
      narrowing_(std::move(narrowing)),
      project_(std::move(project)) {}

// Gives a copy, so the caller may change or move from it without touching the tool.
nuv_mcp::ToolDefinition ProjectTool::definition() const {
  return definition_;
}

// Arguments reach the handler as they came, without a comparison to the schema here. The limits
// are the defaults declared for bounded_answer.
nuv_mcp::ToolOutput ProjectTool::call(Value arguments) const {
  return bounded_answer(handler_(*project_, arguments), narrowing_);
}

// Splits the outcome into a text and an optional structured copy, then applies one limit to each.
// Too long a text turns the whole answer into an error, while too large a structured copy is
// merely dropped, since the text still carries the answer. Whatever was Json on entry leaves as
// Text.
nuv_mcp::ToolOutput bounded_answer(nuv_mcp::ToolOutput output, std::string_view narrowing, std::size_t max_text,
                                   std::size_t max_structured) {
  std::string text;
  std::optional<Value> structured;
  if (auto* json = std::get_if<nuv_mcp::ToolOutput::Json>(&output.value)) {
    // The text the server would make of the value, made once here; a non-object value is no
    // structured copy, so the server leaves it out either way.
    text = nuv_core::json::to_pretty(json->value);
    // Moved only after the text has been made from it; the other order would print a moved-from
    // value.
    structured = std::move(json->value);
  } else if (auto* shown = std::get_if<nuv_mcp::ToolOutput::Text>(&output.value)) {
    text = std::move(shown->text);
    structured = std::move(shown->structured);
  } else {
    // Neither Json nor Text, so an error: it passes through unchanged, whatever its length.
    return output;
  }
  // Exactly max_text bytes still pass. With a limit of 100, a text of 100 bytes is kept and one of
  // 101 is refused. The text is never cut, as half a JSON document could not be parsed.
  if (text.size() > max_text) {
    return nuv_mcp::ToolOutput::error(
        fmt::format("the answer is {} bytes, over the 1 MiB an agent can take; {}", text.size(), narrowing));
  }
  // Comes after the text check, so a refused answer is not written out a second time just to be
  // measured. The size counted is that of the compact form, not of the indented text.
  if (structured && compact_size(*structured) > max_structured) structured.reset();
  return nuv_mcp::ToolOutput::text(std::move(text), std::move(structured));
}

// All tools made here get the same behaviour hints, so a tool that changed something or reached
// outside systems could not use this function as it is. The title is given twice, once as a field
// of the definition and once among the annotations.
nuv_mcp::ToolDefinition tool_definition(std::string_view name, std::string_view title, std::string_view description,
                                        Value schema) {
  Object annotations;
  annotations.insert_or_assign("title", title);
  // These four are hints for the client: they describe the tool and do not restrict what its
  // handler can do.
  annotations.insert_or_assign("readOnlyHint", true);
  annotations.insert_or_assign("destructiveHint", false);
  annotations.insert_or_assign("idempotentHint", true);
  annotations.insert_or_assign("openWorldHint", false);
  return {std::string(name), std::string(title), std::string(description), std::move(schema), std::move(annotations)};
}

// For nuv_search this gives type object, the properties query and limit, required ["query"] and
// additionalProperties false. Without required names the list is still written, as an empty array.
Value object_schema(const Object& properties, const std::vector<std::string>& required) {
  Array names;
  for (const std::string& name : required) names.emplace_back(name);
  Object schema;
  schema.insert_or_assign("type", "object");
  schema.insert_or_assign("properties", properties);
  schema.insert_or_assign("required", std::move(names));
  // Tells the agent that arguments outside the properties are not accepted, so a new argument has
  // to be added to the catalogue row before a client that follows the schema will send it.
  schema.insert_or_assign("additionalProperties", false);
  return schema;
}

// Builds a fresh set of tools on every call, in catalogue order. The caller owns the tools, and
// each one holds its own reference to the project.
std::vector<std::unique_ptr<nuv_mcp::Tool>> project_tools(std::shared_ptr<const Project> project) {
  std::vector<std::unique_ptr<nuv_mcp::Tool>> tools;
  for (CatalogueEntry& entry : catalogue_entries()) {
    nuv_mcp::ToolDefinition definition = tool_definition(entry.name, entry.title, entry.description,
                                                         object_schema(entry.properties, entry.required));
    // The project is copied, not moved, because the next round needs it again. The narrowing text
    // becomes an owned string, while the definition can be moved since it was made for this tool
    // alone.
    tools.push_back(std::make_unique<ProjectTool>(std::move(definition), entry.handler, std::string(entry.narrowing), project));
  }
  return tools;
}

}  // namespace nuv_cli::commands::mcp_tools
