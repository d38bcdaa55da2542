#pragma once
// What a caller hands the failure explanation for one failed node, one failed check, or a run
// that failed before any node ran. Everything is borrowed for the duration of the call; an absent
// part narrows the explanation instead of failing it.

#include <nuv_state/failure/lookups.hpp>

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/diagnostic/health.hpp>
#include <nuv_core/failure/category.hpp>
#include <nuv_core/failure/explanation.hpp>
#include <nuv_core/failure/text.hpp>
#include <nuv_core/state/plan.hpp>
#include <nuv_core/state/snapshot.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_state::failure {

namespace catalogue = nuv_sdk::contracts::error_catalogue;
namespace run_events = nuv_sdk::contracts::run_events;

// One result of the environment checks that bears on an error, made by the caller.
struct DoctorFinding {
  std::string check;                                 // the check's name
  nuv_core::failure::Text message;
  nuv_core::diagnostic::Status status = nuv_core::diagnostic::Status::Unknown;
  std::optional<nuv_core::failure::Symptom> bears_on;  // the subcategory the finding speaks to
  friend bool operator==(const DoctorFinding&, const DoctorFinding&) = default;
};

struct FailureInput {
  bool retry = false;                       // a retry record of this run exists
  std::optional<std::string_view> state_db;  // the state database the user named; only with `retry`
  // The failed node's id, the failed check's name, or "project" for a run that failed before any
  // node ran and whose error names no node.
  std::string_view subject;
  catalogue::Classification classification{catalogue::Unrecognised{}};  // unknown without a message
  catalogue::CatalogueInfo catalogue;
  std::span<const run_events::RunSummary> earlier_runs;  // newest first
  std::span<const nuv_core::failure::MissingColumn> missing_columns;  // empty for checks
  std::span<const DoctorFinding> doctor_checks;                       // empty for checks
  const run_events::ErrorSummary* error = nullptr;    // the engine's error for the subject
  const run_events::NodeSummary* node = nullptr;      // the subject in this run
  const run_events::RunSummary* run = nullptr;        // this run
  const nuv_core::state::ExecutionPlan* plan = nullptr;   // the plan the run followed
  const nuv_core::state::StateSnapshot* snapshot = nullptr;  // the state the run started from
  const catalogue::ProjectIndex* index = nullptr;
  const run_events::CheckSummary* check = nullptr;  // set exactly when the subject is a check
  std::optional<std::string_view> test_state_db;     // the state database for test commands
  bool ran = true;                 // false for a run that failed before any node ran
  bool artifacts_from_run = false;  // the index and column lineage are this run's own
  // The run's shared indexes over `plan`, `run`, `earlier_runs`, `index` and `snapshot`. Lookups
  // made over other inputs are not used; without them each call indexes its inputs itself.
  const RunLookups* lookups = nullptr;
};

}  // namespace nuv_state::failure
