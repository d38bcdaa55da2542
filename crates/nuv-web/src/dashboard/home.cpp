// The home view: tiles, the nodes that need attention, the newest runs and a summary of the next
// build; and the empty state every dashboard document reports when there is nothing to show.

#include <nuv_web/dashboard/views.hpp>

#include "dashboard/json_pieces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;

namespace {

// Takes the place of the plan's own error text in the plan summary when show_errors is false.
constexpr std::string_view k_plan_failed = "the plan couldn't be made; see the server log";

// Gives the kind of attention a build reason calls for. An empty result means this reason alone
// doesn't list the node, so attention_with goes on to the node's next reason. Opaque never comes
// from here: those items are made from the list of opaque models.
std::optional<AttentionKind> attention_kind_of(cs::ReasonCode code) {
  switch (code) {
    case cs::ReasonCode::CodeChanged:
    case cs::ReasonCode::ChecksChanged: return AttentionKind::Changed;
    case cs::ReasonCode::CodeEvidenceIncomplete:
    case cs::ReasonCode::UnknownDependency:
    case cs::ReasonCode::MissingDataEvidence:
    case cs::ReasonCode::RelationUnverified: return AttentionKind::Unknown;
    default: return std::nullopt;
  }
}

// Every full run id of the run records replaced by its first 8 characters, in record order.
std::string shorten_record_ids(const Recorded& recorded, std::string text) {
  for (const RunRecord& record : *recorded.runs) {
    text = json_pieces::replace_all(std::move(text), record.run_id, first_characters(record.run_id, 8));
  }
  return text;
}

// The map is ordered, so the kinds come in byte order of their names and the note is stable
// between renders. The plural is a plain "s" for every count but 1: {model: 3, test: 1} gives "3
// models", the dot, then "1 test".
std::string nodes_note(const std::map<std::string, std::uint64_t, std::less<>>& kinds) {
  if (kinds.empty()) return "nothing to build";
  std::string note;
  for (const auto& [kind, count] : kinds) {
    if (!note.empty()) note += " \u00b7 ";
    note += fmt::format("{} {}{}", count, kind, count == 1 ? "" : "s");
  }
  return note;
}

// `names` holds the first names of the `built` nodes.
std::string built_note(const std::vector<std::string>& names, std::uint64_t built) {
  // The names may be fewer than the nodes built, because the list is capped at
  // k_recent_built_names, so the remainder is worked out from `built` and not from the list's
  // size. With 7 built and the first name "a" the note is "a + 6 more".
  if (names.empty()) return "nothing built";
  if (built == 1) return names[0];
  // The size check keeps names[1] in range. Two nodes built with one name at hand fall through to
  // "a + 1 more".
  if (built == 2 && names.size() > 1) return names[0] + " and " + names[1];
  return fmt::format("{} + {} more", names[0], built - 1);
}

using json_pieces::optional_count;
using json_pieces::optional_text;

// Writes both `last_run` and the items of `runs`, so the two have the same shape in the document.
void write_recent_run(nuv_core::json::Writer& out, const RecentRun& run) {
  out.begin_object();
  out.key("snapshot").unsigned_integer(run.snapshot.value);
  out.key("run_id").string(run.run_id);
  out.key("short_run_id").string(run.short_run_id);
  out.key("recorded_at");
  cs::write_json(out, run.recorded_at);
  out.key("command");
  optional_text(out, run.command);
  out.key("built").unsigned_integer(run.built);
  out.key("kept").unsigned_integer(run.kept);
  out.key("built_names").string_array(run.built_names);
  out.key("outcome").string(run.outcome);
  out.end_object();
}

}  // namespace

