// The plan view: what the next build would do, node by node, with the why of one selected node.

#include <nuv_web/dashboard/views.hpp>

#include "dashboard/json_pieces.hpp"

#include <algorithm>

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;

namespace state {

namespace {

// Picks the reason codes for which `plan_row` sets `unknown_evidence`, so that a view can tell a
// decision made for want of evidence from the others. A new code gives false until it's added
// here.
bool reason_lacks_evidence(cs::ReasonCode code) {
  return code == cs::ReasonCode::CodeEvidenceIncomplete || code == cs::ReasonCode::UnknownDependency ||
         code == cs::ReasonCode::MissingDataEvidence || code == cs::ReasonCode::RelationUnverified;
}

// True when the entry carries a `relation_exists` item about the node itself with a value. An item
// about another node's relation, or one without a value, doesn't count.
bool checks_own_relation(const cs::PlanEntry& entry) {
  return std::any_of(entry.evidence.begin(), entry.evidence.end(), [&entry](const cs::Evidence& item) {
    return item.kind == "relation_exists" && item.subject == entry.node && item.value.has_value();
  });
}

}  // namespace

// Turns one plan entry into a display row. The first reason supplies the code, the label and the
// evidence flag, while `why` joins the messages of all reasons, so the order of the reasons
// matters.
PlanRow plan_row(const Dashboard& dashboard, const cs::PlanEntry& entry, std::string_view selected_id) {
  PlanRow row;
  row.node = entry.node;
  row.name = entry.name;
  row.kind = entry.kind;
  row.action = entry.action;
  // An entry without reasons keeps `code` unset, which `PlanView::write` puts out as null.
  if (!entry.reasons.empty()) {
    row.code = entry.reasons.front().code;
    row.reason = variant_label(*row.code);
    row.unknown_evidence = reason_lacks_evidence(*row.code);
  }
  std::string why;
  for (std::size_t index = 0; index < entry.reasons.size(); ++index) {
    if (index > 0) why += "; ";
    why += entry.reasons[index].message;
  }
  // Redacted once after joining, so run ids in any of the messages are shortened.
  row.why = redact_text(dashboard, why);
  // An empty id stands for no selection, and the first test keeps it from matching an entry whose
  // own id is empty.
  row.selected = !selected_id.empty() && entry.node == selected_id;
  return row;
}

// Appends the document to `out` and leaves what was there in place.
void PlanView::write(std::string& out) const {
  using json_pieces::optional_text;
  nuv_core::json::Writer json;
  // A rough size that saves regrowing the buffer, not a limit: 10 rows reserve 256 + 1920 = 2176
  // bytes.
  json.reserve(256 + rows.size() * 192);
  json.begin_object();
  json.key("schema_version").unsigned_integer(schema_version);
  json.key("scope").string(scope);
  json.key("environment").string(environment);
  json.key("target").string(target);
  json.key("state").string(to_string(state));
  json.key("empty");
  if (empty) {
    write_json(json, *empty);
  } else {
    json.null();
  }
  json.key("based_on");
  json_pieces::optional_snapshot(json, based_on);
  json.key("created_at");
  if (created_at) {
    cs::write_json(json, *created_at);
  } else {
    json.null();
  }
  json.key("dry_run").boolean(dry_run);
  json.key("counts").begin_object();
  json.key("total").unsigned_integer(counts.total);
  json.key("build").unsigned_integer(counts.build);
  json.key("reuse").unsigned_integer(counts.reuse);
  json.key("relations_checked").unsigned_integer(counts.relations_checked);
  json.end_object();
  json.key("filter").string(filter);
  json.key("rows").begin_array();
  for (const PlanRow& row : rows) {
    json.begin_object();
    json.key("node").string(row.node);
    json.key("name").string(row.name);
    json.key("kind").string(row.kind);
    json.key("action").string(cs::to_string(row.action));
    json.key("code");
    if (row.code) {
      json.string(cs::to_string(*row.code));
    } else {
      json.null();
    }
    json.key("reason").string(row.reason);
    json.key("why").string(row.why);
    json.key("unknown_evidence").boolean(row.unknown_evidence);
    json.key("selected").boolean(row.selected);
    json.end_object();
  }
  json.end_array();
  json.key("commands").begin_array();
  for (const CommandHint& hint : commands) write_json(json, hint);
  json.end_array();
  json.key("error");
  optional_text(json, error);
  json.key("warnings").string_array(warnings);
  json.key("selected");
  if (selected) {
    selected->serialize(json);
  } else {
    json.null();
  }
  json.end_object();
  out += json.text();
}

}  // namespace state

