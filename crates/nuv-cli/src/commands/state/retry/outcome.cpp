/*
 * Turns an execution report into sets of ids left to retry, and carries those sets to and from
 * JSON. The report is sorted into failed nodes, skipped nodes and failed sources; the writer
 * leaves out empty sets, and the reader starts from empty ones, so a missing key comes back as the
 * set that was written. The reader returns the first parse error it meets and hands out no partial
 * outcome. Two small checks on recorded arguments share one exact-match helper.
 */
#include "commands/state/retry/outcome.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace nuv_cli::commands::state_retry {

namespace {

using nuv_core::json::Cursor;
using nuv_core::json::ErrorKind;
using nuv_core::json::ParseError;

void write_list_unless_empty(nuv_core::json::Writer& out, std::string_view key, const IdSet& list) {
  if (list.empty()) return;
  out.key(key).begin_array();
  for (const std::string& item : list) out.string(item);
  out.end_array();
}

// Compares whole arguments, so "--state-db" matches but "--state-db=x" does not; an empty list
// gives false.
bool contains_exactly(std::span<const std::string> args, std::string_view word) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) { return arg == word; });
}

}  // namespace

LastOutcome LastOutcome::of(const nuv_sdk::contracts::executor::ExecutionReport& execution, bool recorded) {
  using nuv_sdk::contracts::executor::NodeExecution;
  using nuv_sdk::contracts::executor::NodeExecutionStatus;
  LastOutcome outcome;
  // A reused node whose tests ran counts as its tests went.
  for (const auto* list : {&execution.nodes, &execution.tested}) {
    for (const NodeExecution& node : *list) {
      // Tested before `recorded`, so a node that never ran stays in `skipped` even when nothing
      // was recorded.
      if (node.status == NodeExecutionStatus::NotRun) {
        outcome.skipped.insert(node.unique_id);
      } else if (!recorded || node.status == NodeExecutionStatus::Failed || !node.checks_failed.empty()) {
        outcome.failed.insert(node.unique_id);
      }
    }
  }
  for (const NodeExecution& source : execution.sources) {
    // Sources have no skipped case: with `recorded` false, each source in the report is inserted,
    // whatever its status.
    if (!recorded || source.status == NodeExecutionStatus::Failed || !source.checks_failed.empty()) {
      outcome.failed_source_tests.insert(source.unique_id);
    }
  }
  return outcome;
}

void write_json(nuv_core::json::Writer& out, const LastOutcome& outcome) {
  out.begin_object();
  write_list_unless_empty(out, "failed", outcome.failed);
  write_list_unless_empty(out, "skipped", outcome.skipped);
  write_list_unless_empty(out, "failed_source_tests", outcome.failed_source_tests);
  out.end_object();
}

std::expected<LastOutcome, ParseError> read_last_outcome(Cursor& in) {
  auto opened = in.begin_object();
  if (!opened) return std::unexpected(opened.error());
  LastOutcome outcome;
  bool seen[3] = {false, false, false};
  constexpr std::string_view k_keys[3] = {"failed", "skipped", "failed_source_tests"};
  // Runs parallel to `k_keys`: the position of a key there picks its set here, so both must keep
  // the same order.
  IdSet* lists[3] = {&outcome.failed, &outcome.skipped, &outcome.failed_source_tests};
  while (true) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    // An empty key marks the end of the object, the one way out of the loop without an error.
    if (!*key) return outcome;
    const auto found = std::find(std::begin(k_keys), std::end(k_keys), **key);
    if (found == std::end(k_keys)) {
      auto skipped = in.skip_value();
      if (!skipped) return std::unexpected(skipped.error());
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(found - std::begin(k_keys));
    if (seen[index]) return std::unexpected(in.error_after(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", k_keys[index])));
    seen[index] = true;
    auto list = nuv_core::json::read_string_array(in);
    if (!list) return std::unexpected(list.error());
    lists[index]->clear();
    // Repeated ids collapse and order is lost: ["b", "a", "b"] becomes {a, b}.
    for (std::string& id : *list) lists[index]->insert(std::move(id));
  }
}

std::expected<nuv_core::state::Timestamp, ParseError> read_recorded_at(Cursor& in) {
  return nuv_core::state::read_timestamp(in);
}

bool names_state_db(std::span<const std::string> args) { return contains_exactly(args, "--state-db"); }
bool names_dry_run(std::span<const std::string> args) { return contains_exactly(args, "--dry-run"); }

}  // namespace nuv_cli::commands::state_retry