std::string_view to_string(AttentionKind kind) {
  switch (kind) {
    case AttentionKind::Changed: return "changed";
    case AttentionKind::Unknown: return "unknown";
    case AttentionKind::Opaque: return "opaque";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // checks switches can point out a new kind that has no text here.
  return "changed";
}

// Pairs the store's state with the text for an empty page. The second part is absent in one case
// alone: a store that was read and holds at least one run. With show_errors false, the error texts
// of the store and the project are replaced by a pointer to the server log.
std::pair<StoreState, std::optional<EmptyState>> Dashboard::empty_state(bool show_errors) const {
  const std::vector<CommandHint> two_hints{
      command_hint("nuv state build", "plans, builds what changed, and records the run"),
      command_hint("nuv state record", "records a build you ran yourself, from its run results")};
  constexpr std::string_view no_runs_title = "No runs recorded yet";
  if (std::holds_alternative<NoStore>(state)) {
    return {StoreState::NoStore,
            EmptyState{std::string(no_runs_title),
                       "NUV keeps the last successful build of every node in a local state store. There isn't one "
                       "yet, so there are no runs, reuse or plan to show. Record a first run in a terminal; this page "
                       "updates when it's done.",
                       two_hints}};
  }
  if (const auto* unreadable = std::get_if<Unreadable>(&state)) {
    return {StoreState::Unreadable,
            EmptyState{"The state store can't be read",
                       show_errors ? fmt::format("{}. Nothing was changed.", unreadable->error)
                                   : std::string("See the server log. Nothing was changed."),
                       {command_hint("nuv state doctor", "says what is wrong with the store and how to recover")}}};
  }
  if (const auto* project_error = std::get_if<ProjectUnreadable>(&state)) {
    // The message is joined from two pieces. The second brings its own leading space, so a project
    // error without a fix leaves no stray blank at the end.
    const std::string first = show_errors ? fmt::format("{}.", project_error->error) : "See the server log.";
    const std::string second = project_error->fix ? fmt::format(" To fix it: {}.", *project_error->fix) : "";
    return {StoreState::ProjectUnreadable,
            EmptyState{"The project can't be read",
                       fmt::format("{} The state store wasn't opened: without the project, which state to show "
                                   "isn't known.{}",
                                   first, second),
                       {}}};
  }
  // The three other states have returned by now. A new alternative in `state` needs its own branch
  // above, or std::get throws std::bad_variant_access here.
  const Recorded& recorded = std::get<Recorded>(state);
  if (!recorded.runs->empty()) return {StoreState::Recorded, std::nullopt};
  return {StoreState::NoRuns,
          EmptyState{std::string(no_runs_title),
                     fmt::format("The state store has no runs for {} yet. Record a first run in a terminal; this page "
                                 "updates when it's done.",
                                 scope),
                     two_hints}};
}

// Counts the nodes to build by their first reason. Each such node is counted once, however many
// reasons it has, so the counts add up to the `build` number that render_home_with puts in the
// same summary.
std::vector<ReasonCount> builds_for(const std::vector<cs::PlanEntry>& entries) {
  std::array<std::uint64_t, cs::k_reason_code_count> counts{};
  for (const cs::PlanEntry& entry : entries) {
    if (entry.action != cs::PlanAction::Build) continue;
    // A node to build without any reason is still counted, under UnknownDependency; leaving it out
    // would make the sum fall short of the builds.
    const cs::ReasonCode code = entry.reasons.empty() ? cs::ReasonCode::UnknownDependency : entry.reasons.front().code;
    // The code's numeric value is the index, so the enumerators must run from 0 without passing
    // k_reason_code_count.
    ++counts[static_cast<std::size_t>(code)];
  }
  std::vector<ReasonCount> out;
  for (std::size_t index = 0; index < counts.size(); ++index) {
    if (counts[index] == 0) continue;
    const auto code = static_cast<cs::ReasonCode>(index);
    out.push_back(ReasonCount{code, variant_label(code), counts[index]});
  }
  // The list was filled in code order and the sort is stable, so equal counts stay in that order.
  // Counts of 2, 5 and 2 for codes 0, 1 and 2 come out as codes 1, 0, 2.
  std::stable_sort(out.begin(), out.end(), [](const ReasonCount& a, const ReasonCount& b) { return a.count > b.count; });
  return out;
}

std::pair<std::vector<AttentionItem>, std::uint64_t> Dashboard::attention() const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr) return attention_with(nullptr);
  const PlanResult plan = recorded->load_plan();
  return attention_with(&plan);
}

