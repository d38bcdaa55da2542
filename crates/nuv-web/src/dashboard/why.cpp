// The why of one planned node: its verdict, reasons and evidence, the chain of upstream causes,
// its last recorded build, how its fingerprint compares, what is known of its relation, and what
// it reads and what reads it.

#include <nuv_web/dashboard/views.hpp>

#include "dashboard/json_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;
using nuv_core::json::Writer;

namespace {

// This is the one place that draws the line between fact and hint. It decides the fact flag of
// evidence, whether a source version is usable, and how firmly the relation note is worded.
bool is_fact(cs::Exactness exactness) {
  return exactness == cs::Exactness::Semantic || exactness == cs::Exactness::Exact;
}

// An entry also carries evidence about other subjects, such as its parents and sources, so the
// kind alone isn't enough. The first match wins, and the pointer is valid only as long as the
// entry.
const cs::Evidence* own_evidence(const cs::PlanEntry& entry, std::string_view kind) {
  for (const cs::Evidence& item : entry.evidence) {
    if (item.kind == kind && item.subject == entry.node) return &item;
  }
  return nullptr;
}

// Plain comparisons don't depend on the locale and accept any char, including the negative ones
// that text outside ASCII can give.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The explanation tree with every key written, walked with an explicit stack: a chain of causes
// can be as long as the project's longest dependency path.
void write_explanation(Writer& out, const nuv_state::explain::Explanation& root) {
  // next_cause is the index of the cause to open next, so a frame can carry on where it stopped
  // once a cause below it is closed.
  struct Frame {
    const nuv_state::explain::Explanation* node;
    std::size_t next_cause;
  };
  // This leaves both the object and its causes array open. They are closed when the node's last
  // cause has been written, which makes the nesting match the stack.
  const auto open_node = [&out](const nuv_state::explain::Explanation& node) {
    out.begin_object();
    out.key("entry");
    cs::write_json(out, node.entry);
    out.key("causes").begin_array();
  };
  std::vector<Frame> open;
  open_node(root);
  open.push_back({&root, 0});
  while (!open.empty()) {
    Frame& top = open.back();
    if (top.next_cause < top.node->causes.size()) {
      const auto& cause = top.node->causes[top.next_cause];
      // The index must move on before the push, because push_back can reallocate the vector and
      // leave top dangling. The cause itself lives in the tree, so its address holds.
      ++top.next_cause;
      open_node(cause);
      open.push_back({&cause, 0});
      continue;
    }
    // With no causes left the node is closed, and "repeated" therefore comes after the causes. For
    // a root with causes A and B the order is: open root, open A, close A, open B, close B, close
    // root.
    out.end_array();
    out.key("repeated").boolean(top.node->repeated);
    out.end_object();
    open.pop_back();
  }
}

}  // namespace

// The result points into the map or is the id that was passed in, so both have to outlive it.
std::string_view display_name(const Names& names, std::string_view id) {
  const auto found = names.find(id);
  return found == names.end() ? id : std::string_view(found->second);
}

std::string_view grade_of(cs::Exactness exactness) {
  switch (exactness) {
    case cs::Exactness::None: return "unknown";
    case cs::Exactness::Inferred: return "inferred";
    case cs::Exactness::Proxy: return "proxy";
    case cs::Exactness::Semantic: return "semantic";
    case cs::Exactness::Exact: return "exact";
  }
  return "unknown";
}

// Only a string of exactly 64 hex digits is shortened, to its first 12 and an ellipsis. Anything
// else is returned whole, so a value in another form isn't cut to something misleading.
std::string short_digest(std::string_view digest) {
  if (digest.size() == 64 && std::all_of(digest.begin(), digest.end(), is_hex_digit)) {
    return std::string(digest.substr(0, 12)) + "\u2026";
  }
  return std::string(digest);
}

