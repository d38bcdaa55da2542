// What happened to each node of a run and why a node or test failed: the node table, the failure
// sections, the node failure block and the explanation block, with the small pieces they share.

#include <nuv_web/state_pages/run_blocks.hpp>

#include <nuv_web/page/layout.hpp>
#include <nuv_web/state_pages/blocks.hpp>

#include "page/dashboard_assets.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace nuv_web::state_pages {

namespace {

using page::append_attribute;
using page::append_text;
namespace db = dashboard;
namespace failure = nuv_core::failure;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// Shown as the button's tooltip after its label and a full stop.
constexpr std::string_view k_wh_title =
    "Expected location from the current manifest, not checked: this run may have built the relation elsewhere.";

// A path with a break opportunity after every "/".
void append_breakable_path(std::string& out, std::string_view path) {
  // For "models/a.sql" the first turn writes "models" and the slash with its break, and the second
  // finds no slash and writes "a.sql". A path that ends in "/" gives an empty last piece. Each
  // piece is escaped; only the break is raw markup.
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    append_text(out, path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += "/<wbr>";
    start = slash + 1;
  }
}

std::string_view evidence_source_words(failure::EvidenceSource source) {
  switch (source) {
    case failure::EvidenceSource::Plan: return "plan";
    case failure::EvidenceSource::Fingerprint: return "fingerprints";
    case failure::EvidenceSource::ColumnLineage: return "column lineage";
    case failure::EvidenceSource::Project: return "project";
    case failure::EvidenceSource::SourceVersions: return "source versions";
    case failure::EvidenceSource::RunHistory: return "run history";
    case failure::EvidenceSource::RunStats: return "run stats";
    case failure::EvidenceSource::Doctor: return "nuv doctor";
  }
  // Every listed source returns above, so only a value outside the enum gets here.
  return "plan";
}

// One confidence in three spellings: the data attribute's value, the CSS class, and the words the
// reader sees.
struct RecognitionWords {
  std::string_view confidence;
  std::string_view css;
  std::string_view chip;
};

// NotRecognised leaves the switch and shares the last return with any value outside the enum, so
// an odd value never claims a known pattern.
RecognitionWords recognition_words(failure::Confidence confidence) {
  switch (confidence) {
    case failure::Confidence::KnownPatternWithEvidence:
      return {"known_pattern_with_evidence", "evidence", "known pattern + evidence"};
    case failure::Confidence::KnownPattern: return {"known_pattern", "known", "known pattern"};
    case failure::Confidence::NotRecognised: break;
  }
  return {"not_recognised", "unknown", "not recognised"};
}

// The part of a node id after its last ".".
std::string_view id_tail(std::string_view id) {
  // "model.shop.orders" gives "orders", and an id without a dot comes back whole. The result is a
  // view into the id.
  const std::size_t dot = id.rfind('.');
  return dot == std::string_view::npos ? id : id.substr(dot + 1);
}

// Blocked nodes may have no row of their own, so the tail of the id serves as their name. The view
// points into the rows or into the id, and both must outlive it.
std::string_view row_name(const std::vector<db::journal::NodeStatsView>& rows, std::string_view id) {
  for (const db::journal::NodeStatsView& row : rows) {
    if (row.node == id) return row.name;
  }
  return id_tail(id);
}

std::string joined_names(const std::vector<std::string_view>& names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// "waited on a, b" or "waited on a failed node".
std::string waited_on_names(const db::journal::NodeStatsView& row) {
  // Plain text, not markup: the caller has to escape it. The Skipped section of failure_sections
  // says the same with links and builds its own sentence.
  if (row.blocked_by.empty()) return "waited on a failed node";
  std::string out = "waited on ";
  for (std::size_t index = 0; index < row.blocked_by.size(); ++index) {
    if (index > 0) out += ", ";
    out += row.blocked_by[index].name;
  }
  return out;
}

// A node in error whose only known cause is its failed tests isn't counted here, since those tests
// get their own section. With an explanation of its own, or with no failed tests at all, it
// counts.
bool is_failed_node(const db::journal::NodeStatsView& row) {
  return row.status == NodeRunStatus::Error && (row.explanation.has_value() || row.failed_tests.empty());
}

// This only escapes and frames the text. The note below it says that literals and SQL were
// removed, so the message must have been redacted before it is passed in.
void redacted_error(std::string& out, const std::optional<std::string>& kind, std::string_view message,
                    const std::optional<std::string>& full_text_at) {
  out += "<pre class=\"st-error real\">";
  if (kind) {
    out += "<strong>";
    append_text(out, *kind);
    out += "</strong>\n";
  }
  append_text(out, message);
  out += "</pre><span class=\"st-small\">Literal values and SQL removed.";
  if (full_text_at) {
    out += " Full text: ";
    // path_words escapes its input and returns markup, so its result is appended as it is.
    out += path_words(*full_text_at);
  }
  out += "</span>";
}

// Compares counts, not ids. With 1 blocked and 1 kept it says "Its last good build", with 3 and 3
// "Their last good builds", and with 3 and 2 it names the two kept. The result starts with a space
// so that it can follow a sentence, and it is still unescaped.
std::string kept_sentence(const failure::Impact& impact, const std::vector<db::journal::NodeStatsView>& rows) {
  if (impact.kept.empty()) return {};
  const std::size_t n = impact.blocked.size();
  if (impact.kept.size() == n) return n == 1 ? " Its last good build is kept." : " Their last good builds are kept.";
  std::vector<std::string_view> names;
  for (const std::string& id : impact.kept) names.push_back(row_name(rows, id));
  return " Last good builds are kept for " + joined_names(names) + ".";
}

// What tells two explanations apart: their whole JSON form.
std::string explanation_key(const failure::ErrorExplanation& explanation) {
  nuv_core::json::Writer out;
  failure::write_json(out, explanation);
  return out.take();
}

}  // namespace

// Code parts are escaped as well; the element around them is the only raw markup.
void explanation_text(std::string& out, const failure::Text& text) {
  for (const failure::TextPart& part : text.parts()) {
    if (part.is_code) {
      out += "<code>";
      append_text(out, part.text);
      out += "</code>";
    } else {
      append_text(out, part.text);
    }
  }
}

// Each backtick switches between plain text and code: "Run `nuv plan` now" gives "Run ", then "nuv
// plan" as code, then " now". Every piece opens and closes its own element, so an unpaired
// backtick turns the rest into code but still leaves balanced markup.
std::string inline_code(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool code = false;
  while (true) {
    const std::size_t tick = text.find('`', start);
    // Without another backtick the length is npos, which takes the rest of the text.
    const std::string_view piece = text.substr(start, tick == std::string_view::npos ? tick : tick - start);
    if (code) out += "<code>";
    append_text(out, piece);
    if (code) out += "</code>";
    if (tick == std::string_view::npos) break;
    code = !code;
    start = tick + 1;
  }
  return out;
}

// Returns an empty string when there is nothing to link to, so callers can append the result
// without a check.
std::string warehouse_link_button(const nuv_sdk::contracts::relation_link::RelationLinkFields& link,
                                  std::string_view css_class, std::string_view title_text) {
  if (!link.relation_url || link.relation_url->substr(0, 8) != "https://") return {};
  const std::string label = link.relation_url_label ? *link.relation_url_label : std::string("Open in warehouse");
  std::string out = "<a class=\"";
  append_attribute(out, css_class);
  out += "\" href=\"";
  append_attribute(out, *link.relation_url);
  // With noopener the opened page gets no handle on this one, and noreferrer keeps the dashboard's
  // address from being sent to it.
  out += "\" target=\"_blank\" rel=\"noopener noreferrer\" title=\"";
  append_attribute(out, fmt::format("{}. {}", label, title_text));
  out += "\" aria-label=\"";
  append_attribute(out, label);
  out += " (expected location, opens in a new tab)\" data-relation-link>";
  append_text(out, label);
  // The arrow is a picture of "opens elsewhere", which the spoken name already says.
  out += " <span aria-hidden=\"true\">\u2197</span></a>";
  return out;
}

// The reason is given only when there is no URL. A link with neither a URL nor a reason gives an
// empty string, which callers can't tell from a link that works.
std::string missing_link_reason(const nuv_sdk::contracts::relation_link::RelationLinkFields& link) {
  if (link.relation_url || !link.relation_url_unavailable) return {};
  return db::capitalized(*link.relation_url_unavailable);
}

// The dash alone says little, so the reason is written three times: for screen readers, as the
// tooltip, and as visible text after it.
std::string not_recorded_cell(std::string_view reason) {
  std::string out = "<span class=\"st-na\" aria-label=\"not recorded: ";
  append_attribute(out, reason);
  out += "\" title=\"";
  append_attribute(out, reason);
  out += "\">\u2014</span><span class=\"st-why\">";
  append_text(out, reason);
  out += "</span>";
  return out;
}

// The same dash without the visible text, for a caller that writes a shorter form of the reason
// next to it.
std::string not_recorded_mark(std::string_view reason) {
  std::string out = "<span class=\"st-na\" aria-label=\"not recorded: ";
  append_attribute(out, reason);
  out += "\" title=\"";
  append_attribute(out, reason);
  out += "\">\u2014</span>";
  return out;
}

// The fixed "../../" climbs from a page such as "/state/runs/{run}" to the site's root, so this
// cell's links are right only on pages at that depth.
std::string node_cell(const RelationLinks& links, std::string_view id, std::string_view name) {
  std::string out = node_link(id, name, "../../");
  const auto found = links.find(id);
  if (found != links.end()) {
    out += ' ';
    out += warehouse_link_button(found->second, "st-wh", k_wh_title);
  }
  return out;
}

// Finds paths in a sentence: each word between spaces that contains a "/" becomes breakable code,
// and the other words are only escaped. The result is markup and must not be escaped again.
std::string path_words(std::string_view message) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t space = message.find(' ', start);
    const std::string_view piece = message.substr(start, space == std::string_view::npos ? space : space - start);
    // Punctuation is trimmed from both ends so that it stays outside the code. For
    // "logs/run.log)." the end moves back over "." and ")", the token is "logs/run.log", and ")."
    // follows it as text. The dot inside the name is never reached.
    std::size_t first = 0;
    std::size_t last = piece.size();
    const auto trimmed = [](char c) { return c == '(' || c == ')' || c == ',' || c == '.'; };
    while (first < last && trimmed(piece[first])) ++first;
    while (last > first && trimmed(piece[last - 1])) --last;
    // A word made only of such punctuation gives an empty token, holds no slash, and is written
    // whole below.
    const std::string_view token = piece.substr(first, last - first);
    if (token.find('/') != std::string_view::npos) {
      append_text(out, piece.substr(0, first));
      out += "<code>";
      append_breakable_path(out, token);
      out += "</code>";
      append_text(out, piece.substr(last));
    } else {
      append_text(out, piece);
    }
    // Each space is put back as it is passed, so double spaces survive as empty pieces between
    // them.
    if (space == std::string_view::npos) break;
    out += ' ';
    start = space + 1;
  }
  return out;
}

