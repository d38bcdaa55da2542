#pragma once
// The statistics card of one node in one run: an HTML fragment the live-run view of the lineage
// page inserts into its side panel.

#include <nuv_web/dashboard/runs.hpp>

#include <nuv_sdk/contracts/executor_mode.hpp>
#include <nuv_sdk/contracts/relation_link.hpp>

#include <nuv_core/state/timestamp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::state_pages::live_card {

// What the card route gathers beside the node's statistics row.
struct CardFacts {
  std::optional<std::string> why;  // the run's built-why text of the node
  std::string why_note;            // the sub-line of the "Why it ran" row
  std::optional<std::string> relation;
  std::optional<std::string> language;
  std::optional<std::string> materialization;
  std::optional<nuv_sdk::contracts::relation_link::RelationLinkFields> link;
  std::optional<nuv_sdk::contracts::executor::ExecutionMode> mode;  // from the journal's run-started event
  bool finished = false;                                   // the journal has a run-finished event
};

// The card, appended to `out`; `rows` are all the run's rows (for the failure block).
void card(std::string& out, const dashboard::journal::NodeStatsView& row,
          const std::vector<dashboard::journal::NodeStatsView>& rows, const CardFacts& facts);
// One row of the stats list; `value` is ready markup, `sub` goes through the inline-code formatter.
void card_row(std::string& out, std::string_view label, std::string_view value, std::optional<std::string_view> sub);
// A `time` element showing the time of day, the full text in its attributes.
[[nodiscard]] std::string card_time(nuv_core::state::TimestampMs at);

}  // namespace nuv_web::state_pages::live_card
