/*
 * Holds what the dashboard knows about a project and answers from it: run records, history, the
 * current plan, node names and the wording the views share. The values are built by chained
 * `with_` calls on temporaries, each moving its argument in and handing the object on. After that
 * they are read, and what is worked out late sits in shared caches: run ids are gathered once, and
 * plans are made once per 30-second window under a mutex. Views ask `Recorded::plan_at` for a
 * fresh plan, while `names` makes do with the latest one already made. Text meant for display
 * passes through `redact_text`, which shortens the run ids found in the history.
 */
#include <nuv_web/dashboard/model.hpp>

#include <nuv_web/dashboard/views.hpp>

#include "dashboard/json_pieces.hpp"

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/utf8.hpp>

#include <algorithm>
#include <set>

namespace nuv_web::dashboard {

namespace cs = nuv_core::state;

std::string_view to_string(ModuleState state) {
  switch (state) {
    case ModuleState::Ready: return "ready";
    case ModuleState::Available: return "available";
    case ModuleState::NotSetUp: return "not_set_up";
    case ModuleState::Planned: return "planned";
  }
  // Reached just for a value outside the enumerators. With no default case above, a compiler can
  // warn when a new enumerator isn't handled.
  return "planned";
}

std::string_view to_string(StoreState state) {
  switch (state) {
    case StoreState::Recorded: return "recorded";
    case StoreState::NoRuns: return "no_runs";
    case StoreState::NoStore: return "no_store";
    case StoreState::Unreadable: return "unreadable";
    case StoreState::ProjectUnreadable: return "project_unreadable";
  }
  return "no_store";
}

// Splits the snapshot's nodes by run id: a node carrying the snapshot's own id was built by that
// run, the others were carried over from earlier ones. With 10 nodes of which 3 carry the id,
// `built` lists 3 and `kept` is 7.
RunRecord RunRecord::of(cs::SnapshotId id, const cs::StateSnapshot& snapshot) {
  RunRecord record;
  record.run_id = snapshot.run_id;
  for (const auto& [node, state] : snapshot.nodes) {
    if (state.run_id == snapshot.run_id) record.built.push_back(node);
  }
  if (snapshot.target) {
    record.target = snapshot.target->name;
    record.target_kind = snapshot.target->kind;
  }
  record.snapshot = id;
  record.created_at = snapshot.created_at;
  // `built` holds a subset of the nodes, so the unsigned subtraction can't wrap.
  record.kept = snapshot.nodes.size() - record.built.size();
  return record;
}

// Same split as the overload above, for the held form of a snapshot, which carries its own id. The
// two must agree, or a run would read differently depending on how it was loaded.
RunRecord RunRecord::of(const state::HeldSnapshot& snapshot) {
  RunRecord record;
  record.run_id = snapshot.run_id;
  for (const state::HeldNode node : snapshot.nodes()) {
    // The held node gives its id in a form that is turned into an owned string here, so the record
    // doesn't depend on the snapshot staying alive.
    if (node.run_id() == snapshot.run_id) record.built.emplace_back(node.id());
  }
  if (snapshot.target) {
    record.target = snapshot.target->name;
    record.target_kind = snapshot.target->kind;
  }
  record.snapshot = snapshot.id;
  record.created_at = snapshot.created_at;
  record.kept = snapshot.nodes().size() - record.built.size();
  return record;
}

// Numbers the 30-second window `now` falls in, which `plan_at` uses as its cache key: seconds 30
// to 59 give 1, and 60 starts window 2.
std::int64_t plan_window(cs::Timestamp now) {
  const std::int64_t seconds = now.seconds();
  std::int64_t window = seconds / 30;
  // Integer division rounds toward zero, so times before the epoch need a step down to keep
  // windows equally long: -1 gives 0 and becomes -1, while -30 divides evenly and stays -1.
  if (seconds % 30 != 0 && seconds < 0) --window;
  return window;
}

// ---- explain::Explainer ----

namespace explain {

Explainer::Explainer(std::shared_ptr<const nuv_sdk::contracts::error_catalogue::ErrorCatalogue> error_catalogue)
    : catalogue(std::move(error_catalogue)) {}

Explainer Explainer::with_missing_columns(
    std::map<std::string, std::vector<nuv_core::failure::MissingColumn>, std::less<>> map) && {
  // Held as shared and const, so copies of the explainer point at one map and none of them can
  // change it for the others.
  missing_columns = std::make_shared<const decltype(map)>(std::move(map));
  return std::move(*this);
}

Explainer Explainer::with_parents(std::map<std::string, std::vector<std::string>, std::less<>> map) && {
  parents = std::make_shared<const decltype(map)>(std::move(map));
  return std::move(*this);
}

Explainer Explainer::with_artifacts_from(std::optional<std::string> run_id) && {
  artifacts_from = std::move(run_id);
  return std::move(*this);
}

Explainer Explainer::with_retry_state_db(std::optional<std::filesystem::path> path) && {
  retry_state_db = std::move(path);
  return std::move(*this);
}

Explainer Explainer::with_index(nuv_sdk::contracts::error_catalogue::ProjectIndex project_index) && {
  index = std::make_shared<const nuv_sdk::contracts::error_catalogue::ProjectIndex>(std::move(project_index));
  return std::move(*this);
}

}  // namespace explain

// ---- state::LastRun, state::History ----

namespace state {

LastRun LastRun::with_outcome(std::optional<LastRunOutcome> kept) && {
  outcome = std::move(kept);
  return std::move(*this);
}

// `Dashboard::explain_nodes` needs both the scope and the id to match before it treats a run as
// the last one, so leaving either empty turns retry suggestions off.
LastRun LastRun::with_run(std::optional<std::string> run_scope, std::optional<std::string> id) && {
  scope = std::move(run_scope);
  run_id = std::move(id);
  return std::move(*this);
}

LastRun LastRun::with_retry(std::optional<std::string> retry_command, std::optional<std::string> retry_failed_command) && {
  retry = std::move(retry_command);
  retry_failed = std::move(retry_failed_command);
  return std::move(*this);
}

History::History(SnapshotList read) : snapshots(hold_all(read)) {}

History::History(HeldList held) : snapshots(std::move(held)) {}

History History::with_last_run(LastRun last) && {
  last_run = std::move(last);
  return std::move(*this);
}

History History::with_journals(std::optional<nuv_sdk::run_journal::Journals> found) && {
  // Starts with an empty cache, so journals read through an earlier source aren't carried over.
  journals = journal::JournalSource{std::move(found), std::make_shared<journal::JournalCache>()};
  return std::move(*this);
}

History History::with_explainer(explain::Explainer explaining) && {
  explainer = std::move(explaining);
  return std::move(*this);
}

// Gathers the distinct run ids of the held snapshots on first use and keeps them. `call_once` lets
// several threads ask at the same time: one builds the lists, the others wait for it.
const std::vector<std::string>& History::run_ids() const {
  std::call_once(run_ids_->once, [this] {
    std::set<std::string_view> ids;
    for (const auto& snapshot : snapshots) {
      // Ids of 8 bytes or fewer are left out, since `redact_text` cuts to 8 characters and would
      // have nothing to shorten. The set drops duplicates and sorts, holding views into the
      // snapshots until the strings are copied below.
      if (snapshot->run_id.size() > 8) ids.insert(snapshot->run_id);
    }
    run_ids_->ids.assign(ids.begin(), ids.end());
    // These are views into the strings of `ids`, so `ids` must be complete before this line and
    // must not change afterwards.
    run_ids_->longest_first.assign(run_ids_->ids.begin(), run_ids_->ids.end());
    std::stable_sort(run_ids_->longest_first.begin(), run_ids_->longest_first.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  });
  return run_ids_->ids;
}

// Calls `run_ids` first for its side effect, because both lists are filled in the same one-time
// step.
const std::vector<std::string_view>& History::run_ids_longest_first() const {
  (void)run_ids();
  return run_ids_->longest_first;
}

}  // namespace state

// ---- Recorded ----

Recorded::Recorded(StoreLine store_line, std::vector<RunRecord> run_records, std::uint64_t read, PlanResult load_plan)
    : plan(std::move(load_plan)),
      store(std::move(store_line)),
      runs(std::make_shared<const std::vector<RunRecord>>(std::move(run_records))),
      snapshots_read(read) {}

Recorded Recorded::with_warnings(std::vector<std::string> load_warnings) && {
  warnings = std::move(load_warnings);
  return std::move(*this);
}

// Switches from a fixed plan to one made on demand. The plan from loading moves into the cache as
// `latest`, where `load_plan` finds it until the planner makes a newer one. A load error stays in
// `plan` and is what `load_plan` returns until then.
Recorded Recorded::with_planner(Planner callback) && {
  planner = std::make_shared<const Planner>(std::move(callback));
  if (plan) {
    const std::lock_guard<std::mutex> lock(plan_cache->mutex);
    plan_cache->latest = std::move(*plan);
    plan = std::unexpected(std::string());
  }
  return std::move(*this);
}

// Gives the newest plan at hand without running the planner. It takes the cache's mutex, so it
// waits while `plan_at` is planning.
PlanResult Recorded::load_plan() const {
  if (planner) {
    const std::lock_guard<std::mutex> lock(plan_cache->mutex);
    if (plan_cache->latest) return plan_cache->latest;
  }
  return plan;
}

Recorded Recorded::with_history(state::History recorded) && {
  history = std::make_shared<const state::History>(std::move(recorded));
  return std::move(*this);
}

// Answers with the plan for the window `now` falls in. Without recorded state there is no answer,
// and without a planner the loaded plan and its warnings are returned as they are. The planner
// runs with the mutex held, so it must not call `plan_at`, `load_plan` or `names` on the same
// state: the mutex isn't recursive.
std::optional<PlanAnswer> Recorded::plan_at(const Dashboard& dashboard, cs::Timestamp now) {
  const Recorded* recorded = dashboard.recorded();
  if (recorded == nullptr) return std::nullopt;
  if (!recorded->planner) return PlanAnswer{recorded->plan, recorded->warnings};
  const std::int64_t window = plan_window(now);
  // Held while the planner runs, so the callers of one window wait for the first one's plan.
  std::lock_guard lock(recorded->plan_cache->mutex);
  auto& entry = recorded->plan_cache->entry;
  // An entry that holds an error counts as a hit too, so a failing planner is tried again in the
  // next window and not on each request.
  if (entry && entry->window == window) return PlanAnswer{entry->plan, entry->warnings};
  PlannerResult made = (*recorded->planner)(now);
  if (made) {
    entry = PlanCacheEntry{window, std::make_shared<const cs::ExecutionPlan>(std::move(made->first)),
                           std::move(made->second)};
    // `latest` is replaced on success alone. After a failure `load_plan` still has the last good
    // plan, while callers of this window get the error.
    recorded->plan_cache->latest = *entry->plan;
  } else {
    entry = PlanCacheEntry{window, std::unexpected(std::move(made.error())), {}};
  }
  return PlanAnswer{entry->plan, entry->warnings};
}

// ---- Dashboard ----

Dashboard::Dashboard(std::string_view project_name, std::string environment_name)
    : project(project_name), environment(std::move(environment_name)) {
  // The scope joins project and environment with a slash: "shop" and "dev" give "shop/dev".
  // `explain_nodes` compares it with the last run's scope.
  scope = project + "/" + environment;
}

Dashboard Dashboard::with_state(StoreInput input) && {
  state = std::move(input);
  return std::move(*this);
}

Dashboard Dashboard::with_opaque(std::vector<OpaqueNode> nodes) && {
  opaque = std::make_shared<const std::vector<OpaqueNode>>(std::move(nodes));
  return std::move(*this);
}

Dashboard Dashboard::with_modules(std::vector<Module> list) && {
  modules = std::move(list);
  return std::move(*this);
}

Dashboard Dashboard::with_node_kinds(std::map<std::string, std::uint64_t, std::less<>> kinds) && {
  node_kinds = std::move(kinds);
  return std::move(*this);
}

Dashboard Dashboard::with_target(std::string name, std::optional<std::string> kind) && {
  target.emplace(std::move(name), std::move(kind));
  return std::move(*this);
}

Dashboard Dashboard::with_journals(std::optional<nuv_sdk::run_journal::Journals> found) && {
  journals = journal::JournalSource{std::move(found), std::make_shared<journal::JournalCache>()};
  return std::move(*this);
}

// Maps node ids to display names. The opaque nodes go in first and the plan's entries second, so
// the plan's name wins where both know an id.
Names Dashboard::names() const {
  Names out;
  for (const auto& node : *opaque) out.insert_or_assign(node.id, node.name);
  if (const Recorded* recorded = this->recorded(); recorded != nullptr) {
    if (const PlanResult plan = recorded->load_plan()) {
      for (const auto& entry : (*plan)->entries) out.insert_or_assign(entry.node, entry.name);
    }
  }
  return out;
}

// ---- Shared wording ----

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Counts whole UTF-8 sequences so that a character isn't cut in half: two characters of "éab"
  // take three bytes. A byte that starts no valid sequence counts as one character, which keeps
  // the loop moving.
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    const std::size_t length = nuv_core::text::valid_sequence_length(text.substr(at));
    at += length == 0 ? 1 : length;
  }
  return std::string(text.substr(0, at));
}

