// The State overlay: the plan of this moment (or why there is none) turned into one entry per
// model, seed and snapshot of the served graph, and its compact JSON document.

#include <nuv_web/lineage/overlay.hpp>

#include <nuv_web/server/server.hpp>

#include "dashboard/json_pieces.hpp"

#include <nuv_core/json/writer.hpp>

#include <algorithm>
#include <utility>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;

// Stands in for the real error text when the caller asks for errors not to be shown.
constexpr std::string_view k_hidden_plan_error = "the plan couldn't be made; see the server log";
// Also works as a marker: lineage_overlay_at compares each node's relation with this exact text to
// decide whether the general warning is needed. overlay_not_checked must therefore return it
// unaltered.
constexpr std::string_view k_not_checked =
    "not checked: this page doesn't query the warehouse; `nuv state build --dry-run` checks";
constexpr std::string_view k_unchecked_warning =
    "reuse assumes each relation built earlier still exists: this page didn't check the warehouse (`nuv state build "
    "--dry-run` does)";
constexpr std::string_view k_opaque_default = "Its SQL couldn't be analyzed: column lineage unknown";

// A reuse is settled by the action alone, before any reason is read. Otherwise only the first
// reason counts, so the order of the plan's reasons matters: UnknownDependency followed by
// NeverBuilt gives Unknown, the reverse gives NeverBuilt. An entry to build with no reasons is
// Unknown.
Decision overlay_decision(const cs::PlanEntry& entry) {
  if (entry.action == cs::PlanAction::Reuse) return Decision::Reuse;
  if (entry.reasons.empty()) return Decision::Unknown;
  switch (entry.reasons.front().code) {
    case cs::ReasonCode::NeverBuilt:
      return Decision::NeverBuilt;
    case cs::ReasonCode::CodeEvidenceIncomplete:
    case cs::ReasonCode::UnknownDependency:
    case cs::ReasonCode::MissingDataEvidence:
    case cs::ReasonCode::RelationUnverified:
      return Decision::Unknown;
    // A reason code not listed above falls here and shows as a plain Build, so a new code that
    // means missing knowledge must be added to the Unknown group.
    default:
      return Decision::Build;
  }
}

// The newest listed run whose sorted `built` list holds the id.
std::optional<lineage::LastBuilt> last_built_of(std::string_view id, std::span<const RunRecord> runs) {
  // Returns at the first match, so the runs have to come newest first. The binary search likewise
  // relies on `built` being sorted in ascending order; std::less<> lets it compare the view
  // without making a string.
  for (const RunRecord& run : runs) {
    if (!std::binary_search(run.built.begin(), run.built.end(), id, std::less<>{})) continue;
    return lineage::LastBuilt{run.snapshot.value, first_characters(run.run_id, 8), run.target};
  }
  return std::nullopt;
}

}  // namespace

// Cuts full run ids inside the message to their first eight characters, the same short form
// last_built_of gives. Only ids of the runs passed in are replaced; the id of any other run stays
// whole.
lineage::OverlayReason overlay_reason(const cs::Reason& reason, std::span<const RunRecord> runs) {
  std::string message = reason.message;
  for (const RunRecord& run : runs) {
    message = json_pieces::replace_all(std::move(message), run.run_id, first_characters(run.run_id, 8));
  }
  return lineage::OverlayReason{reason.code, variant_label(reason.code), capitalized(message)};
}

// Takes the first source available: the plan's entry, then the fallback that explains a missing
// plan, then a fixed "not planned" text for a node the plan leaves out. Each way fills in a
// summary and a decision, so callers needn't handle an undecided node.
OverlayEntry overlay_entry(const cs::PlanEntry* entry, const lineage::OverlayFallback* fallback,
                           std::span<const RunRecord> runs) {
  OverlayEntry out;
  if (entry != nullptr) {
    out.reasons.reserve(entry->reasons.size());
    for (const cs::Reason& reason : entry->reasons) out.reasons.push_back(overlay_reason(reason, runs));
    // Summary and decision both come from the first reason, which keeps the label in step with the
    // decision. A reused entry without reasons reads "no reason given" but is still Reuse.
    out.summary = out.reasons.empty() ? std::string("no reason given") : out.reasons.front().label;
    out.changed_components = entry->changed_components;
    out.decision = overlay_decision(*entry);
    return out;
  }
  if (fallback != nullptr) {
    out.summary = fallback->label;
    out.reasons.push_back({fallback->code, fallback->label, fallback->message});
    out.decision = fallback->decision;
    return out;
  }
  out.summary = "not planned";
  out.reasons.push_back(
      {std::nullopt, "not planned", "The plan doesn't cover this node, so what the next run does with it isn't known."});
  out.decision = Decision::Unknown;
  return out;
}

