// The runs and run documents: each record written in its keys' order, every key written (null
// for an absent value) but for a node row's explanation and failed tests and the run document's
// failed tests, left out when there are none.

#include <nuv_web/dashboard/runs.hpp>
#include <nuv_web/dashboard/views.hpp>

#include "dashboard/json_pieces.hpp"

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
namespace events = nuv_sdk::contracts::run_events;
using nuv_core::json::Writer;
using json_pieces::optional_count;
using json_pieces::optional_snapshot;
using json_pieces::optional_text;

// For times held as `Timestamp`. The caller must have written the key already, since null also
// needs a key in front of it.
void json_time(Writer& out, const std::optional<cs::Timestamp>& at) {
  if (at) {
    cs::write_json(out, *at);
  } else {
    out.null();
  }
}

// The counterpart for `TimestampMs`, used for the start and finish times of runs and nodes.
void json_time_ms(Writer& out, const std::optional<cs::TimestampMs>& at) {
  if (at) {
    cs::write_json(out, *at);
  } else {
    out.null();
  }
}

// An empty list comes out as [], so readers can loop over it without a null check. The overload
// called here is defined further down, so its declaration has to come from an included header.
void json_refs(Writer& out, const std::vector<state::NodeRef>& refs) {
  out.begin_array();
  for (const state::NodeRef& ref : refs) write_json(out, ref);
  out.end_array();
}

void json_rows(Writer& out, const std::vector<state::RunRow>& rows) {
  out.begin_array();
  for (const state::RunRow& row : rows) write_json(out, row);
  out.end_array();
}

// Writes an empty array for an empty list. Callers that want the key left out must test for that
// before they write the key.
void json_explanations(Writer& out, const std::vector<nuv_core::failure::ErrorExplanation>& list) {
  out.begin_array();
  for (const auto& explanation : list) nuv_core::failure::write_json(out, explanation);
  out.end_array();
}

void json_node_rows(Writer& out, const std::vector<journal::NodeStatsView>& rows) {
  out.begin_array();
  for (const journal::NodeStatsView& row : rows) write_json(out, row);
  out.end_array();
}

// Shared by the two last-run keys of the runs document and the one of the run document, so all
// three have the same shape.
void json_last_run(Writer& out, const std::optional<state::LastRunView>& view) {
  if (view) {
    write_json(out, *view);
  } else {
    out.null();
  }
}

}  // namespace

// Raw values stand beside their display text, such as `duration_ms` with `duration` and
// `rows_affected` with `rows`, so a reader can compute with one and show the other.
void write_json(Writer& out, const state::RunStats& stats) {
  out.begin_object();
  out.key("live").boolean(stats.live);
  out.key("started_at");
  json_time_ms(out, stats.started_at);
  out.key("finished_at");
  json_time_ms(out, stats.finished_at);
  out.key("duration_ms");
  optional_count(out, stats.duration_ms);
  out.key("duration");
  optional_text(out, stats.duration);
  out.key("nodes").unsigned_integer(stats.nodes);
  out.key("by_status").begin_object();
  // Writes the statuses present in the map and no others, so a reader should take a missing status
  // as absent and not expect a zero for it.
  for (const auto& [status, count] : stats.by_status) out.key(events::to_string(status)).unsigned_integer(count);
  out.end_object();
  out.key("rows_affected");
  // Null means no count is known, while 0 is a count. `rows_at_least` and `rows_unreported` go out
  // beside it to qualify the number.
  optional_count(out, stats.rows_affected);
  out.key("rows_at_least").boolean(stats.rows_at_least);
  out.key("rows_unreported").unsigned_integer(stats.rows_unreported);
  out.key("rows").string(stats.rows);
  out.key("unreadable_lines").unsigned_integer(stats.unreadable_lines);
  out.end_object();
}

// The id and the display name travel together, so a reader can link by one and show the other
// without a lookup.
void write_json(Writer& out, const state::NodeRef& ref) {
  out.begin_object();
  out.key("node").string(ref.node);
  out.key("name").string(ref.name);
  out.end_object();
}