// Returns ready markup with its names already escaped. A "unique" test on column "id" that covers
// "model.shop.orders" reads "unique test on orders.id".
std::string failed_test_title(const failure::FailedCheck& check) {
  std::vector<std::string_view> names;
  for (const std::string& id : check.covers) names.push_back(id_tail(id));
  std::string target;
  // The column is joined to a name only when the test covers exactly one node. With several nodes
  // it is left out, and with none it stands alone.
  if (!check.column) {
    target = joined_names(names);
  } else if (names.empty()) {
    target = *check.column;
  } else if (names.size() == 1) {
    target = std::string(names.front()) + "." + *check.column;
  } else {
    target = joined_names(names);
  }
  std::string out;
  if (check.test) {
    out += "<code>";
    append_text(out, *check.test);
    out += "</code> test";
  } else {
    out += "A test";
  }
  // A check with neither a column nor covered nodes names just the test, without a dangling "on".
  if (!target.empty()) {
    out += " on <code>";
    append_text(out, target);
    out += "</code>";
  }
  return out;
}

// Writes the sections from top to bottom, leaving out those with no data. The rows serve only to
// turn the ids of blocked nodes into names. It is shared by node failures and failed tests, in the
// side sections and in the node table.
void explanation_block(std::string& out, const failure::ErrorExplanation& explanation,
                       const std::optional<std::string>& full_text_at,
                       const std::vector<db::journal::NodeStatsView>& rows) {
  const RecognitionWords words = recognition_words(explanation.confidence);
  // An unrecognised error changes the heading over the evidence, keeps the "What to try" section
  // even without suggestions, adds the agent button, and opens the engine's message from the
  // start.
  const bool unknown = explanation.confidence == failure::Confidence::NotRecognised;
  out += "<div class=\"st-explain\" data-confidence=\"";
  out += words.confidence;
  out += "\"><div class=\"st-explain-chips\"><span class=\"st-chip-kind\">";
  append_text(out, explanation.chip());
  out += fmt::format("</span><span class=\"st-conf {}\" title=\"How sure NUV is\">{}</span></div><h4 "
                     "class=\"st-explain-head\">",
                     words.css, words.chip);
  explanation_text(out, explanation.headline);
  out += "</h4>";
  if (explanation.check) {
    out += "<p class=\"st-explain-detail st-small\">Failed test: ";
    out += failed_test_title(*explanation.check);
    out += "</p>";
  }
  if (explanation.detail) {
    out += "<p class=\"st-explain-detail\">";
    explanation_text(out, *explanation.detail);
    out += "</p>";
  }
  if (!explanation.evidence.empty()) {
    out += "<div class=\"st-explain-sec\"><h5 class=\"st-label\">";
    out += unknown ? "What NUV knows" : "Why NUV thinks so";
    out += "</h5><ul>";
    for (const failure::EvidenceItem& item : explanation.evidence) {
      out += "<li>";
      explanation_text(out, item.text);
      out += " <span class=\"st-src\">[";
      out += evidence_source_words(item.source);
      out += "]</span></li>";
    }
    out += "</ul></div>";
  }
  if (explanation.location) {
    const failure::Location& where = *explanation.location;
    out += "<div class=\"st-explain-sec st-explain-where\"><h5 class=\"st-label\">Where</h5>";
    if (where.file) {
      out += "<div class=\"mono\">";
      append_breakable_path(out, *where.file);
      // The line belongs to the file and is printed as "file:12", so a location that has a line
      // but no file shows no line here.
      if (where.line) out += fmt::format(":{}", *where.line);
      out += "</div>";
    }
    // The notes are collected first so that the separator falls only between them. They are markup
    // and are appended unescaped, so a new note must escape its own text, as the compiled path
    // does.
    std::vector<std::string> notes;
    if (where.reported_line) notes.push_back(fmt::format("reported at line {} of the code it ran", *where.reported_line));
    if (where.compiled_file) {
      std::string note = "compiled: <code>";
      append_breakable_path(note, *where.compiled_file);
      note += "</code>";
      notes.push_back(std::move(note));
    }
    if (!notes.empty()) {
      out += "<span class=\"st-small\">";
      for (std::size_t index = 0; index < notes.size(); ++index) {
        if (index > 0) out += " \u00b7 ";
        out += notes[index];
      }
      out += "</span>";
    }
    out += "</div>";
  }
  // For an unrecognised error the section is needed even without suggestions, because the button
  // at its end goes there.
  if (unknown || !explanation.suggestions.empty()) {
    out += "<div class=\"st-explain-sec\"><h5 class=\"st-label\">What to try</h5>";
    if (!explanation.suggestions.empty()) {
      out += "<ol>";
      for (const failure::Suggestion& suggestion : explanation.suggestions) {
        out += "<li>";
        explanation_text(out, suggestion.text);
        out += "</li>";
      }
      out += "</ol>";
    }
    // A second pass over the same suggestions puts all commands below the numbered list, in
    // suggestion order, each with its own copy button.
    for (const failure::Suggestion& suggestion : explanation.suggestions) {
      for (const std::string& command : suggestion.commands) {
        out += "<div class=\"st-explain-cmd\"><code>";
        append_text(out, command);
        out += "</code>";
        out += copy_button(command, "Copy", "Copy " + command);
        out += "</div>";
      }
    }
    if (unknown) {
      out += "<button type=\"button\" class=\"st-btn st-agent\" disabled>Ask the NUV agent to investigate<span "
             "class=\"chip\">Planned</span></button>";
    }
    out += "</div>";
  }
  // With one blocked node "orders" that kept its build, this reads "blocks 1 downstream node
  // (orders was skipped). Its last good build is kept." The count picks both the plural and the
  // verb.
  if (explanation.impact) {
    const failure::Impact& impact = *explanation.impact;
    const std::size_t n = impact.blocked.size();
    std::vector<std::string_view> names;
    for (const std::string& id : impact.blocked) names.push_back(row_name(rows, id));
    out += fmt::format("<div class=\"st-explain-impact\"><strong>Impact:</strong> blocks {} downstream node{} (", n,
                       n == 1 ? "" : "s");
    append_text(out, joined_names(names));
    out += n == 1 ? " was skipped)." : " were skipped).";
    // kept_sentence returns plain text that can hold node names, so it is escaped here.
    append_text(out, kept_sentence(impact, rows));
    out += "</div>";
  }
  if (explanation.engine_message) {
    const failure::EngineMessage& engine = *explanation.engine_message;
    // When the error wasn't recognised, the engine's own words are the best lead, so they start
    // unfolded.
    out += unknown ? "<details class=\"st-explain-said\" open><summary>What "
                   : "<details class=\"st-explain-said\"><summary>What ";
    append_text(out, engine.engine);
    out += " said</summary>";
    std::string_view message = engine.message;
    // redacted_error prints the kind on a line of its own, so a message that repeats it would show
    // it twice. With the kind "Runtime Error", "Runtime Error: no table" becomes "no table": the
    // kind's length plus 2 for ": ". Requiring the ": " leaves alone a message that merely begins
    // with the same letters.
    if (engine.kind && message.starts_with(*engine.kind) && message.substr(engine.kind->size()).starts_with(": ")) {
      message.remove_prefix(engine.kind->size() + 2);
    }
    // A place given by the caller wins over the one in the engine message.
    redacted_error(out, engine.kind, message, full_text_at ? full_text_at : engine.details_at);
    out += "</details>";
  }
  out += "</div>";
}