// Only a reuse depends on a relation built earlier, so other actions give nothing. The first
// relation_exists evidence is the one consulted, and if it has no value the answer is the same as
// with no evidence: not checked.
std::optional<std::string> overlay_not_checked(const cs::PlanEntry& entry) {
  if (entry.action != cs::PlanAction::Reuse) return std::nullopt;
  const auto found = std::find_if(entry.evidence.begin(), entry.evidence.end(),
                                  [](const cs::Evidence& item) { return item.kind == "relation_exists"; });
  if (found != entry.evidence.end() && found->value) return "checked: in the warehouse (" + *found->value + ")";
  return std::string(k_not_checked);
}

// Carries no reason code, which the JSON shows as null, and leaves the decision Unknown because
// without a plan nothing is known about the node.
lineage::OverlayFallback overlay_plan_unavailable(std::string message) {
  return lineage::OverlayFallback{"plan unavailable", std::move(message), std::nullopt, Decision::Unknown};
}

// Works in three steps: the dashboard's state yields either a plan or a fallback, lookup tables
// are built from what is held, and the snapshot's nodes are then walked to make the entries. The
// graph decides which nodes appear, so a plan entry for an id outside it is left out.
lineage::LineageOverlay Dashboard::lineage_overlay_at(const server::Snapshot& snapshot, bool show_errors,
                                                      cs::Timestamp now) const {
  lineage::LineageOverlay overlay;
  std::optional<lineage::OverlayFallback> fallback;
  std::optional<PlanAnswer> answer;
  const auto shown_error = [show_errors](const std::string& text) {
    return show_errors ? text : std::string(k_hidden_plan_error);
  };
  // With no store there is nothing to be unsure about: every node counts as NeverBuilt, not
  // Unknown, and no error is set.
  if (std::holds_alternative<NoStore>(state)) {
    fallback = lineage::OverlayFallback{
        variant_label(cs::ReasonCode::NeverBuilt),
        "No state store yet: no build is recorded, so every node builds. Record a first run with `nuv state build`.",
        cs::ReasonCode::NeverBuilt, Decision::NeverBuilt};
  } else if (const auto* unreadable = std::get_if<Unreadable>(&state)) {
    overlay.state = StoreState::Unreadable;
    overlay.error = shown_error(unreadable->error);
    fallback = overlay_plan_unavailable(
        "The state store can't be read, so the plan couldn't be made: every node would build. `nuv state doctor` says "
        "what is wrong.");
  } else if (const auto* project = std::get_if<ProjectUnreadable>(&state)) {
    overlay.state = StoreState::ProjectUnreadable;
    overlay.error = shown_error(project->error);
    fallback = overlay_plan_unavailable(
        "The project can't be read, so the plan couldn't be made: every node would build.");
  } else if (const Recorded* store = recorded()) {
    overlay.state = store->runs->empty() ? StoreState::NoRuns : StoreState::Recorded;
    answer = Recorded::plan_at(*this, now);
    // The answer can be absent, hold an error or hold a plan. Only the last fills in the plan's
    // fields; the other two share the fallback below, but just the error case has a text to
    // report.
    if (answer && answer->plan) {
      const cs::ExecutionPlan& plan = **answer->plan;
      if (plan.based_on) overlay.based_on = plan.based_on->value;
      overlay.planned_at = plan.created_at;
      overlay.warnings = answer->warnings;
    } else {
      if (answer) overlay.error = shown_error(answer->plan.error());
      fallback = overlay_plan_unavailable(
          "The plan couldn't be made, so whether this node would be reused isn't known: it would build.");
    }
  }

  // The keys and values are views into the dashboard's opaque list, and nothing is copied until a
  // node uses its reason. If an id is listed twice, emplace keeps the first reason.
  std::map<std::string_view, std::string_view, std::less<>> opaque_reasons;
  for (const OpaqueNode& node : *opaque) opaque_reasons.emplace(node.id, node.reason);
  const dashboard::state::HeldSnapshot* newest = nullptr;
  // Stays empty unless the store is recorded; then no node gets a last build and no run id is
  // shortened. The newest snapshot is taken from the front of the history, and the raw pointer
  // doesn't own it.
  std::span<const RunRecord> runs;
  if (const Recorded* store = recorded()) {
    runs = *store->runs;
    if (store->history && !store->history->snapshots.empty()) newest = store->history->snapshots.front().get();
  }
  std::map<std::string_view, const cs::PlanEntry*, std::less<>> entries;
  // The map points into the plan that `answer` holds, so `answer` must stay alive and unchanged
  // until the loop below is done. Without a plan the map is empty and each node takes the
  // fallback.
  if (answer && answer->plan) {
    for (const cs::PlanEntry& entry : (*answer->plan)->entries) entries.emplace(entry.node, &entry);
  }

  for (const nuv_lineage::exports::GraphNode& node : snapshot.document.nodes) {
    // Sources are skipped before the counting, so they appear neither in the nodes nor in the
    // counts.
    if (node.kind == nuv_lineage::graph::NodeKind::Source) continue;
    const auto planned = entries.find(node.id);
    const cs::PlanEntry* entry = planned == entries.end() ? nullptr : planned->second;
    OverlayEntry decided = overlay_entry(entry, fallback ? &*fallback : nullptr, runs);
    lineage::OverlayNode out;
    out.decision = decided.decision;
    out.summary = std::move(decided.summary);
    out.reasons = std::move(decided.reasons);
    out.changed_components = std::move(decided.changed_components);
    out.last_built = last_built_of(node.id, runs);
    if (node.opaque) {
      const auto reason = opaque_reasons.find(node.id);
      // The node's own flag decides whether this is set; the list only supplies the wording, with
      // a general sentence for a flagged node it doesn't mention.
      out.opaque = std::string(reason == opaque_reasons.end() ? k_opaque_default : reason->second);
    }
    ++overlay.counts[out.decision];
    // Components, relation and the link to the plan need an entry. For a node without one they
    // stay unset, while the decision, last build and catalog link are still given.
    if (entry != nullptr) {
      // Declared outside the inner blocks because `names` points to it and is read after they end.
      // A null `names` means the newest snapshot is absent or doesn't hold this node.
      std::vector<std::string> recorded_names;
      const std::vector<std::string>* names = nullptr;
      if (newest != nullptr) {
        if (const std::optional<dashboard::state::HeldNode> found = newest->find(node.id)) {
          recorded_names = found->component_names();
          names = &recorded_names;
        }
      }
      out.components = lineage::components(*entry, names);
      out.relation = overlay_not_checked(*entry);
      out.why_href = "state/plan?node=" + catalog::encode_id(node.id);
    }
    out.model_href = "catalog/" + catalog::encode_id(node.id);
    overlay.nodes.insert_or_assign(node.id, std::move(out));
  }
  // Looked for among the entries kept, since a later node of the same id replaces an earlier one.
  const bool unchecked = std::any_of(overlay.nodes.begin(), overlay.nodes.end(),
                                     [](const auto& item) { return item.second.relation == k_not_checked; });
  // Added once for the whole overlay, however many nodes are unchecked.
  if (unchecked) overlay.warnings.emplace_back(k_unchecked_warning);
  return overlay;
}

}  // namespace nuv_web::dashboard