// One run as it appears in lists and at the head of the run document. The shape is the same in
// both places, so a key added here shows up in both.
void write_json(Writer& out, const state::RunRow& row) {
  out.begin_object();
  out.key("snapshot");
  optional_snapshot(out, row.snapshot);
  out.key("replaces");
  optional_snapshot(out, row.replaces);
  out.key("run_id").string(row.run_id);
  out.key("short_run_id").string(row.short_run_id);
  out.key("at");
  json_time(out, row.at);
  out.key("recorded_at");
  json_time(out, row.recorded_at);
  out.key("command");
  optional_text(out, row.command);
  out.key("target");
  // A target without a kind is still an object, as in {"name":"dev","kind":null}; null for the
  // whole key means the run has no target.
  if (row.target) {
    out.begin_object();
    out.key("name").string(row.target->name);
    out.key("kind");
    optional_text(out, row.target->kind);
    out.end_object();
  } else {
    out.null();
  }
  out.key("kept_state");
  optional_snapshot(out, row.kept_state);
  out.key("built").unsigned_integer(row.built);
  // `kept`, `failed` and `skipped` can be null where the number isn't known, unlike `built`, which
  // is a plain number. Readers shouldn't take null for zero.
  out.key("kept");
  optional_count(out, row.kept);
  out.key("failed");
  optional_count(out, row.failed);
  out.key("skipped");
  optional_count(out, row.skipped);
  out.key("outcome").string(state::to_string(row.outcome));
  // Sent next to the outcome so that a reader can see what it rests on; `outcome_inferred` goes
  // out as a separate flag.
  out.key("outcome_from").string(state::to_string(row.outcome_from));
  out.key("outcome_note").string(row.outcome_note);
  out.key("outcome_inferred").boolean(row.outcome_inferred);
  out.key("from_last_run").boolean(row.from_last_run);
  out.key("stats");
  // The nested object has the shape written by the `RunStats` overload above, or is null when the
  // row has no statistics.
  if (row.stats) {
    write_json(out, *row.stats);
  } else {
    out.null();
  }
  out.key("no_journal");
  optional_text(out, row.no_journal);
  out.key("duration");
  optional_text(out, row.duration);
  out.key("triggered_by");
  optional_text(out, row.triggered_by);
  out.end_object();
}

// The three node lists are written as arrays even when empty, so `outcome_known` has to be read
// with them: an empty `failed` list alone doesn't say that the run succeeded.
void write_json(Writer& out, const state::LastRunView& view) {
  out.begin_object();
  out.key("command").string(view.command);
  out.key("command_name").string(view.command_name);
  out.key("started_at");
  // Written directly and not through `json_time`, because this start time isn't optional.
  cs::write_json(out, view.started_at);
  out.key("outcome_known").boolean(view.outcome_known);
  out.key("failed");
  json_refs(out, view.failed);
  out.key("skipped");
  json_refs(out, view.skipped);
  out.key("failed_source_tests");
  json_refs(out, view.failed_source_tests);
  out.key("scope");
  optional_text(out, view.scope);
  out.key("snapshot");
  optional_snapshot(out, view.snapshot);
  out.key("recorded_nothing_inferred").boolean(view.recorded_nothing_inferred);
  out.key("last_good");
  optional_snapshot(out, view.last_good);
  out.key("next").begin_array();
  // The commands keep the order they have in the view.
  for (const CommandHint& hint : view.next) write_json(out, hint);
  out.end_array();
  out.key("file");
  if (view.file) {
    write_json(out, *view.file);
  } else {
    out.null();
  }
  out.end_object();
}

// One filter with its choices. `options` is written even when `unavailable` has text, so readers
// must look at that key as well and not just at the list.
void write_json(Writer& out, const state::RunFacet& facet) {
  out.begin_object();
  out.key("key").string(facet.key);
  out.key("label").string(facet.label);
  out.key("options").begin_array();
  for (const state::FacetOption& option : facet.options) {
    out.begin_object();
    out.key("value").string(option.value);
    out.key("label").string(option.label);
    out.key("count").unsigned_integer(option.count);
    out.key("selected").boolean(option.selected);
    out.end_object();
  }
  out.end_array();
  out.key("unavailable");
  optional_text(out, facet.unavailable);
  out.end_object();
}