// Returns at most five items and the number left out. The plan may be null or hold an error: the
// opaque models are then still listed, and just the items that come from plan entries are missing.
// Without recorded runs the result is empty, whatever the plan says.
std::pair<std::vector<AttentionItem>, std::uint64_t> Dashboard::attention_with(const PlanResult* plan) const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr || recorded->runs->empty()) return {};
  // A candidate points at its entry and reason (or opaque model); only the five shown get their
  // texts, since shortening the run ids in a reason is a search for every recorded run.
  struct Candidate {
    AttentionKind kind;
    std::size_t rank;
    // A candidate from the plan has `entry` and `reason` set and `node` null; one from an opaque
    // model has the reverse. The loop that makes the items tells them apart by `node`. The
    // pointers lead into the plan and the opaque list, so they mustn't outlive this call.
    const cs::PlanEntry* entry;
    const cs::Reason* reason;
    const OpaqueNode* node;
  };
  std::vector<Candidate> candidates;
  // Indexed by AttentionKind, so a fourth kind needs a larger array here and another term in
  // `total` below.
  std::array<std::size_t, 3> per_kind{};
  const auto add = [&](AttentionKind kind, const cs::PlanEntry* entry, const cs::Reason* reason,
                       const OpaqueNode* node) {
    // The rank is the candidate's place within its own kind, from 1, in the order of the plan's
    // entries or of the opaque list.
    const std::size_t rank = ++per_kind[static_cast<std::size_t>(kind)];
    candidates.push_back(Candidate{kind, rank, entry, reason, node});
  };
  // Two checks: that a plan result was passed at all, and that it holds a plan and not an error.
  if (plan != nullptr && *plan) {
    for (const cs::PlanEntry& entry : (**plan)->entries) {
      if (entry.action != cs::PlanAction::Build) continue;
      for (const cs::Reason& reason : entry.reasons) {
        const auto kind = attention_kind_of(reason.code);
        if (!kind) continue;
        add(*kind, &entry, &reason, nullptr);
        // One item per entry: the first reason that has an attention kind speaks for the node, and
        // its later reasons are passed over.
        break;
      }
    }
  }
  for (const OpaqueNode& node : *opaque) add(AttentionKind::Opaque, nullptr, nullptr, &node);
  // Taking the lowest ranks first shares the five places between the kinds, so a long list of one
  // kind can't push out the others. With 4, 1 and 3 candidates the ranks kept are 1, 1, 1, 2, 2:
  // two, one and two items, and 3 left out. No two candidates share both kind and rank, so it
  // doesn't matter that partial_sort isn't stable.
  const auto by_rank = [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.kind < b.kind;
  };
  const std::size_t shown = std::min<std::size_t>(candidates.size(), 5);
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shown), candidates.end(),
                    by_rank);
  candidates.resize(shown);
  // The chosen five are put back together by kind for display, each kind in its original order.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.rank < b.rank;
  });
  const std::uint64_t total = per_kind[0] + per_kind[1] + per_kind[2];
  std::vector<AttentionItem> items;
  items.reserve(shown);
  for (const Candidate& candidate : candidates) {
    if (candidate.node != nullptr) {
      items.push_back(AttentionItem{candidate.kind, candidate.node->name, candidate.node->id, candidate.node->reason});
    } else {
      items.push_back(AttentionItem{candidate.kind, candidate.entry->name, candidate.entry->node,
                                    capitalized(shorten_record_ids(*recorded, candidate.reason->message))});
    }
  }
  // The counts are unsigned, so the subtraction is made only above 5; with 3 candidates it would
  // wrap to a huge number.
  return {std::move(items), total > 5 ? total - 5 : 0};
}

// Renders with a plan made for `now` when the store has a planner, and falls back to the plan
// loaded with the store when there is no planner or it gives no answer. The warnings come from the
// same source as the plan, so the two belong together on the page.
HomeView Dashboard::home_at(bool show_errors, cs::Timestamp now) const {
  const Recorded* recorded = this->recorded();
  if (recorded != nullptr && recorded->planner) {
    if (std::optional<PlanAnswer> answer = Recorded::plan_at(*this, now)) {
      // `answer` owns the plan and the warnings behind these pointers and lives until the view has
      // been built.
      return render_home_with(show_errors, &answer->plan, &answer->warnings);
    }
  }
  return render_home(show_errors);
}