namespace nuv_web::lineage {

namespace {

void write_optional_text(nuv_core::json::Writer& out, const std::optional<std::string>& text) {
  dashboard::json_pieces::optional_text(out, text);
}

}  // namespace

// Merges the recorded and the changed names, flags the changed ones and puts them first, each
// group in alphabetical order. Recorded a, b, c with changed c, d gives c, d, a, b, with c and d
// flagged. Without recorded names the list is empty, even if the entry has changed components.
std::vector<ComponentView> components(const nuv_core::state::PlanEntry& entry, const std::vector<std::string>* recorded) {
  if (recorded == nullptr || recorded->empty()) return {};
  std::vector<std::string> names = *recorded;
  names.insert(names.end(), entry.changed_components.begin(), entry.changed_components.end());
  std::sort(names.begin(), names.end());
  // std::unique drops only neighbouring duplicates, so the sort has to come first; a name both
  // recorded and changed is then listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> changed = entry.changed_components;
  std::sort(changed.begin(), changed.end());
  std::vector<ComponentView> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    // Looked up before the name is moved into the result, since the moved-from string could no
    // longer be searched for.
    const bool is_changed = std::binary_search(changed.begin(), changed.end(), name);
    out.push_back({std::move(name), is_changed});
  }
  // Only the flag is compared, so the sort must be stable to keep the alphabetical order inside
  // both groups.
  std::stable_sort(out.begin(), out.end(),
                   [](const ComponentView& left, const ComponentView& right) { return left.changed && !right.changed; });
  return out;
}