// Cuts the run ids known to the history down to their first 8 characters wherever they occur in
// the text. Without a history the text comes back unchanged.
std::string redact_text(const Dashboard& dashboard, std::string_view text) {
  const Recorded* recorded = dashboard.recorded();
  if (recorded == nullptr || !recorded->history) return std::string(text);
  // Longest first, so an id that begins another one can't shorten the longer one's occurrences.
  std::string out(text);
  for (std::string_view id : recorded->history->run_ids_longest_first()) {
    out = json_pieces::replace_all(std::move(out), id, first_characters(id, 8));
  }
  return out;
}

std::string variant_label(cs::ReasonCode code) {
  std::string label(cs::to_string(code));
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

CommandHint command_hint(std::string_view command, std::string_view does) {
  return CommandHint{std::string(command), std::string(does)};
}

// Passes the first character's whole UTF-8 sequence to `upper_case` and leaves the rest alone, so
// "build" becomes "Build". A malformed first byte is handled as one character.
std::string capitalized(std::string_view text) {
  if (text.empty()) return {};
  std::size_t length = nuv_core::text::valid_sequence_length(text);
  if (length == 0) length = 1;
  return nuv_core::text::upper_case(text.substr(0, length)) + std::string(text.substr(length));
}

}  // namespace nuv_web::dashboard
