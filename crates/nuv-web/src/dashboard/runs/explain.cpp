// A journaled run's failures explained the way the command line explains them after a run, and
// the explanations attached to the run's node rows.

#include <nuv_web/dashboard/runs.hpp>

#include <nuv_state/failure/checks.hpp>
#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/failure/input.hpp>
#include <nuv_state/failure/lookups.hpp>
#include <nuv_state/failure/plan_from_states.hpp>

#include <algorithm>
#include <set>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
namespace events = nuv_sdk::contracts::run_events;
namespace errcat = nuv_sdk::contracts::error_catalogue;
using nuv_core::failure::ErrorExplanation;

// The most earlier runs `runs_before` hands on, which bounds how many summaries are copied for one
// explanation.
constexpr std::size_t k_earlier_runs = 20;

// Classifies an error against the catalogue. Without a catalogue, an error or a message there is
// nothing to match, and the result is `Unrecognised`, so callers can pass null for either pointer.
errcat::Classification classification_of(const errcat::ErrorCatalogue* errors,
                                            const events::ErrorSummary* error) {
  if (errors == nullptr || error == nullptr || error->message.empty()) return errcat::Classification{errcat::Unrecognised{}};
  return errors->classify(*error);
}

// Gives the explanation as it is when errors may be shown, and otherwise the copy made by
// `without_paths`.
ErrorExplanation shown_explanation(const ErrorExplanation& explanation, bool show_errors) {
  return show_errors ? explanation : explanation.without_paths();
}

// The whole snapshot of that id, made from the one held; none when none is held.
std::optional<cs::StateSnapshot> snapshot_with(const state::HeldList& snapshots, std::optional<cs::SnapshotId> id) {
  if (!id) return std::nullopt;
  for (const auto& snapshot : snapshots) {
    if (snapshot->id == *id) return snapshot->full();
  }
  return std::nullopt;
}

}  // namespace