// All ids are tried before any name, so a node whose name equals another node's id can't take its
// place. A name shared by two entries gives none rather than a guess, and such a node can only be
// asked for by its id.
std::optional<std::string> resolve_planned_node(const cs::ExecutionPlan& plan, std::string_view argument) {
  for (const cs::PlanEntry& entry : plan.entries) {
    if (entry.node == argument) return std::string(argument);
  }
  const cs::PlanEntry* named = nullptr;
  for (const cs::PlanEntry& entry : plan.entries) {
    if (entry.name != argument) continue;
    if (named != nullptr) return std::nullopt;
    named = &entry;
  }
  if (named == nullptr) return std::nullopt;
  return named->node;
}

// Later sources overwrite earlier ones: a name in the plan beats the dashboard's, which beats the
// served one. The why page so uses the same names as the plan it explains.
Names why_names(const Dashboard& dashboard, const Names& served, const std::vector<cs::PlanEntry>& entries) {
  Names out = served;
  for (auto& [id, name] : dashboard.names()) out.insert_or_assign(id, std::move(name));
  for (const cs::PlanEntry& entry : entries) out.insert_or_assign(entry.node, entry.name);
  return out;
}

namespace state {

EvidenceView evidence_view(const cs::Evidence& item, const Names& why_names) {
  return EvidenceView{item.kind,           item.subject,          std::string(display_name(why_names, item.subject)),
                      item.value,          item.exactness,        grade_of(item.exactness),
                      is_fact(item.exactness)};
}

std::vector<ParentView> parent_views(const std::vector<cs::Evidence>& evidence, const Names& why_names) {
  std::vector<ParentView> out;
  for (const cs::Evidence& item : evidence) {
    // Evidence of other kinds is passed over, so the result holds one line for each parent
    // decision, in the order of the evidence.
    if (item.kind != "parent_decision") continue;
    std::string decision = item.value.value_or("");
    // This has to be read before the next line moves the text away. A decision without a value
    // becomes an empty text and counts as not building.
    const bool builds = decision.starts_with("build");
    out.push_back(ParentView{item.subject, std::string(display_name(why_names, item.subject)), std::move(decision), builds});
  }
  return out;
}

// Each source has several evidence items, one per detail, and they are gathered into one view by
// subject. The map's keys point into the evidence, which must stay in place meanwhile, and the
// result comes out sorted by source id.
std::vector<SourceView> source_views(const std::vector<cs::Evidence>& evidence, const Names& why_names) {
  std::map<std::string_view, SourceView> by_source;
  for (const cs::Evidence& item : evidence) {
    if (!item.kind.starts_with("source_")) continue;
    auto [at, made] = by_source.try_emplace(item.subject);
    SourceView& view = at->second;
    // Only the first item of a source fills in its id and name; later ones just add their detail,
    // so their order doesn't matter.
    if (made) {
      view.source = item.subject;
      view.name = display_name(why_names, item.subject);
    }
    if (item.kind == "source_data_version") {
      view.version = item.value;
      view.grade = grade_of(item.exactness);
      // A version that is only inferred or a proxy is still shown, but not marked as usable. The
      // same goes for an item without a value.
      view.usable = item.value.has_value() && is_fact(item.exactness);
    } else if (item.kind == "source_version_origin") {
      view.origin = item.value;
    } else if (item.kind == "source_version_strategy") {
      view.strategy = item.value;
    } else if (item.kind == "source_version_skipped") {
      // A source can have several skipped items, so these are collected where the other kinds keep
      // the last value seen.
      if (item.value) view.skipped.push_back(*item.value);
    }
  }
  std::vector<SourceView> out;
  out.reserve(by_source.size());
  for (auto& [source, view] : by_source) out.push_back(std::move(view));
  return out;
}

// Only nodes that depend on the id directly and are themselves built are listed. A reused reader
// is left out, and readers of readers aren't followed.
std::vector<ReaderView> reader_views(const std::vector<cs::PlanEntry>& entries, std::string_view id) {
  std::vector<ReaderView> out;
  for (const cs::PlanEntry& entry : entries) {
    if (entry.action != cs::PlanAction::Build) continue;
    if (std::find(entry.depends_on.begin(), entry.depends_on.end(), id) != entry.depends_on.end()) {
      out.push_back(ReaderView{entry.node, entry.name});
    }
  }
  return out;
}

// The checks go from the most telling to the least: a reason that says the relation is unverified
// wins over any evidence, then missing evidence, then evidence without a value, and only then the
// value itself.
RelationView relation_view(const cs::PlanEntry& entry) {
  for (const cs::Reason& reason : entry.reasons) {
    if (reason.code == cs::ReasonCode::RelationUnverified) return RelationView{"unverified", std::nullopt, "unknown", reason.message};
  }
  const cs::Evidence* exists = own_evidence(entry, "relation_exists");
  // With no evidence the action decides: a reused node wasn't checked, while one that builds
  // doesn't need its relation to exist.
  if (exists == nullptr) {
    if (entry.action == cs::PlanAction::Reuse) return RelationView{"not_checked", std::nullopt, "unknown", "not checked"};
    return RelationView{"not_needed", std::nullopt, "not_applicable", "not needed: it builds"};
  }
  const std::string_view grade = grade_of(exists->exactness);
  // Here the evidence item is present but empty, which is told apart from having no item at all:
  // it keeps the item's own grade and explains the assumption.
  if (!exists->value) {
    return RelationView{"not_checked", std::nullopt, grade,
                        "not checked: this plan is made offline, so reuse assumes the relation built earlier still "
                        "exists. `nuv state build --dry-run` checks."};
  }
  const bool fact = is_fact(exists->exactness);
  // Any value other than "missing" is taken as what was found. A value of "view" reads "found in
  // the warehouse (view)" when it is a fact, and "reported in the warehouse (view), on inferred
  // evidence only" when it was inferred.
  if (*exists->value == "missing") {
    return RelationView{"missing", "missing", grade,
                        fact ? std::string("its table isn't in the warehouse: it builds")
                             : fmt::format("its table seems to be gone ({} evidence): it builds", grade)};
  }
  return RelationView{"present", *exists->value, grade,
                      fact ? fmt::format("found in the warehouse ({})", *exists->value)
                           : fmt::format("reported in the warehouse ({}), on {} evidence only", *exists->value, grade)};
}

// A recorded state may be null; the components that didn't change are then unknown and only the
// changed ones are listed.
FingerprintView fingerprint_view(const cs::PlanEntry& entry, const cs::NodeState* recorded) {
  FingerprintView view;
  if (entry.before) view.before = short_digest(*entry.before);
  if (entry.after) view.after = short_digest(*entry.after);
  // A recorded digest alone doesn't prove that a comparison was made, so the entry's own
  // fingerprint evidence is needed too. Without both, the summary is chosen from the first reason
  // instead.
  const bool compared = entry.before.has_value() && own_evidence(entry, "fingerprint") != nullptr;
  if (compared) {
    const std::set<std::string_view> changed(entry.changed_components.begin(), entry.changed_components.end());
    // The union is needed because a changed component may be missing from the recorded state, for
    // instance when it is new, and an unchanged one is named only there.
    std::set<std::string_view> all = changed;
    if (recorded != nullptr) {
      for (const auto& [name, digest] : recorded->fingerprint.components) all.insert(name);
    }
    for (std::string_view name : all) view.components.push_back(ComponentView{std::string(name), changed.contains(name)});
    // The partition has to be stable to keep the set's alphabetical order within both groups: with
    // a, b and c where only c changed, the result is c, a, b.
    std::stable_partition(view.components.begin(), view.components.end(),
                          [](const ComponentView& component) { return component.changed; });
    view.compared = true;
    // No changed component gives "unchanged since its recorded build", one gives "differs in one
    // part" and three give "differs in 3 parts".
    const std::size_t count = entry.changed_components.size();
    view.summary = count == 0   ? std::string("unchanged since its recorded build")
                   : count == 1 ? std::string("differs in one part")
                                : fmt::format("differs in {} parts", count);
    return view;
  }
  // Only the first reason is looked at, so the order of the reasons decides the summary. An entry
  // without reasons goes to the last branch, where the recorded digest picks the text.
  const std::optional<cs::ReasonCode> first =
      entry.reasons.empty() ? std::nullopt : std::optional(entry.reasons.front().code);
  if (first == cs::ReasonCode::NeverBuilt) {
    view.summary = "no recorded build to compare with";
  } else if (first == cs::ReasonCode::CodeEvidenceIncomplete) {
    view.summary = "not compared: its code can't be fingerprinted completely";
  } else if (first == cs::ReasonCode::TargetChanged) {
    view.summary = "not compared: the recorded state is from another target";
  } else {
    view.summary = entry.before ? "not compared" : "no recorded build to compare with";
  }
  return view;
}

// The tree is flattened depth first, each node before its causes, with the root at depth 0. An
// explicit stack is used here too, so a long chain of causes can't exhaust the call stack.
std::vector<ChainLine> chain_lines(const Dashboard& dashboard, const nuv_state::explain::Explanation& tree) {
  std::vector<ChainLine> out;
  std::vector<std::pair<const nuv_state::explain::Explanation*, std::uint64_t>> pending{{&tree, 0}};
  while (!pending.empty()) {
    // The pair is copied out before pop_back, which destroys the element it came from.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    ChainLine line;
    line.depth = depth;
    line.node = node->entry.node;
    line.name = node->entry.name;
    line.action = node->entry.action;
    line.repeated = node->repeated;
    // A repeated node keeps its line but without reasons and changes, so the chain shows where it
    // comes up again without saying everything twice.
    if (!node->repeated) {
      for (const cs::Reason& reason : node->entry.reasons) line.reasons.push_back(redact_text(dashboard, reason.message));
      line.changed = node->entry.changed_components;
    }
    out.push_back(std::move(line));
    // The causes are pushed in reverse so that the first one is popped first. If the root has
    // causes A and B, and A has cause C, the lines are root, A, C, B with depths 0, 1, 2, 1.
    for (auto cause = node->causes.rbegin(); cause != node->causes.rend(); ++cause) pending.emplace_back(&*cause, depth + 1);
  }
  return out;
}

}  // namespace state