// One node's bar on the timeline. The two offsets can be null independently of each other, so a
// reader must be ready for a bar with no start or no end.
void write_json(Writer& out, const state::TimelineRow& row) {
  out.begin_object();
  out.key("node").string(row.node);
  out.key("name").string(row.name);
  out.key("kind");
  optional_text(out, row.kind);
  out.key("built").boolean(row.built);
  out.key("lane").unsigned_integer(row.lane);
  out.key("kept_from");
  optional_text(out, row.kept_from);
  out.key("status");
  // The enum goes out by its text name, and null stands for a node without a status.
  if (row.status) {
    out.string(events::to_string(*row.status));
  } else {
    out.null();
  }
  out.key("start_offset_ms");
  optional_count(out, row.start_offset_ms);
  out.key("end_offset_ms");
  optional_count(out, row.end_offset_ms);
  out.key("duration");
  optional_text(out, row.duration);
  out.end_object();
}

void write_json(Writer& out, const state::BuiltWhy& why) {
  out.begin_object();
  out.key("node").string(why.node);
  out.key("name").string(why.name);
  out.key("changes").begin_array();
  // The changes are written by the library that defines them, so their shape follows that library
  // and not this document.
  for (const nuv_state::explain::Change& change : why.changes) nuv_state::explain::write_json(out, change);
  out.end_array();
  out.key("why").string(why.why);
  out.end_object();
}

void write_json(Writer& out, const state::SnapshotRef& ref) {
  out.begin_object();
  // This id is a required field, so it's written as a bare number and can't be null, unlike the
  // optional ids in a run row.
  out.key("snapshot").unsigned_integer(ref.snapshot.value);
  out.key("run_id").string(ref.run_id);
  out.key("short_run_id").string(ref.short_run_id);
  out.end_object();
}

// The message is a plain string and is always written, while the kind and the place of the details
// may be null.
void write_json(Writer& out, const journal::ErrorView& error) {
  out.begin_object();
  out.key("kind");
  optional_text(out, error.kind);
  out.key("message").string(error.message);
  out.key("details_at");
  optional_text(out, error.details_at);
  out.end_object();
}

// One node of a run with its times, row count and failure details. Absent values stay as null
// keys, so rows differ in their keys only by the two optional ones at the end.
void write_json(Writer& out, const journal::NodeStatsView& row) {
  out.begin_object();
  out.key("node").string(row.node);
  out.key("name").string(row.name);
  out.key("kind");
  optional_text(out, row.kind);
  out.key("status").string(events::to_string(row.status));
  out.key("status_label").string(row.status_label);
  out.key("requested").boolean(row.requested);
  out.key("started_at");
  json_time_ms(out, row.started_at);
  out.key("finished_at");
  json_time_ms(out, row.finished_at);
  out.key("start_offset_ms");
  optional_count(out, row.start_offset_ms);
  out.key("end_offset_ms");
  optional_count(out, row.end_offset_ms);
  out.key("took_ms");
  optional_count(out, row.took_ms);
  out.key("took");
  optional_text(out, row.took);
  out.key("compile");
  optional_text(out, row.compile);
  out.key("execute");
  optional_text(out, row.execute);
  out.key("rows_affected");
  optional_count(out, row.rows_affected);
  out.key("rows_missing");
  optional_text(out, row.rows_missing);
  out.key("thread");
  optional_text(out, row.thread);
  out.key("adapter").begin_object();
  // The keys come from the data, so they get an object of their own, where they can't collide with
  // the row's fixed keys.
  for (const auto& [key, value] : row.adapter) out.key(key).string(value);
  out.end_object();
  out.key("error");
  if (row.error) {
    write_json(out, *row.error);
  } else {
    out.null();
  }
  out.key("tests");
  if (row.tests) {
    events::write_json(out, *row.tests);
  } else {
    out.null();
  }
  out.key("blocked_by");
  // Uses the same id and name pairs as the last run's lists, and is [] when the row names no
  // blocking node.
  json_refs(out, row.blocked_by);
  // The key is written inside the test: a key without a value would break the document.
  // `Dashboard::explain_nodes` sets the explanation for failed nodes.
  if (row.explanation) {
    out.key("explanation");
    nuv_core::failure::write_json(out, *row.explanation);
  }
  if (!row.failed_tests.empty()) {
    out.key("failed_tests");
    json_explanations(out, row.failed_tests);
  }
  out.end_object();
}