// Prefers the explanation, then the bare reported error, and last a note that no error was
// reported.
void node_failure(std::string& out, const db::journal::NodeStatsView& row,
                  const std::vector<db::journal::NodeStatsView>& rows) {
  if (row.explanation) {
    std::optional<std::string> full_text_at;
    // The explanation is drawn instead of the raw error, so the place of the error's full text has
    // to be handed over here or it wouldn't be used.
    if (row.error && row.error->details_at) full_text_at = row.error->details_at;
    explanation_block(out, *row.explanation, full_text_at, rows);
  } else if (!row.error) {
    out += "<span class=\"st-small\">Its error wasn't reported.</span>";
  } else {
    redacted_error(out, row.error->kind, row.error->message, row.error->details_at);
  }
}

// Writes up to three sections: failed nodes, failed tests and skipped nodes. In brief mode an
// explanation shrinks to its headline with a link to the node's "why-" anchor, which stats_row
// writes, so brief suits a page that also holds the node table.
void failure_sections(std::string& out, const std::vector<db::journal::NodeStatsView>& rows, std::string_view root,
                      bool brief) {
  // The pointers lead into rows, which must not change while the sections are written. Collecting
  // first gives the count that the heading needs.
  std::vector<const db::journal::NodeStatsView*> failed;
  for (const db::journal::NodeStatsView& row : rows) {
    if (is_failed_node(row)) failed.push_back(&row);
  }
  if (!failed.empty()) {
    out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">";
    out += failed.size() == 1 ? "Failed node" : "Failed nodes";
    out += "</h3>";
    for (const db::journal::NodeStatsView* row : failed) {
      out += "<div class=\"st-failed-node\"><span class=\"st-bar\" aria-hidden=\"true\"></span>";
      out += node_link(row->node, row->name, root);
      out += "<span class=\"st-small\">";
      if (row->kind) append_text(out, *row->kind);
      if (row->took) {
        out += " \u00b7 after ";
        append_text(out, *row->took);
      }
      out += "</span></div>";
      // Without an explanation there is no headline to shorten, so even brief mode writes the full
      // failure block.
      if (brief && row->explanation) {
        out += "<p class=\"st-explain-brief\">";
        explanation_text(out, row->explanation->headline);
        out += " <a href=\"#why-";
        append_attribute(out, row->node);
        out += "\">Why it failed</a></p>";
      } else {
        node_failure(out, *row, rows);
      }
    }
    out += "</div>";
  }

  // One failed test may hang on several rows, for example when it covers two nodes. The set holds
  // the JSON form of each explanation, and insert reports true only the first time, so the test is
  // listed once, under the first row that carries it.
  std::set<std::string> keys;
  std::vector<std::pair<const failure::ErrorExplanation*, const db::journal::NodeStatsView*>> tests;
  for (const db::journal::NodeStatsView& row : rows) {
    for (const failure::ErrorExplanation& test : row.failed_tests) {
      if (keys.insert(explanation_key(test)).second) tests.emplace_back(&test, &row);
    }
  }
  if (!tests.empty()) {
    out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">";
    out += tests.size() == 1 ? "Failed test" : "Failed tests";
    out += "</h3>";
    for (const auto& [test, row] : tests) {
      out += "<div class=\"st-failed-node\"><span class=\"st-bar\" aria-hidden=\"true\"></span>";
      // failed_test_title returns markup and is appended as it is.
      out += test->check ? failed_test_title(*test->check) : std::string("a test");
      out += "<span class=\"st-small\">on ";
      out += node_link(row->node, row->name, root);
      out += "</span></div>";
      if (brief) {
        out += "<p class=\"st-explain-brief\">";
        explanation_text(out, test->headline);
        out += " <a href=\"#why-";
        append_attribute(out, row->node);
        out += "\">Why it failed</a></p>";
      } else {
        explanation_block(out, *test, std::nullopt, rows);
      }
    }
    out += "</div>";
  }

  // The section opens at the first skipped row, so a run without any gets no empty heading. The
  // flag also decides whether there is a closing tag to write.
  bool skipped_open = false;
  for (const db::journal::NodeStatsView& row : rows) {
    if (row.status != NodeRunStatus::Skipped) continue;
    if (!skipped_open) {
      out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">Skipped</h3>";
      skipped_open = true;
    }
    out += "<span class=\"st-small\">";
    out += node_link(row.node, row.name, root);
    out += " \u00b7 ";
    if (row.blocked_by.empty()) {
      out += "waited on a failed node";
    } else {
      out += "waited on ";
      for (std::size_t index = 0; index < row.blocked_by.size(); ++index) {
        if (index > 0) out += ", ";
        out += node_link(row.blocked_by[index].node, row.blocked_by[index].name, root);
      }
    }
    out += "</span>";
  }
  if (skipped_open) out += "</div>";
}

