// The run page's timeline: one SVG row per node of the run, bars on a common time scale when the
// run is timed, lanes that show waits when it isn't, and marks for kept and skipped nodes.

#include <nuv_web/state_pages/run_blocks.hpp>

#include <nuv_web/dashboard/journal.hpp>
#include <nuv_web/page/layout.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_web::state_pages {

namespace {

using page::append_text;
namespace db = dashboard;
using nuv_sdk::contracts::run_events::NodeRunStatus;

std::string counted_nodes(std::uint64_t count) { return fmt::format("{} node{}", count, count == 1 ? "" : "s"); }

// x of an offset on the 440-pixel scale from x 200; the product can pass 64 bits.
std::uint64_t time_x(std::uint64_t offset, std::uint64_t scale) {
  // Clamping the offset to the scale keeps x between 200 and 640. An offset of 500 on a scale of
  // 2000 gives 500 * 440 / 2000 = 110, so x 310.
  const unsigned __int128 product = static_cast<unsigned __int128>(std::min(offset, scale)) * 440U;
  return 200 + static_cast<std::uint64_t>(product / scale);
}

// True for a built row or one with a status, Skipped included. It decides which rows get a
// background and the built name style, and which lanes count towards the lane step.
bool drawn(const db::state::TimelineRow& row) { return row.built || row.status.has_value(); }

// What a lane bar's label shows.
std::string lane_label(const db::state::TimelineRow& row) {
  // An empty status compares unequal to Error, so a row without one falls through to the plain
  // duration or dash.
  if (row.status == NodeRunStatus::Error) return row.duration ? "failed after " + *row.duration : "failed \u00b7 \u2014";
  return row.duration ? *row.duration : "\u2014";
}

// A true result promises that the run is timed and the start offset is set; timeline()
// dereferences the span and the start on the strength of it. Skipped rows are refused even when
// they have a start.
bool timed_bar(const db::state::TimelineRow& row, bool timed) {
  const bool bar_status = row.status == NodeRunStatus::Running || row.status == NodeRunStatus::Success ||
                          row.status == NodeRunStatus::Error || row.status == NodeRunStatus::Unknown;
  return timed && row.start_offset_ms && bar_status;
}

// Picks the rows drawn by lane instead of by time, so a finished row without a start still gets a
// bar in a timed run. Running and Unknown rows qualify only through built. The width pass and the
// drawing pass must both ask it, or a bar could fall outside the picture.
bool lane_bar(const db::state::TimelineRow& row, bool timed) {
  return !timed_bar(row, timed) &&
         (row.status == NodeRunStatus::Success || row.status == NodeRunStatus::Error || row.built);
}

// Roughly how wide a label of this many characters is drawn, so a widened picture holds it.
constexpr std::uint64_t k_label_char_width = 7;

}  // namespace

// Width of one lane and of its bar: 414 pixels shared out, held between 24 and 260. One lane gives
// 260, 3 give 138, and 20 give 414 / 20 = 20, raised to 24. With the floor in force many lanes
// outgrow the share, which is why timeline() may widen the picture. 0 lanes count as 1, avoiding a
// division by zero.
std::uint64_t lane_step(std::uint64_t lanes) {
  return std::clamp<std::uint64_t>(414 / std::max<std::uint64_t>(lanes, 1), 24, 260);
}

// Keeps a name to 24 characters, ellipsis included. The 25- and 24-character prefixes are equal
// only when nothing lies past the 24th, so a name of 24 stays whole and one of 25 becomes its
// first 23 plus the ellipsis.
std::string timeline_name(std::string_view name) {
  std::string whole = db::first_characters(name, 25);
  if (whole == db::first_characters(name, 24)) return whole;
  return db::first_characters(name, 23) + "\u2026";
}