namespace explain {

// Explains the failed nodes and failed checks of one run. Both loops start from the same base
// input and add what belongs to their subject. Node results go under the node id; check results go
// under the nodes the check covers, or into the general list when it covers none.
RunExplanations Explainer::explain_run(const events::RunSummary& run, const cs::StateSnapshot* before,
                                       const cs::StateSnapshot* own, std::span<const events::RunSummary> earlier,
                                       bool is_last_run, bool show_errors) const {
  RunExplanations out;
  const std::vector<std::string_view> nodes = nuv_state::failure::failed_nodes(run);
  const std::vector<const events::CheckSummary*> checks = nuv_state::failure::failed_checks(run);
  if (nodes.empty() && checks.empty()) return out;

  const auto& parent_map = *parents;
  // A plan is rebuilt from the run and the snapshots around it, with the parent map supplying
  // dependencies. A node the map doesn't know counts as having no parents.
  const cs::ExecutionPlan plan =
      nuv_state::failure::plan_from_states(run, before, own, [&parent_map](std::string_view node) {
        const auto found = parent_map.find(node);
        return found == parent_map.end() ? std::vector<std::string>{} : found->second;
      });
  const errcat::ErrorCatalogue* errors = catalogue.get();
  const errcat::CatalogueInfo info = errors != nullptr ? errors->catalogue() : errcat::CatalogueInfo{};
  // Both ids have to be present and equal. If either is missing, the artifacts aren't taken to
  // belong to this run.
  const bool artifacts_match = artifacts_from && run.run_id && *artifacts_from == *run.run_id;
  const errcat::ProjectIndex* project_index = index.get();
  // Is given the addresses of the local plan and of the run, so it must not be used after this
  // call returns.
  const nuv_state::failure::RunLookups lookups(&plan, &run, earlier, project_index, before);

  // Off loopback no path of the server's reaches a suggestion: `nuv state retry --failed` is
  // suggested without `--state-db`.
  const std::optional<std::string> state_db =
      show_errors && retry_state_db ? std::optional<std::string>(retry_state_db->string()) : std::nullopt;
  // Points into `state_db`, which therefore has to stay in scope until the last explanation is
  // made.
  const std::optional<std::string_view> state_db_view =
      state_db ? std::optional<std::string_view>(*state_db) : std::nullopt;

  // Holds what the subjects have in common. It is copied for each subject, so fields set for one
  // failure don't leak into the next.
  nuv_state::failure::FailureInput base;
  base.catalogue = info;
  base.earlier_runs = earlier;
  base.run = &run;
  base.plan = &plan;
  base.snapshot = before;
  base.index = project_index;
  base.artifacts_from_run = artifacts_match;
  base.lookups = &lookups;

  for (const std::string_view node : nodes) {
    const events::NodeSummary* summary = lookups.run_node(node);
    // A failed node without a summary among the lookups is skipped and gets no explanation.
    if (summary == nullptr) continue;
    nuv_state::failure::FailureInput input = base;
    input.subject = node;
    input.node = summary;
    input.error = summary->stats.error ? &*summary->stats.error : nullptr;
    input.classification = classification_of(errors, input.error);
    if (const auto found = missing_columns->find(node); found != missing_columns->end()) {
      input.missing_columns = found->second;
    }
    // The retry command and its state path are offered for the last run alone, so an older run's
    // page doesn't suggest retrying it.
    input.retry = is_last_run;
    if (is_last_run) input.state_db = state_db_view;
    out.by_node.insert_or_assign(std::string(node), nuv_state::failure::explain_failure(input));
  }
  for (const events::CheckSummary* check : checks) {
    nuv_state::failure::FailureInput input = base;
    input.subject = check->check;
    input.check = check;
    input.error = check->error ? &*check->error : nullptr;
    input.classification = classification_of(errors, input.error);
    input.test_state_db = state_db_view;
    ErrorExplanation explanation = nuv_state::failure::explain_failure(input);
    // A check that covers no node has no row to appear on. Its name goes into `general_checks` at
    // the same index as its explanation, and `explain_nodes` relies on the two lists staying in
    // step.
    if (check->covers.empty()) {
      out.general.push_back(std::move(explanation));
      out.general_checks.push_back(check->check);
      continue;
    }
    // A check covering two nodes is stored under both, with its name at the matching index of the
    // parallel list. `explain_nodes` uses the names to avoid listing it again.
    for (const std::string& node : check->covers) {
      out.by_test_node[node].push_back(explanation);
      out.by_test_node_checks[node].push_back(check->check);
    }
  }
  return out;
}

}  // namespace explain

// Collects the summaries of runs that started before this one, newest first. The result is empty
// when there is no history or when this run has no start time to compare with.
std::vector<events::RunSummary> Dashboard::runs_before(const state::RunRow& row, const journal::JournalRun& run) const {
  std::vector<events::RunSummary> earlier;
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr || !recorded->history || !run.run.started_at) return earlier;
  const journal::JournalSource& source = recorded->history->journals;
  std::vector<std::shared_ptr<const journal::JournalRun>> before;
  for (const auto& file : source.list_runs()) {
    // Compared before `read_run`, so the run's own journal isn't read again here.
    if (file.run_id == row.run_id) continue;
    std::shared_ptr<const journal::JournalRun> other = source.read_run(file);
    // Runs that can't be read or have no start are dropped, as is one that started at exactly the
    // same time: the comparison is strict.
    if (!other || !other->run.started_at || !(*other->run.started_at < *run.run.started_at)) continue;
    before.push_back(std::move(other));
  }
  // The operands are swapped to put the latest start first. This must come before the cut below,
  // which drops from the end: of 25 earlier runs the 5 oldest go.
  std::stable_sort(before.begin(), before.end(), [](const auto& a, const auto& b) {
    return *b->run.started_at < *a->run.started_at;
  });
  if (before.size() > k_earlier_runs) before.resize(k_earlier_runs);
  earlier.reserve(before.size());
  for (const auto& other : before) earlier.push_back(other->run);
  return earlier;
}