namespace state {

// Writes into a writer supplied by the caller, so the view can also be placed inside a larger
// document; `write` below uses it for a document of its own.
void RunsView::serialize(Writer& out) const {
  out.begin_object();
  out.key("schema_version").unsigned_integer(schema_version);
  out.key("project").string(project);
  out.key("scope").string(scope);
  // `state` is the view's field here, not the namespace, and the qualified call names the
  // overloads of the outer namespace and not those in `state`.
  out.key("state").string(dashboard::to_string(state));
  out.key("store");
  if (store) {
    write_json(out, *store);
  } else {
    out.null();
  }
  out.key("empty");
  if (empty) {
    write_json(out, *empty);
  } else {
    out.null();
  }
  out.key("total").unsigned_integer(total);
  // Goes with `total`, so a reader can tell a count that was cut short from an exact one.
  out.key("total_capped").boolean(total_capped);
  out.key("limit").unsigned_integer(limit);
  out.key("facets").begin_array();
  for (const RunFacet& facet : facets) write_json(out, facet);
  out.end_array();
  out.key("runs");
  json_rows(out, runs);
  out.key("listed").unsigned_integer(listed);
  out.key("unfiltered").unsigned_integer(unfiltered);
  out.key("filtered").boolean(filtered);
  out.key("recorded_snapshots").unsigned_integer(recorded_snapshots);
  out.key("failed").unsigned_integer(failed);
  out.key("partial").unsigned_integer(partial);
  out.key("last_run");
  // The last run and the unscoped one have separate keys, and either can be null without affecting
  // the other.
  json_last_run(out, last_run);
  out.key("last_run_listed").boolean(last_run_listed);
  out.key("unscoped_last_run");
  json_last_run(out, unscoped_last_run);
  out.key("selected");
  optional_text(out, selected);
  out.key("selected_nodes");
  // An empty array when there are no node rows, so `selected` being null is the way to see that no
  // run is selected.
  json_node_rows(out, selected_nodes);
  out.key("recorded").string_array(recorded);
  out.key("ci").string(ci);
  out.end_object();
}

// Builds the document in its own writer and then appends it, so `out` keeps whatever it held
// before.
void RunsView::write(std::string& out) const {
  Writer json;
  serialize(json);
  out += json.text();
}

// The full document of one run: its row, the snapshot it's compared with, the timeline, the node
// rows and the reasons nodes were built. The pieces reuse the writers above, so a change to a
// row's shape reaches both documents.
void RunView::serialize(Writer& out) const {
  out.begin_object();
  out.key("schema_version").unsigned_integer(schema_version);
  out.key("scope").string(scope);
  out.key("run");
  write_json(out, run);
  out.key("compared_with");
  // Null when the view has no snapshot to compare with.
  if (compared_with) {
    write_json(out, *compared_with);
  } else {
    out.null();
  }
  out.key("started_at");
  json_time(out, started_at);
  out.key("timeline").begin_array();
  for (const TimelineRow& row : timeline) write_json(out, row);
  out.end_array();
  out.key("nodes");
  json_node_rows(out, nodes);
  // Tested before the key is written, because `json_explanations` would otherwise put an empty
  // array under it. This list belongs to the run as a whole; a node's own failed tests are inside
  // its row.
  if (!failed_tests.empty()) {
    out.key("failed_tests");
    json_explanations(out, failed_tests);
  }
  out.key("built").begin_array();
  for (const BuiltWhy& why : built) write_json(out, why);
  out.end_array();
  out.key("last_run");
  json_last_run(out, last_run);
  out.key("state_rule").string(state_rule);
  out.key("earlier");
  // These rows have the same shape as the `run` object at the top of the document.
  json_rows(out, earlier);
  out.key("relation_links").begin_object();
  // An object keyed by node id, so a reader can look a node's link up directly.
  for (const auto& [node, fields] : relation_links) {
    out.key(node).begin_object();
    // Puts out members without braces, so the object has to be opened before this call and closed
    // after it.
    nuv_sdk::contracts::relation_link::write_json_members(out, fields);
    out.end_object();
  }
  out.end_object();
  out.end_object();
}

// Appends like `RunsView::write`, leaving earlier content of `out` in place.
void RunView::write(std::string& out) const {
  Writer json;
  serialize(json);
  out += json.text();
}

}  // namespace state

}  // namespace nuv_web::dashboard