// Explains why no node has a warehouse link. A single link with a URL cancels the notes, as the
// reasons then don't hold for the whole run.
void relation_link_notes(std::string& out, const db::state::RunView& view) {
  if (view.relation_links.empty()) return;
  // A set, so a reason shared by many nodes is printed once, and the order doesn't depend on the
  // nodes.
  std::set<std::string> reasons;
  for (const auto& [id, link] : view.relation_links) {
    // Returning from inside the loop is fine because nothing is written until all links have been
    // seen.
    if (link.relation_url) return;
    if (link.relation_url_unavailable) reasons.insert(*link.relation_url_unavailable);
  }
  for (const std::string& reason : reasons) {
    out += "<p class=\"st-small st-links-note\" data-state=\"no_relation_link\">";
    out += inline_code(reason);
    out += "</p>";
  }
}

namespace {

// Picks only the colour class. Queued and Running share the "skipped" class, while the word the
// reader sees comes from the row's status label.
std::string_view stats_status_class(NodeRunStatus status) {
  if (status == NodeRunStatus::Success) return "built";
  if (status == NodeRunStatus::Error) return "failed";
  return "skipped";
}

// Running is left out on purpose of the cells below, which have their own words for it where a
// duration is missing.
bool did_not_run(NodeRunStatus status) { return status == NodeRunStatus::Queued || status == NodeRunStatus::Skipped; }

void td_na(std::string& out, std::string_view reason) {
  out += "<td>";
  out += not_recorded_cell(reason);
  out += "</td>";
}

// For "2030-01-02T09:30:15Z" the "T" is at 10, and the 8 characters from 11 are "09:30:15".
// Fractions and the zone are cut off; the full time stays in the cell's tooltip. Text without a
// "T" comes back whole.
std::string time_of_day(std::string_view rfc3339) {
  const std::size_t t = rfc3339.find('T');
  return std::string(t == std::string_view::npos ? rfc3339 : rfc3339.substr(t + 1, 8));
}

// Writes one row of eight cells in the order of the header in nodes_table, and for some failures a
// second row under it. A cell added or removed here has to be matched in that header, its column
// widths and the column spans.
void stats_row(std::string& out, const db::journal::NodeStatsView& row,
               const std::map<std::string_view, std::string_view>& why, const db::state::RunView& view) {
  const NodeRunStatus status = row.status;
  out += "<tr class=\"";
  out += status == NodeRunStatus::Error ? "failed" : "";
  out += "\" data-node=\"";
  append_attribute(out, row.node);
  out += "\" data-status=\"";
  append_attribute(out, row.status_label);
  out += "\"><th scope=\"row\">";
  out += node_cell(view.relation_links, row.node, row.name);
  out += "<span class=\"st-small\">";
  if (row.kind) append_text(out, *row.kind);
  out += "</span></th><td><span class=\"st-num ";
  out += stats_status_class(status);
  out += "\">";
  append_text(out, row.status_label);
  out += "</span>";
  if (status == NodeRunStatus::Error) {
    out += "<span class=\"st-why\">kept its last good build</span>";
  } else if (status == NodeRunStatus::Skipped) {
    out += "<span class=\"st-why\">";
    // waited_on_names gives plain text with node names in it, hence the escaping.
    append_text(out, waited_on_names(row));
    out += "; kept its last good build</span>";
  }
  out += "</td>";

  // Kept in a variable because the tooltip below takes a view of it, and the cell text is cut from
  // it too.
  const std::string started = row.started_at ? nuv_core::state::to_string(*row.started_at) : std::string();
  out += "<td class=\"mono\" title=\"";
  append_attribute(out, row.started_at ? std::string_view(started) : std::string_view("not recorded"));
  out += "\">";
  // The status is asked before the time, so a queued or skipped node says "didn't run" even if a
  // start was recorded.
  if (did_not_run(status)) {
    out += not_recorded_cell("didn't run");
  } else if (!row.started_at) {
    out += not_recorded_cell("not recorded");
  } else {
    append_text(out, time_of_day(started));
  }
  out += "</td>";

  if (!row.took) {
    // The reasons go from the most to the least specific: never ran, not finished yet, and
    // finished without a time.
    td_na(out, did_not_run(status) ? "didn't run" : status == NodeRunStatus::Running ? "still running" : "not timed");
  } else {
    out += "<td><span class=\"mono\">";
    append_text(out, *row.took);
    out += "</span>";
    // The split is shown only when both halves are known.
    if (row.compile && row.execute) {
      out += "<span class=\"st-small\">compile ";
      append_text(out, *row.compile);
      out += "</span><span class=\"st-small\">execute ";
      append_text(out, *row.execute);
      out += "</span>";
    }
    out += "</td>";
  }

  out += "<td>";
  if (row.rows_affected) {
    out += fmt::format("<span class=\"mono\">{}</span>", *row.rows_affected);
  } else {
    // The full reason goes into the tooltips, while the visible text is cut to its first words
    // when it starts with a known phrase: "not reported by the adapter" shows as "not reported".
    // Any other reason is shown whole.
    const std::string reason = row.rows_missing ? *row.rows_missing : std::string("not reported");
    out += not_recorded_mark(reason);
    out += "<span class=\"st-why\" title=\"";
    append_attribute(out, reason);
    out += "\">";
    // All three arms are views so that they share a type. The last one points into the reason
    // above, which lives until the end of this block.
    append_text(out, reason.starts_with("not reported")   ? std::string_view("not reported")
                     : reason.starts_with("not recorded") ? std::string_view("not recorded")
                                                          : std::string_view(reason));
    out += "</span>";
  }
  if (!row.adapter.empty()) {
    out += "<span class=\"st-small\" title=\"Reported by the adapter\">";
    bool first = true;
    for (const auto& [name, value] : row.adapter) {
      if (!first) out += " \u00b7 ";
      first = false;
      append_text(out, name);
      out += ' ';
      append_text(out, value);
    }
    out += "</span>";
  }
  out += "</td>";

  if (row.thread) {
    out += "<td>";
    append_text(out, *row.thread);
    out += "</td>";
  } else {
    td_na(out, did_not_run(status) ? "didn't run" : "not said");
  }

  if (row.tests) {
    const auto& tests = *row.tests;
    // The passed count is always shown, even at 0, and the others only above 0, as in "3 passed ·
    // 1 failed".
    std::string text = fmt::format("{} passed", tests.passed);
    if (tests.failed > 0) text += fmt::format(" \u00b7 {} failed", tests.failed);
    if (tests.warned > 0) text += fmt::format(" \u00b7 {} warned", tests.warned);
    if (tests.skipped > 0) text += fmt::format(" \u00b7 {} skipped", tests.skipped);
    out += "<td>";
    append_text(out, text);
    out += "</td>";
  } else {
    td_na(out, did_not_run(status) ? "didn't run" : "none ran on it");
  }

  out += "<td><span class=\"st-why-ran\">";
  // Only nodes listed in the view's built entries have a reason; the rest say why it is missing.
  const auto found = why.find(row.node);
  if (found != why.end()) {
    append_text(out, found->second);
  } else {
    out += not_recorded_cell("not recorded: snapshots keep why only for the builds they record");
  }
  out += "</span></td></tr>";

  const bool error_row = status == NodeRunStatus::Error ? (row.explanation.has_value() || row.failed_tests.empty())
                                                        : !row.failed_tests.empty();
  if (!error_row) return;
  // The id is the target of the "Why it failed" links in failure_sections, so both must spell it
  // as "why-" and the node id. A tabindex of -1 lets a script move the focus here without adding a
  // tab stop, and the span of 8 covers the whole table.
  out += "<tr class=\"failed st-err-row\" id=\"why-";
  append_attribute(out, row.node);
  out += "\" tabindex=\"-1\"><td colspan=\"8\">";
  if (status == NodeRunStatus::Error && (row.explanation || row.failed_tests.empty())) {
    node_failure(out, row, view.nodes);
  }
  // No separate place for the full text is passed, so each block falls back on the one in its own
  // engine message.
  for (const failure::ErrorExplanation& test : row.failed_tests) explanation_block(out, test, std::nullopt, view.nodes);
  out += "</td></tr>";
}

constexpr std::string_view k_info_icon =
    "<svg width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" aria-hidden=\"true\"><circle cx=\"12\" cy=\"12\" r=\"9\"/><path d=\"M12 11v5M12 "
    "8h.01\"/></svg>";

}  // namespace

