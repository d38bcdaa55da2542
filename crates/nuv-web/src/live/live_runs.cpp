// The live runs: journals that say nothing of an end and were written to in the last ten minutes,
// the newest 8 at most; and the JSON forms of the live routes' records.

#include <nuv_web/dashboard/journal.hpp>
#include <nuv_web/live/live_run.hpp>
#include <nuv_web/live/tail.hpp>

#include <nuv_core/json/value.hpp>

#include <algorithm>

namespace nuv_web::dashboard {

namespace {

namespace cs = nuv_core::state;
namespace events = nuv_sdk::contracts::run_events;

// Limits the journals looked at, not the runs returned: if the first 8 have all finished, a ninth
// that is still running isn't listed.
constexpr std::size_t k_live_files = 8;
constexpr std::int64_t k_live_seconds = 599;  // a journal silent longer than this isn't live

// Rounds down to whole seconds and clamps to the range from 0 to the largest a Timestamp holds,
// since the result is dereferenced without a check. A file time 1.5 seconds before the epoch
// floors to -2 and becomes 0.
cs::Timestamp updated_seconds(std::chrono::system_clock::time_point time) {
  std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  seconds = std::clamp<std::int64_t>(seconds, 0, cs::Timestamp::k_max_seconds);
  return *cs::Timestamp::from_seconds(seconds);
}

// An unknown mode gives no command rather than a guess. Test leaves the switch and shares the
// final return, which also gives the function a result for a value outside the listed modes.
std::optional<std::string> command_of(std::optional<events::ExecutionMode> mode) {
  if (!mode) return std::nullopt;
  switch (*mode) {
    case events::ExecutionMode::Build: return "nuv state build";
    case events::ExecutionMode::Run: return "nuv state run";
    case events::ExecutionMode::Test: break;
  }
  return "nuv state test";
}

}  // namespace

// Takes the dashboard's own journals if it has them, else those of the recorded history; with
// neither, the list is empty. The loop stops at the first journal that is too old, so it relies on
// list_runs giving the newest first.
live::LiveRuns Dashboard::live_runs(std::chrono::system_clock::time_point now) const {
  live::LiveRuns out;
  const journal::JournalSource* source = nullptr;
  if (journals.journals) {
    source = &journals;
  } else if (const Recorded* recorded = this->recorded();
             recorded != nullptr && recorded->history && recorded->history->journals.journals) {
    source = &recorded->history->journals;
  }
  if (source == nullptr) return out;

  const std::vector<nuv_sdk::run_journal::JournalFile> files = source->list_runs();
  const std::size_t looked_at = std::min(files.size(), k_live_files);
  for (std::size_t index = 0; index < looked_at; ++index) {
    const nuv_sdk::run_journal::JournalFile& file = files[index];
    // Silent for more than the whole seconds allowed; a time ahead of now is no silence. Compared
    // against now moved back, so a file time at either end of the clock can't overflow.
    if (file.modified <= now - std::chrono::seconds(k_live_seconds + 1)) break;
    const std::shared_ptr<const journal::JournalRun> run = source->read_run(file);
    // A journal that gives no run, or one with an outcome, is passed over without ending the loop,
    // because an older one may still be running. It still uses up one of the places looked at.
    if (!run || run->run.outcome) continue;
    // Only a run that names a different scope is left out; one whose journal records no scope is
    // kept and shown with none.
    if (run->run.scope && *run->run.scope != scope) continue;
    live::LiveRun live;
    live.run_id = file.run_id;
    live.scope = run->run.scope;
    live.mode = run->run.mode;
    live.command = command_of(run->run.mode);
    if (run->run.started_at) live.started_at = run->run.started_at->to_seconds();
    live.updated_at = updated_seconds(file.modified);
    live.nodes = run->run.nodes.size();
    // Finished means neither queued nor running, so a node in error counts here and in `failed`
    // too. With one node queued, one running, one in error and two in some other status,
    // `finished` is 3. The counts therefore overlap and must not be added up to get `nodes`.
    live.finished = static_cast<std::uint64_t>(
        std::count_if(run->run.nodes.begin(), run->run.nodes.end(), [](const events::NodeSummary& node) {
          return node.stats.status != events::NodeRunStatus::Queued &&
                 node.stats.status != events::NodeRunStatus::Running;
        }));
    live.running = run->run.totals.count(events::NodeRunStatus::Running);
    live.failed = run->run.totals.count(events::NodeRunStatus::Error);
    live.note = "Probably running: its journal doesn't say it finished, and changed in the last 10 minutes.";
    live.href = "lineage?live=" + file.run_id;
    live.run_href = "state/runs/" + file.run_id;
    out.runs.push_back(std::move(live));
  }
  return out;
}

}  // namespace nuv_web::dashboard

