// The live run card: one node's status, times, rows, adapter facts, thread, relation, why it ran,
// tests and what blocked it, every value escaped where it is written.

#include <nuv_web/state_pages/live_card.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>
#include <nuv_web/state_pages/run_blocks.hpp>

#include <fmt/format.h>

namespace nuv_web::state_pages::live_card {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
using nuv_sdk::contracts::executor::ExecutionMode;
using nuv_sdk::contracts::run_events::NodeRunStatus;

constexpr std::string_view k_card_wh_title =
    "Expected location from the current manifest, not checked: this run may have built the relation elsewhere.";

struct StatusLook {
  std::string_view key;
  std::string_view pill;
};

// The key goes into class and data attributes without escaping, so it must stay one of these
// literals. Success alone has two pills, told apart by the status label. Unknown leaves the switch
// for the last return, which also catches a value outside the enum.
StatusLook status_look(const db::journal::NodeStatsView& row) {
  switch (row.status) {
    case NodeRunStatus::Queued: return {"queued", "QUEUED"};
    case NodeRunStatus::Running: return {"running", "RUNNING"};
    case NodeRunStatus::Success: return {"success", row.status_label == "tested" ? "TESTED" : "BUILT"};
    case NodeRunStatus::Error: return {"error", "FAILED"};
    case NodeRunStatus::Skipped: return {"skipped", "SKIPPED"};
    case NodeRunStatus::Unknown: break;
  }
  return {"unknown", "UNKNOWN"};
}

// The dash of a value not there; queued and skipped nodes didn't run.
std::string card_dash(NodeRunStatus status, std::string_view otherwise) {
  return not_recorded_mark(status == NodeRunStatus::Queued || status == NodeRunStatus::Skipped ? "didn't run"
                                                                                                 : otherwise);
}

std::string escaped(std::string_view text) { return page::escape_text(text); }

}  // namespace

// `value` is written as ready HTML, so the caller must escape any text in it first; the label is
// escaped here, and `sub` goes through inline_code.
void card_row(std::string& out, std::string_view label, std::string_view value, std::optional<std::string_view> sub) {
  std::string key;
  // The row's data-stat key comes from its label: "Time taken" gives "time_taken". Renaming a
  // label therefore changes the key that styles or scripts may look for.
  for (const char c : label) key += c == ' ' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  out += "<div class=\"lv-row\" data-stat=\"";
  append_attribute(out, key);
  out += "\"><dt>";
  append_text(out, label);
  out += "</dt><dd><span class=\"lv-v\">";
  out += value;
  out += "</span>";
  if (sub) {
    out += "<span class=\"lv-sub\">";
    out += inline_code(*sub);
    out += "</span>";
  }
  out += "</dd></div>";
}

// Shows the time of day and keeps the full timestamp in the attributes: "2024-05-01T10:20:30.123Z"
// is shown as "10:20:30".
std::string card_time(nuv_core::state::TimestampMs at) {
  const std::string full = nuv_core::state::to_string(at);
  const std::size_t t = full.find('T');
  std::string shown = t == std::string::npos ? full : full.substr(t + 1);
  // Cutting at the dot takes a trailing Z with it; without a fraction find gives npos, the text
  // stays whole, and the loop below drops the Z.
  shown = shown.substr(0, shown.find('.'));
  while (!shown.empty() && shown.back() == 'Z') shown.pop_back();
  std::string out = "<time class=\"mono\" datetime=\"";
  append_attribute(out, full);
  out += "\" title=\"";
  append_attribute(out, full);
  out += "\">";
  append_text(out, shown);
  out += "</time>";
  return out;
}