std::string_view info_icon() { return k_info_icon; }

std::string inferred_grade() {
  return "<span class=\"st-grade inferred\" title=\"" + page::escape_attribute(k_inferred_title) + "\">inferred</span>";
}

std::string_view shield_icon() {
  return "<svg width=\"16\" height=\"16\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
         "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><path d=\"M12 3 5 "
         "6v6c0 4 3 7 7 9 4-2 7-5 7-9V6z\"/><path d=\"m9 12 2 2 4-4\"/></svg>";
}

std::string url_encoded(std::string_view text) {
  std::string out;
  page::append_percent_encoded(out, text);
  return out;
}

// 1 and "run" give "1 run"; 0 and 2 give "0 runs" and "2 runs". Only an "s" is added, so the noun
// must form its plural that way.
std::string counted(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

// Writes nothing at all without hints, so no empty heading appears.
void suggested_next(std::string& out, const std::vector<db::CommandHint>& next) {
  if (next.empty()) return;
  out += "<div class=\"st-side-sec\"><h3 class=\"st-label\">Suggested next step</h3>";
  for (const db::CommandHint& hint : next) out += next_step(hint);
  out += "<p class=\"st-small\">Run it in your terminal; this dashboard is read-only.</p></div>";
}

// The shared frame of the run pages: it fixes the style, the script and "runs" as the current menu
// item. The root is the relative way back to the site's top and depends on how deep the page lies.
std::string run_frame_layout(const db::Shell& shell, std::string title, std::string crumbs_markup,
                             std::optional<std::string> header_right, std::string_view body, std::uint64_t generation,
                             std::string_view root) {
  page::PageFrame frame;
  frame.title = std::move(title);
  frame.crumbs = std::move(crumbs_markup);
  frame.header_right = std::move(header_right);
  frame.root = std::string(root);
  frame.style = assets::state_css();
  frame.script = assets::state_js();
  frame.current_item = "runs";
  frame.search = true;
  return page::layout(shell, frame, body, generation);
}

// Unfinished leaves the switch and shares the last return with any value outside the enum, so an
// odd value is never reported as a success.
std::string_view outcome_value(db::state::RowOutcome outcome) {
  switch (outcome) {
    case db::state::RowOutcome::Recorded: return "recorded";
    case db::state::RowOutcome::Succeeded: return "succeeded";
    case db::state::RowOutcome::Partial: return "partial";
    case db::state::RowOutcome::Failed: return "failed";
    case db::state::RowOutcome::Unknown: return "unknown";
    case db::state::RowOutcome::Unfinished: break;
  }
  return "unfinished";
}

// Draws one of two tables. Without per-node stats it lists the timeline as built or kept under a
// notice; with them it writes a full row per reported node and then a short row for each timeline
// node the run left alone. Both end with the link notes.
void nodes_table(std::string& out, const db::state::RunView& view) {
  if (view.nodes.empty()) {
    std::string note(k_no_journal_reason);
    // The reason stands as a sentence of its own here, so it gets a capital, and the full stop is
    // added after it.
    note = db::capitalized(note);
    out += "<section class=\"st-timeline\" aria-label=\"Nodes\"><div class=\"st-notice\" data-state=\"no_journal\">";
    out += k_info_icon;
    out += "<span><strong>Per-node stats weren't recorded for this run.</strong> ";
    append_text(out, note);
    out += ".</span></div><table class=\"st-nodes\"><thead><tr><th scope=\"col\">Node</th><th scope=\"col\">Type</th>"
           "<th scope=\"col\">This run</th><th scope=\"col\">Build kept from</th></tr></thead><tbody>";
    for (const db::state::TimelineRow& node : view.timeline) {
      out += "<tr><th scope=\"row\">";
      out += node_cell(view.relation_links, node.node, node.name);
      out += "</th><td class=\"st-dim\">";
      append_text(out, node.kind ? std::string_view(*node.kind) : std::string_view("\u2014"));
      out += node.built ? "</td><td><span class=\"st-num built\">built</span></td>"
                        : "</td><td><span class=\"st-num kept\">kept</span></td>";
      out += "<td class=\"mono st-dim\">";
      // Only the first 8 characters of the run id are shown. Without a source run the cell stays
      // empty.
      if (node.kept_from) append_text(out, db::first_characters(*node.kept_from, 8));
      out += "</td></tr>";
    }
    out += "</tbody></table>";
    relation_link_notes(out, view);
    out += "</section>";
    return;
  }
  // Indexes the reasons once so that each row can look its own up. Keys and values are views into
  // the RunView, which outlives the map. If a node were listed twice, emplace would keep the first
  // reason.
  std::map<std::string_view, std::string_view> why;
  for (const db::state::BuiltWhy& built : view.built) why.emplace(built.node, built.why);
  // The seven set widths add up to 86%, which leaves 14% for the last column, "Why it ran". There
  // must be as many columns here as cells in stats_row.
  out += "<section class=\"st-timeline\" aria-label=\"Nodes\"><table class=\"st-nodes st-stats\"><colgroup><col "
         "style=\"width:21%\"><col style=\"width:12%\"><col style=\"width:10%\"><col style=\"width:12%\"><col "
         "style=\"width:11%\"><col style=\"width:10%\"><col style=\"width:10%\"><col></colgroup><thead><tr><th "
         "scope=\"col\">Node</th><th scope=\"col\">Status</th><th scope=\"col\">Started</th><th scope=\"col\">Took</th>"
         "<th scope=\"col\" title=\"Rows affected, as the adapter reported them\">Rows</th><th scope=\"col\">Thread</th>"
         "<th scope=\"col\">Tests</th><th scope=\"col\">Why it ran</th></tr></thead><tbody>";
  std::set<std::string_view> reported;
  for (const db::journal::NodeStatsView& row : view.nodes) {
    reported.insert(row.node);
    stats_row(out, row, why, view);
  }
  for (const db::state::TimelineRow& node : view.timeline) {
    // A node with stats already has its row, so the timeline adds only the others and no node is
    // shown twice.
    if (reported.contains(node.node)) continue;
    out += "<tr data-node=\"";
    append_attribute(out, node.node);
    out += "\" data-status=\"kept\"><th scope=\"row\">";
    out += node_cell(view.relation_links, node.node, node.name);
    out += "<span class=\"st-small\">";
    if (node.kind) append_text(out, *node.kind);
    // The name, the status and a span of 6 make up the table's 8 columns.
    out += "</span></th><td><span class=\"st-num kept\">kept</span></td><td colspan=\"6\" class=\"st-small\">";
    if (node.kept_from) {
      out += "not in this run: kept the build of run ";
      append_text(out, db::first_characters(*node.kept_from, 8));
    } else {
      out += "not in this run: kept an earlier build";
    }
    out += "</td></tr>";
  }
  out += "</tbody></table>";
  relation_link_notes(out, view);
  out += "</section>";
}

}  // namespace nuv_web::state_pages

namespace nuv_web::state_pages {

// Gives a dash without a target, the name alone without a kind, and otherwise both with a dot
// between. The result is plain text for the caller to escape.
std::string target_text(const dashboard::state::RunRow& row) {
  if (!row.target) return "\u2014";
  if (!row.target->kind) return row.target->name;
  return row.target->name + " \u00b7 " + *row.target->kind;
}

// Wraps each word of a command so that a long one breaks between words and not inside them. Words
// are escaped and the result is markup.
std::string command_tokens(std::string_view command) {
  std::string out;
  std::size_t start = 0;
  // The start may equal the size, as after a trailing space; the piece is then empty and the loop
  // ends.
  while (start <= command.size()) {
    const std::size_t space = command.find(' ', start);
    const std::string_view piece = command.substr(start, space == std::string_view::npos ? space : space - start);
    // Repeated spaces give empty pieces, which are dropped: "nuv  run" becomes two tokens with one
    // space. The separator is written before every token but the first, so none is left at the
    // end.
    if (!piece.empty()) {
      if (!out.empty()) out += " <wbr>";
      out += "<span class=\"tok\">";
      page::append_text(out, piece);
      out += "</span>";
    }
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return out;
}

}  // namespace nuv_web::state_pages