HomeView Dashboard::render_home(bool show_errors) const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr) return render_home_with(show_errors, nullptr, nullptr);
  const PlanResult plan = recorded->load_plan();
  return render_home_with(show_errors, &plan, &recorded->warnings);
}

// Builds the whole view from the dashboard's state and the plan handed in. `plan` and
// `plan_warnings` are null when nothing is recorded; a non-null `plan` may still hold an error,
// which ends up in the summary instead of failing the page. The recent runs come before the tiles,
// because two tiles are worked out from the newest run.
HomeView Dashboard::render_home_with(bool show_errors, const PlanResult* plan,
                                     const std::vector<std::string>* plan_warnings) const {
  HomeView view;
  std::tie(view.state, view.empty) = empty_state(show_errors);
  view.scope = scope;
  const Recorded* recorded = this->recorded();

  // Where the store is, only where errors may be shown.
  if (show_errors) {
    // Stays null for an unreadable project, which has no store line to give. A line whose full
    // path is empty is left out as well, and the document then has null for `store`.
    const StoreLine* line = nullptr;
    if (const auto* none = std::get_if<NoStore>(&state)) line = &none->line;
    if (const auto* unreadable = std::get_if<Unreadable>(&state)) line = &unreadable->line;
    if (recorded != nullptr) line = &recorded->store;
    if (line != nullptr && !line->full.empty()) view.store = *line;
  }

  // Null both when no plan was passed and when making it failed. The code below tests `made` for a
  // usable plan and goes back to `plan` to find the error.
  const cs::ExecutionPlan* made = plan != nullptr && *plan ? (*plan)->get() : nullptr;
  if (recorded != nullptr) {
    const std::size_t count = std::min<std::size_t>(recorded->runs->size(), 5);
    // The plan's ids, looked up only when a run built a node the plan doesn't hold and the
    // plan's own ids didn't fill its list.
    std::optional<std::unordered_set<std::string_view>> planned;
    // Holds views into the run records and the plan's entries, not copies, one list for each run
    // shown. The ids are first chosen for all the runs and then named in one pass.
    std::vector<std::vector<std::string_view>> listed(count);
    for (std::size_t index = 0; index < count; ++index) {
      const RunRecord& record = (*recorded->runs)[index];
      // The first ids in the order of the plan's entries, then the ids the plan doesn't hold in
      // byte order (the record's order): a walk of the plan that stops once the list is full.
      const std::size_t wanted = std::min(record.built.size(), k_recent_built_names);
      std::vector<std::string_view>& ids = listed[index];
      ids.reserve(wanted);
      if (made != nullptr) {
        for (const cs::PlanEntry& entry : made->entries) {
          if (ids.size() == wanted) break;
          // The search needs `record.built` in byte order. With built {a, c, d} and plan entries
          // d, b, a, the walk takes d and a; c isn't in the plan and is added from the record
          // afterwards, giving d, a, c if three are wanted.
          if (!std::binary_search(record.built.begin(), record.built.end(), entry.node)) continue;
          // Guards against a plan with several entries for one node, which would otherwise fill
          // the list with the same id.
          if (std::find(ids.begin(), ids.end(), std::string_view(entry.node)) != ids.end()) continue;
          ids.emplace_back(entry.node);
        }
      }
      if (ids.size() < wanted) {
        // Filled at most once and then shared by the remaining runs.
        if (made != nullptr && !planned) {
          planned.emplace();
          planned->reserve(made->entries.size());
          for (const cs::PlanEntry& entry : made->entries) planned->insert(entry.node);
        }
        for (const std::string& id : record.built) {
          if (ids.size() == wanted) break;
          // The list isn't full, so the walk above went through the whole plan and has already
          // taken each built id it holds. Without this check those ids would be listed twice.
          if (planned && planned->contains(id)) continue;
          ids.emplace_back(id);
        }
      }
    }
    // Each listed id becomes its name as `names()` gives it (opaque models first, then the
    // entries of the plan held at load, a later name replacing an earlier one); an id without
    // one stays as it is.
    std::unordered_map<std::string_view, std::optional<std::string_view>> known;
    for (const std::vector<std::string_view>& ids : listed) {
      // emplace ignores an id that is already there, so a node built by several of these runs gets
      // one entry.
      for (const std::string_view id : ids) known.emplace(id, std::nullopt);
    }
    const auto name = [&](std::string_view id, std::string_view as) {
      const auto found = known.find(id);
      // Names of nodes that aren't in any of the lists are dropped, which keeps the map small
      // however large the project is.
      if (found != known.end()) found->second = as;
    };
    if (!known.empty()) {
      for (const OpaqueNode& node : *opaque) name(node.id, node.name);
      // This `plan` hides the parameter of the same name. The order of the ids came from the plan
      // passed in, but the names come from the loaded one, so a node found just in the passed plan
      // shows its id unless an opaque model names it. If loading fails, the names from the opaque
      // models remain.
      if (const PlanResult plan = recorded->load_plan()) {
        for (const cs::PlanEntry& entry : (*plan)->entries) name(entry.node, entry.name);
      }
    }
    for (std::size_t index = 0; index < count; ++index) {
      const RunRecord& record = (*recorded->runs)[index];
      RecentRun run;
      run.snapshot = record.snapshot;
      run.run_id = record.run_id;
      run.short_run_id = first_characters(record.run_id, 8);
      run.recorded_at = record.created_at;
      run.built = record.built.size();
      run.kept = record.kept;
      run.built_names.reserve(listed[index].size());
      // at() can't throw, since each listed id was put into the map above.
      for (const std::string_view id : listed[index]) run.built_names.emplace_back(known.at(id).value_or(id));
      view.runs.push_back(std::move(run));
    }
  }
  // Takes the first run shown as the last one made, so the records must come newest first.
  if (!view.runs.empty()) view.last_run = view.runs.front();

  // Tiles.
  std::uint64_t node_total = 0;
  for (const auto& [kind, count] : node_kinds) node_total += count;
  view.tiles.push_back(Tile{"nodes", "Nodes", node_total, nodes_note(node_kinds)});
  if (view.last_run) {
    view.tiles.push_back(Tile{"kept_last_run", "Kept earlier build", view.last_run->kept, "not rebuilt by the last run"});
    view.tiles.push_back(
        Tile{"built_last_run", "Built last run", view.last_run->built, built_note(view.last_run->built_names, view.last_run->built)});
  } else {
    // Without a run the value is absent rather than 0, so "no run yet" can be told from a run that
    // kept or built nothing.
    view.tiles.push_back(Tile{"kept_last_run", "Kept earlier build", std::nullopt, "nothing to compare with yet"});
    view.tiles.push_back(Tile{"built_last_run", "Built last run", std::nullopt, "record a first run"});
  }
  std::optional<std::uint64_t> snapshots;
  // A missing store surely has no snapshots, so this is a real 0. An unreadable store or project
  // leaves the number empty, and the note says "unknown".
  if (std::holds_alternative<NoStore>(state)) snapshots = 0;
  if (recorded != nullptr) snapshots = recorded->snapshots_read;
  std::string snapshots_note;
  if (!snapshots) {
    snapshots_note = "unknown";
  } else if (recorded != nullptr && recorded->more_snapshots) {
    // Reading stopped before the end of the snapshots, so the number is a lower bound and the note
    // says so.
    snapshots_note = fmt::format("at least {}; each keeps only successful builds", *snapshots);
  } else if (*snapshots > 0) {
    snapshots_note = "each keeps only successful builds";
  } else {
    snapshots_note = "none recorded";
  }
  view.tiles.push_back(Tile{"snapshots", "Snapshots", snapshots, std::move(snapshots_note)});

  // Given the same plan as the summary below, so both parts of the page describe one plan.
  std::tie(view.attention, view.attention_more) = attention_with(plan);

  // Present whenever the store was read, even without runs or with a failed plan. In the failed
  // case both counts stay as PlanSummary starts them and `error` is set.
  if (recorded != nullptr) {
    PlanSummary summary;
    if (made != nullptr) {
      summary.based_on = made->based_on;
      for (const cs::PlanEntry& entry : made->entries) {
        if (entry.action == cs::PlanAction::Build) {
          ++summary.build;
        } else {
          // Every action other than Build lands here, so `build` and `reuse` together equal the
          // number of entries.
          ++summary.reuse;
        }
      }
      summary.builds_for = builds_for(made->entries);
    } else if (plan != nullptr) {
      summary.error = show_errors ? plan->error() : std::string(k_plan_failed);
    }
    if (plan_warnings != nullptr) summary.warnings = *plan_warnings;
    view.plan = std::move(summary);
  }

  view.health = {{"healthy", "Healthy", std::nullopt},
                 {"warning", "Warning", std::nullopt},
                 {"failing", "Failing", std::nullopt},
                 {"unknown", "Unknown", std::nullopt}};
  const auto models = node_kinds.find("model");
  // A project without models gives a total of 0. Both coverage entries use this total, as both
  // measure models and not all nodes.
  const std::uint64_t model_total = models == node_kinds.end() ? 0 : models->second;
  view.coverage = {{"tests", "Models with tests", "tested", std::nullopt, model_total},
                   {"descriptions", "Models with descriptions", "described", std::nullopt, model_total}};
  view.modules = modules;
  return view;
}