// Appends one whole card to `out`. Status, times, rows affected, thread and tests are always
// written, with a dash or a reason when the value is missing; adapter, relation, why it ran and
// blocked by are left out when there is nothing to say.
void card(std::string& out, const db::journal::NodeStatsView& row, const std::vector<db::journal::NodeStatsView>& rows,
          const CardFacts& facts) {
  out.reserve(out.size() + 4096);
  const StatusLook look = status_look(row);
  const NodeRunStatus status = row.status;
  out += fmt::format("<section class=\"lv-card\" data-status=\"{}\" aria-label=\"", look.key);
  append_attribute(out, row.name + ", this run's stats");
  out += fmt::format("\"><div class=\"lv-card-pills\"><span class=\"lv-pill {}\">{}</span>", look.key, look.pill);
  if (row.kind && !row.kind->empty()) {
    // SQL is taken as the normal case and not named: a "model" in "python" reads "python model",
    // while one in "sql", or with no language known, reads "model".
    const std::string type = !facts.language || *facts.language == "sql" ? *row.kind : *facts.language + " " + *row.kind;
    out += "<span class=\"pill plain\">";
    append_text(out, type);
    out += "</span>";
  }
  if (facts.materialization && !facts.materialization->empty()) {
    out += "<span class=\"pill plain\">";
    append_text(out, *facts.materialization);
    out += "</span>";
  }
  out += "</div>";
  if (status == NodeRunStatus::Error) node_failure(out, row, rows);
  out += "<dl class=\"lv-stats\">";
  card_row(out, "Status", escaped(row.status_label), std::nullopt);
  card_row(out, "Started", row.started_at ? card_time(*row.started_at) : card_dash(status, "not recorded"), std::nullopt);
  std::string ended;
  // The status decides before the timestamp does: a running node reads "still running" even if the
  // row holds an end time.
  if (status == NodeRunStatus::Running) {
    ended = "still running";
  } else {
    ended = row.finished_at ? card_time(*row.finished_at) : card_dash(status, "not recorded");
  }
  card_row(out, "Ended", ended, std::nullopt);

  std::string took;
  std::optional<std::string> took_sub;
  // A recorded duration comes first, with the compile and execute split when both parts are known.
  // A running node has no duration yet, so its start goes into data-since in milliseconds, from
  // which the time so far can be worked out.
  if (row.took) {
    took = "<span class=\"mono\">" + escaped(*row.took) + "</span>";
    if (row.compile && row.execute) took_sub = fmt::format("compile {} \u00b7 execute {}", *row.compile, *row.execute);
  } else if (status == NodeRunStatus::Running && row.started_at) {
    took = fmt::format("<span class=\"mono lv-so-far\" data-since=\"{}\">so far</span>", row.started_at->millis());
  } else {
    took = card_dash(status, "not timed");
  }
  card_row(out, "Time taken", took, took_sub);

  // Tests whether a count is there, not whether it is above zero, so a recorded 0 is shown as 0.
  // For a failed or skipped node the reason given is that it didn't build, whatever the row says
  // is missing.
  if (row.rows_affected) {
    card_row(out, "Rows affected", fmt::format("<span class=\"mono\">{}</span>", *row.rows_affected),
             "from the adapter response");
  } else {
    const std::string reason = status == NodeRunStatus::Error || status == NodeRunStatus::Skipped
                                   ? std::string("the node didn't build")
                                   : row.rows_missing.value_or("not reported");
    card_row(out, "Rows affected", not_recorded_mark(reason), reason);
  }

  if (!row.adapter.empty()) {
    std::string adapter;
    // Each key and value is escaped on its own, which keeps the line breaks between the pairs as
    // markup.
    for (const auto& [key, value] : row.adapter) {
      if (!adapter.empty()) adapter += "<br>";
      adapter += escaped(key) + " " + escaped(value);
    }
    card_row(out, "Adapter", adapter, "as the adapter reported it");
  }
  card_row(out, "Thread", row.thread ? escaped(*row.thread) : card_dash(status, "not said"), std::nullopt);

  if (facts.relation) {
    std::string relation = "<span class=\"mono lv-rel\">";
    // Puts a break point after each dot so a long name can wrap there: "db.schema.table" gets two.
    // The name is escaped one byte at a time, so this relies on append_text passing the bytes of
    // non-ASCII characters through unchanged.
    for (const char c : *facts.relation) {
      const char one[2] = {c, '\0'};
      append_text(relation, std::string_view(one, 1));
      if (c == '.') relation += "<wbr>";
    }
    relation += "</span>";
    std::optional<std::string> sub;
    // An empty button means no link could be made; the reason then takes the sub line. If that is
    // empty too, the relation stands without a note.
    if (facts.link) {
      const std::string button = warehouse_link_button(*facts.link, "wh-link", k_card_wh_title);
      if (!button.empty()) {
        relation += " " + button;
        sub = "expected location, not checked";
      } else if (std::string reason = missing_link_reason(*facts.link); !reason.empty()) {
        sub = std::move(reason);
      }
    }
    card_row(out, "Relation", relation, sub);
  }
  if (facts.why) card_row(out, "Why it ran", escaped(*facts.why), facts.why_note);

  // The order of these cases matters. Recorded counts win over any guess from the status; then
  // come a node that didn't build, a mode that runs no tests, and a run that isn't finished. Only
  // after those does a missing count mean that no test ran on the node.
  if (row.tests) {
    std::string tests = fmt::format("{} passed", row.tests->passed);
    // Zero counts of failures and warnings are left out: 3 passed, 0 failed and 1 warned gives "3
    // passed · 1 warned".
    if (row.tests->failed > 0) tests += fmt::format(" \u00b7 {} failed", row.tests->failed);
    if (row.tests->warned > 0) tests += fmt::format(" \u00b7 {} warned", row.tests->warned);
    card_row(out, "Tests", escaped(tests), std::nullopt);
  } else if (status == NodeRunStatus::Error || status == NodeRunStatus::Skipped) {
    card_row(out, "Tests", "not run", "the node did not build");
  } else if (facts.mode == ExecutionMode::Run) {
    card_row(out, "Tests", "not run", "`nuv state run` runs no tests");
  } else if (!facts.finished) {
    card_row(out, "Tests", "run after this node",
             "`nuv state build` tests each node once it builds (skip with `--exclude-resource-type test`)");
  } else {
    card_row(out, "Tests", "none ran on it", "no test covers it, or tests were left out of this run");
  }
  if (!row.blocked_by.empty()) {
    std::string blocked;
    for (const db::state::NodeRef& node : row.blocked_by) {
      if (!blocked.empty()) blocked += ", ";
      // The empty root makes the link "catalog/" plus the id, which is right just for a page that
      // sits beside catalog/.
      blocked += node_link(node.node, node.name, "");
    }
    card_row(out, "Blocked by", blocked, std::nullopt);
  }
  out += "</dl></section>";
}

}  // namespace nuv_web::state_pages::live_card