// The result is none when there is no plan to explain or when the argument names no node, or more
// than one, in it.
std::optional<WhyView> Dashboard::why_view(cs::Timestamp now, std::string_view node, const Names& served) const {
  std::optional<PlanAnswer> answer = Recorded::plan_at(*this, now);
  if (!answer || !answer->plan) return std::nullopt;
  // The plan is used by reference through the answer, so the answer has to stay alive until
  // why_for returns.
  const cs::ExecutionPlan& plan = **answer->plan;
  const std::optional<std::string> id = resolve_planned_node(plan, node);
  if (!id) return std::nullopt;
  return why_for(plan, answer->warnings, *id, why_names(*this, served, plan.entries));
}

// This takes a plan and a resolved id, so a caller that already holds both can skip the lookup in
// why_view. An id that can't be explained from the plan gives none.
std::optional<WhyView> Dashboard::why_for(const cs::ExecutionPlan& plan, const std::vector<std::string>& plan_warnings,
                                          std::string_view id, const Names& names_of) const {
  std::optional<nuv_state::explain::Explanation> tree = nuv_state::explain::explain(plan, id);
  if (!tree) return std::nullopt;
  // The entry refers into the tree, which is moved into the view at the end. Everything that reads
  // the entry has to come before that move.
  const cs::PlanEntry& entry = tree->entry;
  WhyView view;
  view.node = entry.node;
  view.name = entry.name;
  view.kind = entry.kind;
  view.action = entry.action;
  view.verdict = entry.name + (entry.action == cs::PlanAction::Reuse ? " would be reused" : " would be built");
  view.based_on = plan.based_on;
  view.warnings = plan_warnings;

  const Recorded* recorded = this->recorded();
  const state::History* history = recorded != nullptr ? recorded->history.get() : nullptr;
  std::optional<cs::NodeState> recorded_state;
  const cs::NodeState* found = nullptr;
  // The node's state is taken from the very snapshot the plan was based on, not from the newest
  // one, so the last build agrees with what the plan compared. Without that snapshot, or when it
  // doesn't hold the node, found stays null.
  if (plan.based_on && history != nullptr) {
    for (const auto& snapshot : history->snapshots) {
      if (snapshot->id != *plan.based_on) continue;
      // The state is kept in a local of the whole function, because found points at it and is
      // still needed for the fingerprint further down.
      if (const std::optional<state::HeldNode> node = snapshot->find(id))
        found = &recorded_state.emplace(node->state());
      break;
    }
  }
  if (found != nullptr) {
    state::LastBuildView last;
    last.snapshot = *plan.based_on;
    // A snapshot also carries nodes built by earlier runs, so the one that built this node is
    // searched for by run id. A plan based on snapshot 12 whose node came from the run of snapshot
    // 9 gives snapshot 12 and built_in 9. If that snapshot isn't in the history, built_in stays
    // empty.
    for (const auto& snapshot : history->snapshots) {
      if (snapshot->run_id == found->run_id) {
        last.built_in = snapshot->id;
        break;
      }
    }
    last.run_id = found->run_id;
    last.short_run_id = first_characters(found->run_id, 8);
    last.built_at = found->built_at;
    if (found->tested) last.tested_in = found->tested->run_id;
    view.last_build = std::move(last);
  }
  view.evidence.reserve(entry.evidence.size());
  for (const cs::Evidence& item : entry.evidence) view.evidence.push_back(state::evidence_view(item, names_of));
  view.fingerprint = state::fingerprint_view(entry, found);
  view.relation = state::relation_view(entry);
  view.sources = state::source_views(entry.evidence, names_of);
  view.parents = state::parent_views(entry.evidence, names_of);
  // The readers of a reused node are left empty.
  if (entry.action == cs::PlanAction::Build) view.readers = state::reader_views(plan.entries, id);
  for (const cs::Reason& reason : entry.reasons) {
    // The message goes through redact_text here, as it does in chain_lines, so a reason reads the
    // same in both lists.
    view.reasons.push_back(state::ReasonView{reason.code, variant_label(reason.code), redact_text(*this, reason.message)});
  }
  view.chain = state::chain_lines(*this, *tree);
  view.commands.push_back(command_hint(fmt::format("nuv state explain {}", entry.name),
                                       "the same explanation in a terminal (--output json for this panel's data)"));
  // This must stay the last use of the tree, since the entry used above refers into it.
  view.explanation = std::move(*tree);
  return view;
}