// Writes the view as one JSON object appended to `out`. Absent sections are written as null, not
// left out, so a reader finds the same top-level keys in each state.
void HomeView::write(std::string& out) const {
  nuv_core::json::Writer json;
  json.begin_object();
  json.key("schema_version").unsigned_integer(schema_version);
  json.key("scope").string(scope);
  json.key("state").string(to_string(state));
  json.key("store");
  if (store) {
    write_json(json, *store);
  } else {
    json.null();
  }
  json.key("empty");
  if (empty) {
    write_json(json, *empty);
  } else {
    json.null();
  }
  json.key("last_run");
  if (last_run) {
    write_recent_run(json, *last_run);
  } else {
    json.null();
  }
  json.key("tiles").begin_array();
  for (const Tile& tile : tiles) {
    json.begin_object();
    json.key("key").string(tile.key);
    json.key("label").string(tile.label);
    json.key("value");
    optional_count(json, tile.value);
    json.key("note").string(tile.note);
    json.end_object();
  }
  json.end_array();
  json.key("runs").begin_array();
  for (const RecentRun& run : runs) write_recent_run(json, run);
  json.end_array();
  json.key("attention").begin_array();
  for (const AttentionItem& item : attention) {
    json.begin_object();
    json.key("kind").string(to_string(item.kind));
    json.key("node").string(item.node);
    json.key("node_id").string(item.node_id);
    json.key("why").string(item.why);
    json.end_object();
  }
  json.end_array();
  json.key("attention_more").unsigned_integer(attention_more);
  json.key("plan");
  if (plan) {
    json.begin_object();
    json.key("based_on");
    // Unwraps the snapshot to its plain number, keeping it absent when the plan isn't based on
    // one.
    optional_count(json, plan->based_on ? std::optional<std::uint64_t>(plan->based_on->value) : std::nullopt);
    json.key("build").unsigned_integer(plan->build);
    json.key("reuse").unsigned_integer(plan->reuse);
    json.key("builds_for").begin_array();
    for (const ReasonCount& count : plan->builds_for) {
      json.begin_object();
      json.key("code").string(cs::to_string(count.code));
      json.key("label").string(count.label);
      json.key("count").unsigned_integer(count.count);
      json.end_object();
    }
    json.end_array();
    json.key("error");
    optional_text(json, plan->error);
    json.key("warnings").string_array(plan->warnings);
    json.end_object();
  } else {
    json.null();
  }
  json.key("health").begin_array();
  for (const HealthCount& entry : health) {
    json.begin_object();
    json.key("key").string(entry.key);
    json.key("label").string(entry.label);
    json.key("count");
    optional_count(json, entry.count);
    json.end_object();
  }
  json.end_array();
  json.key("coverage").begin_array();
  for (const Coverage& entry : coverage) {
    json.begin_object();
    json.key("key").string(entry.key);
    json.key("label").string(entry.label);
    json.key("placeholder").string(entry.placeholder);
    json.key("count");
    optional_count(json, entry.count);
    json.key("total").unsigned_integer(entry.total);
    json.end_object();
  }
  json.end_array();
  json.key("modules").begin_array();
  for (const Module& module : modules) write_json(json, module);
  json.end_array();
  json.end_object();
  // The text is added in one step at the end, after whatever `out` already held.
  out += json.text();
}

}  // namespace nuv_web::dashboard
