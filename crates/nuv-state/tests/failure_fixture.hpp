/*
 * Fills run, plan, state and classification structs from a few arguments, leaves the other fields
 * at their defaults, and turns explanations into JSON text. Errors from error_of go into node_run
 * and check_run, whose summaries run_of gathers into a run. node_failure then ties that run to an
 * error, a plan and a snapshot as one FailureInput, which points at the caller's objects and does
 * not own them. The functions are inline so that several test files can include the header.
 */
#pragma once
// Small runs, plans, indexes and classifications for the failure explanation's tests, and the
// explanation as one compact JSON text so a case states what it expects whole.

#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_state/failure/input.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/json/writer.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_state::testing {

namespace state = nuv_core::state;
namespace run_events = nuv_sdk::contracts::run_events;
namespace catalogue = nuv_sdk::contracts::error_catalogue;
using nuv_core::failure::Category;
using nuv_core::failure::Symptom;
using run_events::CheckStatus;
using run_events::NodeRunStatus;

// node_failure puts this into every input it builds, so cases don't choose a catalogue themselves.
inline const catalogue::CatalogueInfo k_dbt{"dbt", "5", "dbt"};

inline std::string json_of(const nuv_core::failure::ErrorExplanation& explanation) {
  nuv_core::json::Writer out;
  nuv_core::failure::write_json(out, explanation);
  return out.take();
}

// The explanation's suggestions and evidence items as JSON arrays.
inline std::string suggestions_of(const nuv_core::failure::ErrorExplanation& explanation) {
  // An explanation without suggestions gives []. The unqualified write_json call below is found by
  // argument-dependent lookup, through the namespace of Suggestion.
  nuv_core::json::Writer out;
  out.begin_array();
  for (const nuv_core::failure::Suggestion& suggestion : explanation.suggestions) write_json(out, suggestion);
  out.end_array();
  return out.take();
}

inline std::string evidence_of(const nuv_core::failure::ErrorExplanation& explanation) {
  nuv_core::json::Writer out;
  out.begin_array();
  // Items are written in the order the explanation holds them, so an expected text fixes their
  // order as well as their content.
  for (const nuv_core::failure::EvidenceItem& item : explanation.evidence) write_json(out, item);
  out.end_array();
  return out.take();
}

inline run_events::ErrorSummary error_of(std::string message, std::optional<std::string> kind = std::nullopt) {
  run_events::ErrorSummary error;
  error.message = std::move(message);
  error.kind = std::move(kind);
  return error;
}

// Nothing ties the status to the error or to blocked_by, so a case has to pass a combination that
// makes sense, such as a failed status together with an error. The node always counts as
// requested.
inline run_events::NodeSummary node_run(std::string name, NodeRunStatus status,
                                        std::optional<run_events::ErrorSummary> error = std::nullopt,
                                        std::vector<std::string> blocked_by = {}) {
  run_events::NodeSummary summary;
  summary.node = std::move(name);
  summary.requested = true;
  summary.stats.status = status;
  summary.stats.error = std::move(error);
  summary.stats.blocked_by = std::move(blocked_by);
  return summary;
}

inline run_events::CheckSummary check_run(std::string name, std::vector<std::string> covers, CheckStatus status,
                                          std::optional<std::uint64_t> failures = std::nullopt,
                                          std::optional<run_events::ErrorSummary> error = std::nullopt) {
  // The values are given by position, so their order has to follow CheckSummary. An absent
  // failures means that no count was recorded, which is not the same as a count of 0.
  return run_events::CheckSummary{std::move(name), std::move(covers), status, failures, std::move(error)};
}

// A run whose checks are filled without the fold's position index (lookups fall back to a scan).
inline run_events::RunSummary run_of(std::optional<std::string> id, std::vector<run_events::NodeSummary> nodes,
                                     std::vector<run_events::CheckSummary> checks = {}) {
  run_events::RunSummary run;
  run.run_id = std::move(id);
  run.nodes = std::move(nodes);
  run.checks = std::move(checks);
  return run;
}

// The input for the failed node `subject` of the run, with its error, the plan the run followed
// and the state it started from (each may be absent).
inline nuv_state::failure::FailureInput node_failure(std::string_view subject, const run_events::RunSummary& run,
                                                     const run_events::ErrorSummary* error,
                                                     const state::ExecutionPlan* plan = nullptr,
                                                     const state::StateSnapshot* snapshot = nullptr) {
  nuv_state::failure::FailureInput in;
  in.subject = subject;
  in.catalogue = k_dbt;
  // The error comes from the caller and is not read from the node's summary. A case in which both
  // should agree has to pass the same error to node_run and here.
  in.error = error;
  // Only the address is kept, so the run has to outlive the returned input. A run_of call written
  // directly as the argument would be destroyed at the end of that statement.
  in.run = &run;
  // The lookup goes by name, so the run needs a node_run summary whose name equals the subject.
  in.node = run.get(subject);
  in.plan = plan;
  in.snapshot = snapshot;
  return in;
}

// An unrecognised error still carries a category, which a case can set without naming a pattern.
inline catalogue::Classification unmatched(Category category = Category::Unknown) {
  return catalogue::Classification{catalogue::Unrecognised{category}};
}

// No pattern is run against a message. The case states the outcome of the match itself, so the id
// and the error text need not fit each other.
inline catalogue::Classification matched(std::string id, Category category, Symptom symptom,
                                         std::optional<std::string> about = std::nullopt) {
  catalogue::PatternMatch match;
  match.id = std::move(id);
  match.category = category;
  match.symptom = symptom;
  match.about = std::move(about);
  return catalogue::Classification{catalogue::Recognised{std::move(match)}};
}

inline state::PlanEntry plan_entry(std::string node, state::PlanAction action = state::PlanAction::Build,
                                   std::optional<state::ReasonCode> code = std::nullopt,
                                   std::vector<std::string> depends_on = {}) {
  state::PlanEntry entry;
  // This has to come before node is moved from. A name without a dot, such as "n5", is kept whole:
  // rfind gives npos, and adding 1 wraps around to 0.
  entry.name = node.substr(node.rfind('.') + 1);
  entry.node = std::move(node);
  entry.kind = "model";
  entry.action = action;
  // The message is the code's own text from to_string. Without a code the entry has no reasons at
  // all, even if its action is Build.
  if (code) entry.reasons = {{*code, std::string(state::to_string(*code))}};
  entry.depends_on = std::move(depends_on);
  return entry;
}

// Two states made with the default digest share it, so a case about changed code has to pass a
// different one.
inline state::NodeState state_by(std::string run_id, std::string digest = "d1") {
  state::NodeState recorded;
  recorded.fingerprint.digest = std::move(digest);
  recorded.run_id = std::move(run_id);
  return recorded;
}

// An index entry of a model the project builds.
inline catalogue::IndexedNode built_model(std::string name) {
  catalogue::IndexedNode node = catalogue::IndexedNode::named(std::move(name));
  node.builds_relation = true;
  return node;
}

}  // namespace nuv_state::testing
