#pragma once
// The blocks that show one run: the node table, the failure sections, the node failure block and
// the explanation block, the timeline picture, and the small renderers they share. Each appends
// markup to the caller's buffer or returns a short piece; none fails.

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>

#include <nuv_sdk/contracts/relation_link.hpp>

#include <nuv_core/failure/explanation.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_web::state_pages {

using RelationLinks = decltype(dashboard::state::RunView::relation_links);

// Why a run has no per-node statistics, when its view doesn't say.
inline constexpr std::string_view k_no_journal_reason =
    "no run journal: the run predates run journals, recorded a build it didn't run (e.g. `nuv state record`), or its "
    "journal was pruned (the newest 50 are kept)";

// The statistics table of the run's nodes with an error row under each failure and the kept
// nodes after them; without statistics, the notice and the table of recorded nodes.
void nodes_table(std::string& out, const dashboard::state::RunView& view);
// Failed nodes, failed tests (each explanation once) and skipped nodes, linked from `root`;
// `brief` shows each explanation's headline linking to its row in the node table.
void failure_sections(std::string& out, const std::vector<dashboard::journal::NodeStatsView>& rows,
                      std::string_view root, bool brief);
// The explanation of a failed node, or its redacted error when it has none.
void node_failure(std::string& out, const dashboard::journal::NodeStatsView& row,
                  const std::vector<dashboard::journal::NodeStatsView>& rows);
// One explanation; `full_text_at` replaces the explanation's own full-text location.
void explanation_block(std::string& out, const nuv_core::failure::ErrorExplanation& explanation,
                       const std::optional<std::string>& full_text_at,
                       const std::vector<dashboard::journal::NodeStatsView>& rows);
[[nodiscard]] std::string failed_test_title(const nuv_core::failure::FailedCheck& check);
// The dash of a value not recorded, with its reason spelled out beside it.
[[nodiscard]] std::string not_recorded_cell(std::string_view reason);
// The dash alone, the reason as its title.
[[nodiscard]] std::string not_recorded_mark(std::string_view reason);
// The node link (root "../../"), then its warehouse link when it has one.
[[nodiscard]] std::string node_cell(const RelationLinks& links, std::string_view id, std::string_view name);
// Each distinct reason why no node has a warehouse link, when none has one.
void relation_link_notes(std::string& out, const dashboard::state::RunView& view);
// The message with every word holding a "/" set as breakable code.
[[nodiscard]] std::string path_words(std::string_view message);
// Explanation text: code parts as `code` elements, the rest escaped.
void explanation_text(std::string& out, const nuv_core::failure::Text& text);
// Backticked parts as `code` elements, everything escaped.
[[nodiscard]] std::string inline_code(std::string_view text);
// The link to the relation in the warehouse's own UI; empty unless the URL is https.
[[nodiscard]] std::string warehouse_link_button(const nuv_sdk::contracts::relation_link::RelationLinkFields& link,
                                                std::string_view css_class, std::string_view title_text);
// Why there is no warehouse link, capitalised; empty when there is one or no reason.
[[nodiscard]] std::string missing_link_reason(const nuv_sdk::contracts::relation_link::RelationLinkFields& link);
// A run's target: "—" without one, the name, or "{name} · {detail}"; not escaped.
[[nodiscard]] std::string target_text(const dashboard::state::RunRow& row);
// The command's words, each escaped in a `tok` span, joined by " <wbr>".
[[nodiscard]] std::string command_tokens(std::string_view command);
// "recorded", "succeeded", "partial", "failed", "unknown" or "unfinished".
[[nodiscard]] std::string_view outcome_value(dashboard::state::RowOutcome outcome);
// Titles and marks the runs and run pages share.
inline constexpr std::string_view k_inferred_title =
    "Inferred: no listed snapshot records this run's id. A clock step or a later `nuv state record` could make this "
    "wrong.";
inline constexpr std::string_view k_last_run_record_title =
    "From the last run's record, kept beside the store for `nuv state retry`: this snapshot records its run id.";
inline constexpr std::string_view k_kept_untouched_title =
    "Not rebuilt by this run: reused, not selected, or failed. The snapshot keeps the last good build either way.";
inline constexpr std::string_view k_kept_journal_title =
    "Not in this run: reused or not selected. Its failed and skipped nodes are counted apart; they keep their last "
    "good build too.";
// The "inferred" grade of a state no listed snapshot confirms.
[[nodiscard]] std::string inferred_grade();
// The 16-pixel shield icon of the State sections.
[[nodiscard]] std::string_view shield_icon();
// Every byte but ASCII letters and digits percent-encoded.
[[nodiscard]] std::string url_encoded(std::string_view text);
// "1 node", "2 nodes".
[[nodiscard]] std::string counted(std::uint64_t count, std::string_view noun);
// The "Suggested next step" section; nothing without hints.
void suggested_next(std::string& out, const std::vector<dashboard::CommandHint>& next);
// The page shell of the runs pages: the state style sheet and script, the current item "runs",
// the search box, and `root` from the page to the dashboard root.
[[nodiscard]] std::string run_frame_layout(const dashboard::Shell& shell, std::string title, std::string crumbs,
                                           std::optional<std::string> header_right, std::string_view body,
                                           std::uint64_t generation, std::string_view root);
// The 16-pixel information icon of the notices.
[[nodiscard]] std::string_view info_icon();

// The timeline picture of the run, with its legend, in its own section.
void timeline(std::string& out, const dashboard::state::RunView& view);
// The kind mark and the name of one timeline row whose top is at `y`.
void timeline_row_label(std::string& out, std::uint64_t y, const dashboard::state::TimelineRow& row);
// Pixels per lane: 414 over the lanes, at least 24 and at most 260.
[[nodiscard]] std::uint64_t lane_step(std::uint64_t lanes);
// The name as the timeline shows it: whole up to 24 characters, else 23 and "…".
[[nodiscard]] std::string timeline_name(std::string_view name);

}  // namespace nuv_web::state_pages
