#pragma once
// What failed in a run, and a check (a dbt test) described in the words failure texts use.

#include <nuv_sdk/contracts/error_catalogue.hpp>
#include <nuv_sdk/contracts/run_events_summary.hpp>

#include <nuv_core/failure/explanation.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_state::failure {

struct CheckDescription {
  std::string handle;                  // check_handle of the check's name
  std::optional<std::string> test;     // the kind of test, from the index's check target
  std::optional<std::string> column;   // the tested column, from the check target
  std::optional<std::string> model;    // the unique id of the node the test checks
  std::optional<std::string> singular;  // a singular test's index name, when not empty

  // The explanation's failed check: the covered nodes sorted without repeats, with this test and
  // column when code-like.
  [[nodiscard]] nuv_core::failure::FailedCheck failed_check(std::span<const std::string> covers) const;
  friend bool operator==(const CheckDescription&, const CheckDescription&) = default;
};

// The check as the index describes it; its model falls back to the one node it covers.
[[nodiscard]] CheckDescription describe_check(std::string_view check, std::span<const std::string> covers,
                                              const nuv_sdk::contracts::error_catalogue::ProjectIndex* index);

// The names of the run's failed nodes, in run order: status error, with an error of their own or
// not covered by a failed check (such a node's failure is its check's, explained as a check).
// Views into the summary.
[[nodiscard]] std::vector<std::string_view> failed_nodes(const nuv_sdk::contracts::run_events::RunSummary& run);

// The run's failed checks, in run order; warned, skipped and passed ones are left out.
[[nodiscard]] std::vector<const nuv_sdk::contracts::run_events::CheckSummary*> failed_checks(
    const nuv_sdk::contracts::run_events::RunSummary& run);

}  // namespace nuv_state::failure