// Builds the plan page from the plan of the current window. Each early return leaves a view that
// can still be written, with its state, scope and target filled in but no rows.
state::PlanView Dashboard::plan_view(bool show_errors, cs::Timestamp now, std::optional<std::string_view> action,
                                     std::optional<std::string_view> node, const Names& served) const {
  state::PlanView view;
  std::tie(view.state, view.empty) = empty_state(show_errors);
  // Any other action, or none, leaves the filter empty, and an empty filter keeps both kinds of
  // rows.
  if (action == "build") {
    view.filter = "build";
  } else if (action == "reuse") {
    view.filter = "reuse";
  }
  view.scope = scope;
  view.environment = environment;
  view.target = shell("state").target.name;

  std::optional<PlanAnswer> answer = Recorded::plan_at(*this, now);
  if (!answer) return view;
  view.warnings = std::move(answer->warnings);
  if (!answer->plan) {
    // The planner's own message is shown just when errors may be shown; other readers get a fixed
    // sentence.
    view.error = show_errors ? answer->plan.error() : std::string("the plan couldn't be made; see the server log");
    return view;
  }
  // This shared pointer keeps the plan alive for the whole function, which `first_build` needs as
  // it points into the entries.
  const std::shared_ptr<const cs::ExecutionPlan> plan = *answer->plan;
  view.based_on = plan->based_on;
  view.created_at = plan->created_at;
  const Names names_of = why_names(*this, served, plan->entries);

  view.counts.total = plan->entries.size();
  const cs::PlanEntry* first_build = nullptr;
  // Counts over the whole plan whatever the filter, so the totals stay the same when the rows are
  // narrowed. The same pass remembers the first entry that isn't reused.
  for (const cs::PlanEntry& entry : plan->entries) {
    if (entry.action == cs::PlanAction::Reuse) {
      ++view.counts.reuse;
      if (state::checks_own_relation(entry)) ++view.counts.relations_checked;
    } else if (first_build == nullptr) {
      first_build = &entry;
    }
  }
  view.counts.build = view.counts.total - view.counts.reuse;

  std::optional<std::string> selected;
  // A node that was asked for is resolved against the plan, with no fallback to the first build.
  // That default applies when no node was named.
  if (node) {
    selected = resolve_planned_node(*plan, *node);
  } else if (first_build != nullptr) {
    selected = first_build->node;
  }
  // Views the string inside `selected`, so `selected` must not change while the rows are being
  // made.
  const std::string_view selected_id = selected ? std::string_view(*selected) : std::string_view();

  const bool keep_build = view.filter != "reuse";
  const bool keep_reuse = view.filter != "build";
  view.rows.reserve(view.filter == "build" ? view.counts.build : view.filter == "reuse" ? view.counts.reuse : view.counts.total);
  for (const cs::PlanEntry& entry : plan->entries) {
    if (entry.action == cs::PlanAction::Build ? keep_build : keep_reuse) {
      view.rows.push_back(state::plan_row(*this, entry, selected_id));
    }
  }
  // Moves builds ahead of reuses and keeps plan order within both groups: reuse A, build B, reuse
  // C, build D becomes B, D, A, C.
  std::stable_partition(view.rows.begin(), view.rows.end(),
                        [](const state::PlanRow& row) { return row.action == cs::PlanAction::Build; });
  view.commands = {
      command_hint("nuv state build", "plans again, then builds only what's marked Build, and records the run"),
      command_hint("nuv state build --dry-run", "plans as a build would, checking that reused relations still exist")};
  // Works from the full plan, so the selected node gets its explanation even when the filter has
  // dropped its row.
  if (selected) view.selected = why_for(*plan, view.warnings, *selected, names_of);
  return view;
}

}  // namespace nuv_web::dashboard