namespace nuv_web::live {

namespace {

// Absent text is written as null and empty text as an empty string, so a reader can tell them
// apart.
void nullable_text(nuv_core::json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

// Missing values are written as null instead of dropping their key, so a reader finds the same
// keys for every run. Both branches after a key must write exactly one value, or the object is no
// longer valid JSON.
void write_json(nuv_core::json::Writer& out, const LiveRun& run) {
  out.begin_object();
  out.key("run_id").string(run.run_id);
  out.key("scope");
  nullable_text(out, run.scope);
  out.key("mode");
  if (run.mode) {
    out.string(nuv_sdk::contracts::executor::to_string(*run.mode));
  } else {
    out.null();
  }
  out.key("command");
  nullable_text(out, run.command);
  out.key("started_at");
  if (run.started_at) {
    nuv_core::state::write_json(out, *run.started_at);
  } else {
    out.null();
  }
  out.key("updated_at");
  nuv_core::state::write_json(out, run.updated_at);
  out.key("nodes").unsigned_integer(run.nodes);
  out.key("finished").unsigned_integer(run.finished);
  out.key("running").unsigned_integer(run.running);
  out.key("failed").unsigned_integer(run.failed);
  out.key("status").string(run.status);
  out.key("inferred").boolean(run.inferred);
  out.key("note").string(run.note);
  out.key("href").string(run.href);
  out.key("run_href").string(run.run_href);
  out.end_object();
}

// With no live runs this still writes an empty array, so a reader can loop over `runs` without a
// check.
void write_json(nuv_core::json::Writer& out, const LiveRuns& runs) {
  out.begin_object();
  out.key("schema_version").unsigned_integer(runs.schema_version);
  out.key("runs").begin_array();
  for (const LiveRun& run : runs.runs) write_json(out, run);
  out.end_array();
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const SourceStatus& status) {
  out.begin_object();
  out.key("api").unsigned_integer(status.api);
  out.key("generation").unsigned_integer(status.generation);
  out.key("source");
  nullable_text(out, status.source);
  out.key("last_error");
  nullable_text(out, status.last_error);
  out.end_object();
}

// Goes through to_value, so the written form and the value form can't drift apart; a new member is
// added there once.
void write_json(nuv_core::json::Writer& out, const End& end) { out.value(to_value(end)); }

nuv_core::json::Value to_value(const End& end) {
  using nuv_core::json::Member;
  using nuv_core::json::Value;
  std::vector<Member> members;
  members.push_back({"reason", Value(end.reason)});
  // Both branches are wrapped in Value because the conditional needs one common type. A missing
  // outcome stays in the object as null.
  members.push_back(
      {"outcome", end.outcome ? Value(nuv_sdk::contracts::run_events::to_string(*end.outcome)) : Value(nullptr)});
  members.push_back({"inferred", Value(end.inferred)});
  members.push_back({"note", Value(end.note)});
  return Value(nuv_core::json::Object(std::move(members)));
}

// Appends to `out` and keeps what it already holds; a caller that reuses a string must clear it
// first.
void LiveRuns::write(std::string& out) const {
  nuv_core::json::Writer json;
  write_json(json, *this);
  out += json.text();
}

void SourceStatus::write(std::string& out) const {
  nuv_core::json::Writer json;
  write_json(json, *this);
  out += json.text();
}

}  // namespace nuv_web::live