// y is the top of the 28-pixel row, so both kind marks centre on y + 14. The node goes in the
// name's title because the visible name may be cut.
void timeline_row_label(std::string& out, std::uint64_t y, const db::state::TimelineRow& row) {
  if (row.kind == "seed") {
    out += fmt::format("<circle class=\"tl-kind seed\" cx=\"3\" cy=\"{}\" r=\"3\"><title>", y + 14);
    append_text(out, *row.kind);
    out += "</title></circle>";
  } else {
    out += fmt::format("<rect class=\"tl-kind other\" x=\"0\" y=\"{}\" width=\"4\" height=\"14\"><title>", y + 7);
    append_text(out, row.kind ? std::string_view(*row.kind) : std::string_view("not planned now"));
    out += "</title></rect>";
  }
  out += fmt::format("<text class=\"tl-name{}\" x=\"12\" y=\"{}\"><title>", drawn(row) ? " built" : "", y + 18);
  append_text(out, row.node);
  out += "</title>";
  append_text(out, timeline_name(row.name));
  out += "</text>";
}

// Measures first, then draws: one pass finds the span, lanes and counts, a second the width, and
// only then can the opening tag state its viewBox. Backgrounds go out before labels and bars
// because SVG paints later elements over earlier ones.
void timeline(std::string& out, const db::state::RunView& view) {
  const db::state::RunRow& run = view.run;
  const std::vector<db::state::TimelineRow>& rows = view.timeline;
  const std::optional<std::uint64_t> run_ms = run.stats ? run.stats->duration_ms : std::nullopt;
  std::optional<std::uint64_t> span;
  bool any_start = false;
  std::uint64_t lanes = 1;
  std::uint64_t ran = 0;
  for (const db::state::TimelineRow& row : rows) {
    // The span reaches the latest finish or the run's own duration, whichever is greater: finishes
    // at 700 and 900 in a run of 1200 give 1200. It stays empty when neither is known.
    if (row.end_offset_ms) span = std::max(span.value_or(0), *row.end_offset_ms);
    if (row.start_offset_ms) any_start = true;
    // Lanes count from 0, hence the plus one. Rows that aren't drawn don't narrow the step.
    if (drawn(row)) lanes = std::max(lanes, row.lane + 1);
    if (row.status) ++ran;
  }
  if (run_ms) span = std::max(span.value_or(0), *run_ms);
  // A span alone isn't enough: without a single start there is no bar to place, so the run falls
  // back to lanes.
  const bool timed = span.has_value() && any_start;
  // At least 1, because time_x divides by it.
  const std::uint64_t scale = std::max<std::uint64_t>(span.value_or(1), 1);
  const std::uint64_t step = lane_step(lanes);
  const std::uint64_t n = rows.size();
  // 30 pixels of header, 28 per row and 6 below the last: 3 rows give 120.
  const std::uint64_t height = 28 * n + 36;

  std::string summary;
  if (timed) {
    summary = fmt::format("Timeline of run {}: {} ran, {} kept an earlier build, over {}. The Nodes tab lists them as "
                          "a table.",
                          run.short_run_id, counted_nodes(ran), counted_nodes(n - ran),
                          run.duration ? std::string_view(*run.duration) : std::string_view("a time not recorded"));
  } else {
    summary = fmt::format("Timeline of run {}: {} kept an earlier build, {} built. Times not recorded. The Nodes tab "
                          "lists them as a table.",
                          run.short_run_id, counted_nodes(run.kept.value_or(0)), run.built);
  }

  // Lane bars far to the right would fall outside the picture: widen it to hold the last one.
  std::uint64_t width = 796;
  for (const db::state::TimelineRow& row : rows) {
    if (!lane_bar(row, timed)) continue;
    const std::string label = lane_label(row);
    // Counts characters, not bytes, by leaving out UTF-8 continuation bytes: the dash is three
    // bytes but one character.
    const auto chars = static_cast<std::uint64_t>(
        std::count_if(label.begin(), label.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
    // The label's right end: the bar's x and width, the 8-pixel gap and the estimated text. Lane
    // 19 at step 24 with a 10-character label needs 272 + 456 + 24 + 8 + 70 = 830, so the picture
    // grows to 830. The terms must match those used when the bar and label are drawn.
    width = std::max(width, 272 + row.lane * step + step + 8 + chars * k_label_char_width);
  }

  out += fmt::format("<section class=\"st-timeline\" aria-label=\"Timeline\"><svg width=\"100%\" viewBox=\"0 0 {} {}\" "
                     "role=\"img\" aria-label=\"",
                     width, height);
  page::append_attribute(out, summary);
  out += "\">";
  for (std::uint64_t i = 0; i < n; ++i) {
    const db::state::TimelineRow& row = rows[i];
    const std::uint64_t y = 30 + 28 * i;
    if (drawn(row)) {
      out += fmt::format("<rect class=\"tl-sel{}\" x=\"0\" y=\"{}\" width=\"796\" height=\"28\"/>",
                         row.status == NodeRunStatus::Error ? " failed" : "", y);
    }
    out += fmt::format("<path class=\"tl-line\" d=\"M0 {}H796\"/>", y + 28);
  }

  // 640 is where time_x puts the end of the scale, so the right guide meets the longest bars.
  const std::uint64_t end_x = timed ? 640 : 776;
  std::string end_label;
  if (run.duration) {
    end_label = *run.duration;
  } else if (timed) {
    end_label = db::journal::duration(span.value_or(0)) + " so far";
  } else {
    end_label = "\u2014";
  }
  out += "<g class=\"tl-head\"><text x=\"0\" y=\"18\">Node</text><text x=\"200\" y=\"18\">start</text>";
  out += fmt::format("<text x=\"{}\" y=\"18\" text-anchor=\"end\">", end_x);
  append_text(out, end_label);
  out += "</text></g>";
  out += fmt::format("<g class=\"tl-guide\"><path d=\"M200 24V{}\"/><path d=\"M{} 24V{}\"/></g>", height, end_x, height);

  for (std::uint64_t i = 0; i < n; ++i) {
    const db::state::TimelineRow& row = rows[i];
    // b is the text baseline, 18 pixels below the row's top, so b - 18 is the y of the background
    // pass and b - 11 centres a 14-pixel bar.
    const std::uint64_t b = 48 + 28 * i;
    timeline_row_label(out, b - 18, row);
    if (timed_bar(row, timed)) {
      const std::uint64_t x1 = time_x(*row.start_offset_ms, scale);
      // A row without a finish runs to the end of the span.
      const std::uint64_t x2 = time_x(row.end_offset_ms.value_or(*span), scale);
      // The comparison comes before the subtraction because unsigned values would wrap if a finish
      // lay before its start. Bars narrower than 3 pixels are drawn 3 wide: 1000 to 1005 on a
      // scale of 100000 both land on x 204.
      const std::uint64_t bar = x2 < x1 || x2 - x1 < 3 ? 3 : x2 - x1;
      std::string_view suffix;
      std::string_view word = "built";
      if (row.status == NodeRunStatus::Error) {
        suffix = " failed";
        word = "failed";
      } else if (row.status == NodeRunStatus::Running) {
        suffix = " running";
        word = "running";
      } else if (row.status == NodeRunStatus::Unknown) {
        suffix = " unknown";
        word = "unknown";
      }
      const std::string time = row.duration ? *row.duration : std::string("\u2014");
      std::string label;
      if (row.status == NodeRunStatus::Success) {
        label = time;
      } else if (row.status == NodeRunStatus::Error) {
        label = "failed after " + time;
      } else {
        label = fmt::format("{} \u00b7 {}", word, time);
      }
      out += fmt::format("<rect class=\"tl-bar{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"14\" rx=\"3\"><title>", suffix,
                         x1, b - 11, bar);
      append_text(out, fmt::format("{}: {}, started +{}, took {}", row.name, word,
                                   db::journal::duration(*row.start_offset_ms), time));
      out += fmt::format("</title></rect><text class=\"tl-dur\" x=\"{}\" y=\"{}\">", x1 + bar + 8, b);
      append_text(out, label);
      out += "</text>";
    } else if (lane_bar(row, timed)) {
      const std::uint64_t x = 272 + row.lane * step;
      // Lane 0 has nothing to wait on, so no line; b - 4 is the bar's vertical middle.
      if (row.lane > 0) out += fmt::format("<path class=\"tl-wait\" d=\"M272 {}H{}\"/>", b - 4, x);
      out += fmt::format("<rect class=\"tl-bar{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"14\" rx=\"3\"/>",
                         row.status == NodeRunStatus::Error ? " failed" : " untimed", x, b - 11, step);
      out += fmt::format("<text class=\"tl-dur\" x=\"{}\" y=\"{}\"><title>{}</title>", x + step + 8, b,
                         row.status ? "Not timed: its journal has no start or finish for it"
                                    : "Not recorded: this run has no journal");
      append_text(out, lane_label(row));
      out += "</text>";
    } else if (row.status == NodeRunStatus::Skipped) {
      out += fmt::format("<rect class=\"tl-skip\" x=\"200\" y=\"{}\" width=\"12\" height=\"12\" rx=\"2\"/><text "
                         "class=\"tl-kept-text\" x=\"218\" y=\"{}\"><title>skipped: waited on a failed node; kept its "
                         "last good build</title>skipped</text>",
                         b - 10, b);
    } else {
      // Reached by a row that has no status and wasn't built, or by a Running or Unknown one that
      // got neither kind of bar. The status tells the two apart below.
      out += fmt::format("<rect class=\"tl-kept\" x=\"200\" y=\"{}\" width=\"3\" height=\"14\" rx=\"1\"/><text "
                         "class=\"tl-kept-text\" x=\"210\" y=\"{}\"><title>",
                         b - 11, b);
      if (row.status) {
        out += "its journal doesn't say how it ended</title>";
        out += nuv_sdk::contracts::run_events::to_string(*row.status);
      } else {
        append_text(out, row.kept_from ? "kept the build of run " + *row.kept_from : std::string("kept an earlier build"));
        out += "</title>kept";
      }
      out += "</text>";
    }
  }

  const bool journaled = run.stats.has_value();
  const std::string_view kept_legend =
      journaled ? "Kept earlier build: not in this run" : "Kept earlier build: reused, not selected, or failed";
  const std::string_view kept_title =
      journaled ? "Not in this run: reused or not selected. Its failed and skipped nodes are counted apart; they keep "
                  "their last good build too."
                : "Not rebuilt by this run: reused, not selected, or failed. The snapshot keeps the last good build "
                  "either way.";
  std::string_view note;
  // Timed is tested first, so the later branches speak only of runs without usable times.
  if (timed) {
    note = journaled && !run.snapshot ? "Only the nodes this run selected are shown; the others kept their earlier "
                                        "build (counted under Kept earlier build)."
                                      : "Bars: when each node started and finished, from the run's journal.";
  } else if (!journaled) {
    note = "No run journal: order and waits come from lineage (inferred); per-node times weren't recorded.";
  } else if (!run.snapshot) {
    note = "Only the nodes this run selected are shown; the others kept their earlier build (counted under Kept "
           "earlier build).";
  } else {
    note = "Its journal has no times: order and waits come from lineage (inferred).";
  }
  out += "</svg><div class=\"st-legend\"><span><span class=\"st-sw seed\" aria-hidden=\"true\"></span>seed</span><span>"
         "<span class=\"st-sw kind\" aria-hidden=\"true\"></span>model or other node</span><span><span class=\"st-sw "
         "built\"></span>Built</span><span><span class=\"st-sw failed\"></span>Failed: kept its last good build</span>"
         "<span><span class=\"st-sw skip\"></span>Skipped: waited on a failed node</span>";
  // Both texts go in without append_attribute or append_text. That works because they are fixed
  // and hold no double quote or markup; a new wording must keep to that.
  out += fmt::format("<span title=\"{}\"><span class=\"st-sw tick\"></span>{}</span>", kept_title, kept_legend);
  if (!timed) out += "<span><span class=\"st-sw wait\"></span>waits on upstream</span>";
  out += fmt::format("<span class=\"st-right\">{}</span></div></section>", note);
}

}  // namespace nuv_web::state_pages
