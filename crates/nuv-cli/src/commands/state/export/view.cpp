/*
 * Renders a finished export report in two forms: a view of headings, fields and tables for the
 * terminal, and one JSON object for programs. Both read the same members and change none of them.
 * The view is a digest that lists single nodes only when they point at this target, while the JSON
 * carries every choice with its grouped counts. A new report member has to be added to both forms
 * by hand.
 */
#include "commands/state/export/command.hpp"

#include <nuv_cli/present/path_text.hpp>
#include <nuv_cli/present/record_json.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::state_export {

namespace {

using namespace present::view;
using nuv_state::defer::Pointer;

// These words are for the table only; the JSON takes its pointer names from
// nuv_state::defer::to_string, so rewording a label here leaves the JSON as it is.
std::string_view label_of(Pointer pointer) {
  switch (pointer) {
    case Pointer::Unchanged:
      return "unchanged";
    case Pointer::Upstream:
      return "upstream";
    case Pointer::ThisTarget:
      return "this target";
  }
  // Reached only by a value outside the enumerators. Without a default case in the switch, a
  // compiler can still warn when a new enumerator isn't handled.
  return "unchanged";
}

Table pointers_table(const std::vector<PointerGroup>& counts) {
  Table table;
  table.title = "Pointers";
  table.headers = {"points at", "reason", "nodes"};
  for (const PointerGroup& group : counts) {
    // A row is a list of cells and a cell a list of spans, hence the nested braces; the three
    // cells must stay in the order of the headers. Pointers at this target are coloured as
    // additions so that they stand out from the muted rest.
    table.rows.push_back({{styled(std::string(label_of(group.pointer)),
                                  group.pointer == Pointer::ThisTarget ? SpanStyle::Added : SpanStyle::Muted)},
                          {styled(std::string(nuv_state::defer::to_string(group.reason)), SpanStyle::Code)},
                          {text(std::to_string(group.nodes))}});
  }
  return table;
}

std::optional<Table> here_table(const std::vector<nuv_state::defer::PointerChoice>& nodes) {
  Table table;
  table.title = "Pointing at this target";
  table.headers = {"node", "built by run", "at"};
  for (const nuv_state::defer::PointerChoice& choice : nodes) {
    if (choice.pointer != Pointer::ThisTarget) continue;
    table.rows.push_back({{styled(choice.node, SpanStyle::Code)},
                          {text(choice.run_id.value_or(""))},
                          {text(choice.built_at ? nuv_core::state::to_string(*choice.built_at) : "")}});
  }
  // None instead of an empty table lets view() leave out the title and headers altogether.
  if (table.rows.empty()) return std::nullopt;
  return table;
}

}  // namespace

ViewNode ExportReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"State export for dbt"}});
  const std::string written_to = present::path_text(dbt_state);
  Fields fields;
  fields.pairs.emplace_back("written", Spans{styled(written_to, SpanStyle::Code)});
  fields.pairs.emplace_back("upstream", Spans{styled(present::path_text(upstream), SpanStyle::Code)});
  fields.pairs.emplace_back("scope", Spans{styled(scope, SpanStyle::Code)});
  fields.pairs.emplace_back("target", Spans{text(nuv_core::state::to_string(target))});
  // Without a snapshot there is no recorded state to compare with, so the field states the
  // consequence instead of staying blank.
  fields.pairs.emplace_back("recorded state",
                            Spans{text(based_on ? fmt::format("snapshot {}", nuv_core::state::to_string(*based_on))
                                                : std::string("none: every node points upstream"))});
  fields.pairs.emplace_back("relations", Spans{text(relations_checked ? "checked in the warehouse"
                                                                       : "not checked: nothing points at this target")});
  stack.nodes.push_back({std::move(fields)});
  stack.nodes.push_back({pointers_table(counts)});
  if (std::optional<Table> here = here_table(nodes)) stack.nodes.push_back({std::move(*here)});
  for (const std::string& warning : warnings) stack.nodes.push_back({Notice{NoticeLevel::Warning, {text(warning)}}});
  // The commands reuse the text shown in the "written" field, so what the user copies names the
  // same directory.
  stack.nodes.push_back({Line{{text("Use it with "), styled(fmt::format("dbt retry --defer-state {}", written_to), SpanStyle::Code),
                               text(", or add "), styled(fmt::format("--defer-state {}", written_to), SpanStyle::Code),
                               text(" to a deferred run. `--output json` explains every node.")}}});
  return {std::move(stack)};
}

// Keys are written in a fixed order, and counts and nodes keep the order they have in the report,
// so equal reports give equal output.
void ExportReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("dbt_state").string(present::path_text(dbt_state));
  out.key("upstream").string(present::path_text(upstream));
  out.key("scope").string(scope);
  out.key("based_on");
  // The key is already out, so this call has to write a value even when there is no snapshot; the
  // optional itself is passed for that reason.
  present::records::write_json(out, based_on);
  out.key("target");
  nuv_core::state::write_json(out, target);
  out.key("relations_checked").boolean(relations_checked);
  out.key("manifest_sha256").string(manifest_sha256);
  out.key("written");
  out.string_array(written);
  out.key("counts").begin_array();
  for (const PointerGroup& group : counts) {
    out.begin_object();
    out.key("reason").string(nuv_state::defer::to_string(group.reason));
    out.key("pointer").string(nuv_state::defer::to_string(group.pointer));
    out.key("nodes").unsigned_integer(group.nodes);
    out.end_object();
  }
  out.end_array();
  out.key("nodes").begin_array();
  for (const nuv_state::defer::PointerChoice& choice : nodes) nuv_state::defer::write_json(out, choice);
  out.end_array();
  // The key is left out when there are no warnings, so a reader must take its absence as an empty
  // list.
  if (!warnings.empty()) {
    out.key("warnings");
    out.string_array(warnings);
  }
  out.end_object();
}

}  // namespace nuv_cli::commands::state_export