void WhyView::write(std::string& out) const {
  Writer json;
  serialize(json);
  out += json.text();
}

// The object goes to a writer passed in, so it can be nested in a larger document, while write()
// makes a document of its own. Values that may be absent are written as null, so the set of
// top-level keys is the same for every node.
void WhyView::serialize(Writer& out) const {
  using json_pieces::optional_text;
  out.begin_object();
  out.key("schema_version").unsigned_integer(schema_version);
  out.key("node").string(node);
  out.key("name").string(name);
  out.key("kind").string(kind);
  out.key("action").string(cs::to_string(action));
  out.key("verdict").string(verdict);
  out.key("based_on");
  json_pieces::optional_snapshot(out, based_on);
  out.key("last_build");
  // A node with no recorded build gets null for the whole object, not an object of nulls.
  if (last_build) {
    out.begin_object();
    out.key("snapshot").unsigned_integer(last_build->snapshot.value);
    out.key("built_in");
    json_pieces::optional_snapshot(out, last_build->built_in);
    out.key("run_id").string(last_build->run_id);
    out.key("short_run_id").string(last_build->short_run_id);
    out.key("built_at");
    cs::write_json(out, last_build->built_at);
    out.key("tested_in");
    optional_text(out, last_build->tested_in);
    out.end_object();
  } else {
    out.null();
  }
  out.key("fingerprint").begin_object();
  out.key("compared").boolean(fingerprint.compared);
  out.key("before");
  optional_text(out, fingerprint.before);
  out.key("after");
  optional_text(out, fingerprint.after);
  out.key("components").begin_array();
  for (const auto& component : fingerprint.components) {
    out.begin_object().key("name").string(component.name).key("changed").boolean(component.changed).end_object();
  }
  out.end_array();
  out.key("summary").string(fingerprint.summary);
  out.end_object();
  out.key("relation").begin_object();
  out.key("status").string(relation.status);
  out.key("value");
  optional_text(out, relation.value);
  out.key("grade").string(relation.grade);
  out.key("note").string(relation.note);
  out.end_object();
  out.key("sources").begin_array();
  for (const auto& source : sources) {
    out.begin_object();
    out.key("source").string(source.source);
    out.key("name").string(source.name);
    out.key("version");
    optional_text(out, source.version);
    out.key("grade").string(source.grade);
    out.key("usable").boolean(source.usable);
    out.key("strategy");
    optional_text(out, source.strategy);
    out.key("origin");
    optional_text(out, source.origin);
    out.key("skipped").string_array(source.skipped);
    out.end_object();
  }
  out.end_array();
  out.key("parents").begin_array();
  for (const auto& parent : parents) {
    out.begin_object();
    out.key("node").string(parent.node);
    out.key("name").string(parent.name);
    out.key("decision").string(parent.decision);
    out.key("builds").boolean(parent.builds);
    out.end_object();
  }
  out.end_array();
  out.key("readers").begin_array();
  for (const auto& reader : readers) out.begin_object().key("node").string(reader.node).key("name").string(reader.name).end_object();
  out.end_array();
  out.key("evidence").begin_array();
  for (const auto& item : evidence) {
    out.begin_object();
    out.key("kind").string(item.kind);
    out.key("subject").string(item.subject);
    out.key("subject_name").string(item.subject_name);
    out.key("value");
    optional_text(out, item.value);
    out.key("exactness").string(cs::to_string(item.exactness));
    out.key("grade").string(item.grade);
    out.key("fact").boolean(item.fact);
    out.end_object();
  }
  out.end_array();
  out.key("reasons").begin_array();
  for (const auto& reason : reasons) {
    out.begin_object();
    out.key("code").string(cs::to_string(reason.code));
    out.key("label").string(reason.label);
    out.key("message").string(reason.message);
    out.end_object();
  }
  out.end_array();
  out.key("chain").begin_array();
  for (const auto& line : chain) {
    out.begin_object();
    // The chain is a flat list, so the depth is the only trace of the nesting. The explanation
    // below carries the same causes as a real tree.
    out.key("depth").unsigned_integer(line.depth);
    out.key("node").string(line.node);
    out.key("name").string(line.name);
    out.key("action").string(cs::to_string(line.action));
    out.key("repeated").boolean(line.repeated);
    out.key("reasons").string_array(line.reasons);
    out.key("changed").string_array(line.changed);
    out.end_object();
  }
  out.end_array();
  out.key("explanation");
  write_explanation(out, explanation);
  out.key("commands").begin_array();
  for (const CommandHint& hint : commands) write_json(out, hint);
  out.end_array();
  out.key("warnings").string_array(warnings);
  out.end_object();
}

}  // namespace nuv_web::dashboard