// Writes the same keys on each call, also for values that aren't set, so a reader can count on
// finding them. The document is added to the end of `text`, whose earlier content is kept.
void LineageOverlay::write(std::string& text) const {
  nuv_core::json::Writer out;
  out.begin_object();
  out.key("schema_version").unsigned_integer(schema_version);
  out.key("state").string(dashboard::to_string(state));
  out.key("based_on");
  dashboard::json_pieces::optional_count(out, based_on);
  out.key("planned_at");
  if (planned_at) {
    out.string(nuv_core::state::to_string(*planned_at));
  } else {
    out.null();
  }
  out.key("error");
  write_optional_text(out, error);
  out.key("warnings").begin_array();
  for (const std::string& warning : warnings) out.string(warning);
  out.end_array();
  out.key("counts").begin_object();
  // Only decisions that have an entry in the map are written, so a reader should take a missing
  // one as zero.
  for (const auto& [decision, count] : counts) out.key(dashboard::to_string(decision)).unsigned_integer(count);
  out.end_object();
  out.key("nodes").begin_object();
  for (const auto& [id, node] : nodes) {
    out.key(id).begin_object();
    out.key("decision").string(dashboard::to_string(node.decision));
    out.key("summary").string(node.summary);
    out.key("reasons").begin_array();
    for (const OverlayReason& reason : node.reasons) {
      out.begin_object().key("code");
      // Reasons made from the "not planned" or "plan unavailable" texts have no code, only a label
      // and a message.
      if (reason.code) {
        out.string(nuv_core::state::to_string(*reason.code));
      } else {
        out.null();
      }
      out.key("label").string(reason.label).key("message").string(reason.message).end_object();
    }
    out.end_array();
    out.key("changed_components").begin_array();
    for (const std::string& name : node.changed_components) out.string(name);
    out.end_array();
    out.key("components").begin_array();
    for (const ComponentView& component : node.components) {
      out.begin_object().key("name").string(component.name).key("changed").boolean(component.changed).end_object();
    }
    out.end_array();
    out.key("relation");
    write_optional_text(out, node.relation);
    out.key("last_built");
    // The inner keys exist only when a listed run built the node; otherwise the whole value is
    // null.
    if (node.last_built) {
      out.begin_object();
      out.key("snapshot").unsigned_integer(node.last_built->snapshot);
      out.key("run").string(node.last_built->run);
      out.key("target");
      write_optional_text(out, node.last_built->target);
      out.end_object();
    } else {
      out.null();
    }
    out.key("opaque");
    write_optional_text(out, node.opaque);
    out.key("model_href").string(node.model_href);
    out.key("why_href");
    write_optional_text(out, node.why_href);
    out.end_object();
  }
  out.end_object();
  out.end_object();
  // Taken only after all the objects are closed, when the document is complete.
  text += out.take();
}

}  // namespace nuv_web::lineage