// Attaches explanations to the rows passed in and returns the failed checks that found no place on
// any of them. Without recorded state, a history or an explainer, the rows stay untouched and the
// result is empty.
std::vector<ErrorExplanation> Dashboard::explain_nodes(const state::RunRow& row, const journal::JournalRun& run,
                                                       std::vector<journal::NodeStatsView>& rows,
                                                       bool show_errors) const {
  const Recorded* recorded = this->recorded();
  if (recorded == nullptr || !recorded->history || !recorded->history->explainer) return {};
  // A run without failures has nothing to explain: the earlier runs aren't gathered (each would be
  // a copy of a whole journal's summary).
  if (nuv_state::failure::failed_nodes(run.run).empty() && nuv_state::failure::failed_checks(run.run).empty()) {
    return {};
  }
  const state::History& history = *recorded->history;
  const std::optional<cs::StateSnapshot> own_state = snapshot_with(history.snapshots, row.snapshot);
  // The state before the run is the snapshot it replaced, or the state it kept when it replaced
  // none. If that snapshot isn't held, the explainer gets a null pointer.
  const std::optional<cs::StateSnapshot> before_state =
      snapshot_with(history.snapshots, row.replaces ? row.replaces : row.kept_state);
  const cs::StateSnapshot* own = own_state ? &*own_state : nullptr;
  const cs::StateSnapshot* before = before_state ? &*before_state : nullptr;
  // Scope and run id must both match, so an equal id from another environment doesn't make this
  // the last run.
  const bool is_last_run = history.last_run && history.last_run->scope == scope && history.last_run->run_id &&
                           *history.last_run->run_id == row.run_id;
  const std::vector<events::RunSummary> earlier = runs_before(row, run);
  const explain::RunExplanations explained =
      history.explainer->explain_run(run.run, before, own, earlier, is_last_run, show_errors);

  // Names of the checks already placed, as views into `explained`, which outlives the set.
  std::set<std::string_view> shown_checks;
  for (journal::NodeStatsView& node_row : rows) {
    if (const auto found = explained.by_node.find(node_row.node); found != explained.by_node.end()) {
      node_row.explanation = shown_explanation(found->second, show_errors);
    }
    const auto tests = explained.by_test_node.find(node_row.node);
    if (tests == explained.by_test_node.end()) continue;
    // Emptied first, so the row ends up with this call's failed tests and not with those of an
    // earlier call as well.
    node_row.failed_tests.clear();
    node_row.failed_tests.reserve(tests->second.size());
    for (const ErrorExplanation& test : tests->second) node_row.failed_tests.push_back(shown_explanation(test, show_errors));
    // `at` finds the entry because `explain_run` fills both maps together under the same node.
    for (const std::string& check : explained.by_test_node_checks.at(tests->first)) shown_checks.insert(check);
  }

  std::vector<ErrorExplanation> rest;
  for (std::size_t index = 0; index < explained.general.size(); ++index) {
    // `insert` reports whether the name is new, so a check already on a row, or already in the
    // rest, isn't listed twice.
    if (!shown_checks.insert(explained.general_checks[index]).second) continue;
    rest.push_back(shown_explanation(explained.general[index], show_errors));
  }
  // Picks up checks whose covered nodes have no row. A check covering nodes A and B, neither of
  // them shown, is stored twice in the map but enters the rest once.
  for (const auto& [node, tests] : explained.by_test_node) {
    const std::vector<std::string>& names = explained.by_test_node_checks.at(node);
    for (std::size_t index = 0; index < tests.size(); ++index) {
      if (!shown_checks.insert(names[index]).second) continue;
      rest.push_back(shown_explanation(tests[index], show_errors));
    }
  }
  return rest;
}

}  // namespace nuv_web::dashboard
