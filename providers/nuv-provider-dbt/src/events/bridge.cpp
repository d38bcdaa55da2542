/*
 * Turns dbt's output lines and its final report into a stream of run events for a sink.
 * Bridge::line takes the lines one at a time: it holds the first invocation id it meets until a
 * node event starts the run, reports starts and ends, and returns the text to show. Finished nodes
 * and reported checks are remembered, so Bridge::finish adds what the lines left out and corrects
 * statuses that the report contradicts. Bridge::close_unfinished ends a run for which no report
 * came. Events leave through Bridge::emit, which keeps their times from running backwards.
 */
#include <nuv_provider_dbt/events/bridge.hpp>

#include "events/log_line.hpp"

#include <nuv_provider_dbt/events/error_summary.hpp>

#include "util/trim.hpp"

#include <nuv_core/json/writer.hpp>
#include <nuv_core/redact/line.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace nuv_provider_dbt::events {
namespace {

namespace contract = nuv_sdk::contracts::run_events;
using nuv_core::json::Kind;
using nuv_core::json::Value;
using nuv_sdk::contracts::executor::ExecutionMode;
using nuv_sdk::contracts::executor::NodeExecutionStatus;

// Lies just under 2^53, up to which a double holds each integer exactly, so a whole number below
// it converts to a 64-bit integer unchanged.
constexpr double k_whole_limit = 9e15;
// Caps counts so that they also fit a signed 64-bit integer.
constexpr std::int64_t k_max_signed = std::numeric_limits<std::int64_t>::max();

// The prefix of the unique id decides which path a result takes: checks go through check_finished,
// other nodes through node_stats.
bool is_check_id(std::string_view id) { return id.starts_with("test.") || id.starts_with("unit_test."); }

// Null stands both for a missing member and for one that isn't a string. Otherwise the pointer
// leads into the object, which must outlive it.
const nuv_core::json::String* string_member(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  return member == nullptr ? nullptr : member->as_string();
}

std::optional<std::string> non_empty_string(const Value& object, std::string_view key) {
  const nuv_core::json::String* text = string_member(object, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return text->str();
}

// A count: an integer from 0 to the largest signed 64-bit value, or a float that is whole,
// finite, not negative and below 9e15.
std::optional<std::uint64_t> count_of(const Value& value) {
  if (value.kind() == Kind::Int || value.kind() == Kind::UInt) {
    std::optional<std::uint64_t> count = value.as_uint();
    if (!count || *count > static_cast<std::uint64_t>(k_max_signed)) return std::nullopt;
    return count;
  }
  if (value.kind() != Kind::Double) return std::nullopt;
  const double number = *value.as_double();
  // 3.0 passes and gives 3; 3.5, -1.0 and NaN give none. The range has to be tested before the
  // cast, because converting a double that doesn't fit the integer type is undefined.
  if (!std::isfinite(number) || number < 0 || number >= k_whole_limit || std::trunc(number) != number) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// Seconds as whole milliseconds, halves away from zero; none when negative, not finite or too big.
std::optional<std::uint64_t> milliseconds_of(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  const double seconds = *value.as_double();
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // 1.2346 seconds becomes 1234.6 and rounds to 1235. A huge finite input may turn infinite in the
  // multiplication; the limit test after it catches that too.
  const double millis = std::round(seconds * 1000);
  if (millis >= k_whole_limit) return std::nullopt;
  return static_cast<std::uint64_t>(millis);
}

// Missing text and text that doesn't parse both give none, so callers treat a bad time like an
// absent one.
template <class Text>
std::optional<TimestampMs> parse_ms(const std::optional<Text>& text) {
  if (!text) return std::nullopt;
  auto parsed = TimestampMs::parse(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Completed minus started of the first timing entry with that name, when both parse and the
// difference is neither negative nor overflowing.
std::optional<std::uint64_t> timing_duration(const std::vector<TimingEntry>& timing, std::string_view name) {
  auto entry = std::find_if(timing.begin(), timing.end(), [&](const TimingEntry& each) { return each.name == name; });
  if (entry == timing.end()) return std::nullopt;
  const std::optional<TimestampMs> started = parse_ms(entry->started_at);
  const std::optional<TimestampMs> completed = parse_ms(entry->completed_at);
  if (!started || !completed) return std::nullopt;
  std::int64_t difference = 0;
  // The builtin returns true on overflow, which a plain signed subtraction would leave undefined.
  // Equal times give 0, not none.
  if (__builtin_sub_overflow(completed->millis(), started->millis(), &difference) || difference < 0) return std::nullopt;
  return static_cast<std::uint64_t>(difference);
}

// The text of an adapter value: strings as they are, whole numbers as integers, other numbers as
// JSON writes them, booleans as words; none for null, arrays and objects.
std::optional<std::string> adapter_text(const Value& value) {
  switch (value.kind()) {
    case Kind::String: return *value.as_string();
    case Kind::Bool: return *value.as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(*value.as_int());
    case Kind::UInt: return std::to_string(*value.as_uint());
    case Kind::Double: {
      const double number = *value.as_double();
      // 12.0 becomes "12", while 1.5 is left to the JSON writer. The size test keeps the cast in
      // range and exact; numbers that are not finite also go to the writer.
      if (std::isfinite(number) && std::abs(number) < k_whole_limit && std::trunc(number) == number) {
        return std::to_string(static_cast<std::int64_t>(number));
      }
      std::string text;
      nuv_core::json::append_double(text, number);
      return text;
    }
    default: return std::nullopt;
  }
}

// Name and text are both shortened to one line first, and if either yields nothing the entry is
// dropped. Names that become equal that way share one entry, and the last value wins.
void add_adapter_value(std::map<std::string, std::string>& adapter, std::string_view name, std::string_view text) {
  std::optional<std::string> key = nuv_core::redact::value_line(name, contract::k_adapter_key_width);
  std::optional<std::string> shown = nuv_core::redact::value_line(text, contract::k_adapter_value_width);
  if (!key || !shown) return;
  // Once the map is full, new names are ignored, but a name already present still gets its new
  // value. The key is moved from in the first branch alone, so the lookup in the second still sees
  // it.
  if (adapter.size() < contract::k_max_adapter_entries) {
    adapter.insert_or_assign(std::move(*key), std::move(*shown));
  } else if (auto found = adapter.find(*key); found != adapter.end()) {
    found->second = std::move(*shown);
  }
}

// rows_affected goes to its own field and is kept out of the map; if it isn't a usable count, the
// field is empty. Names starting with "_" are skipped, as are nulls, arrays and objects, for which
// adapter_text gives none.
void add_adapter_response(NodeRunStats& stats, const nuv_core::json::Object& response) {
  if (const Value* rows = response.find("rows_affected")) stats.rows_affected = count_of(*rows);
  for (const nuv_core::json::Member& member : response) {
    if (member.key.starts_with("_") || member.key == "rows_affected") continue;
    if (std::optional<std::string> text = adapter_text(member.value)) add_adapter_value(stats.adapter, member.key, *text);
  }
}

NodeRunStatus status_of(NodeExecutionStatus status) {
  switch (status) {
    case NodeExecutionStatus::Succeeded: return NodeRunStatus::Success;
    case NodeExecutionStatus::Failed: return NodeRunStatus::Error;
    case NodeExecutionStatus::NotRun: return NodeRunStatus::Skipped;
  }
  // Reached just for a value outside the enumerators. With no default case, compilers can warn
  // when an enumerator is added but not handled.
  return NodeRunStatus::Skipped;
}

TimestampMs millis_of(nuv_core::state::Timestamp time) {
  // Every Timestamp lies inside the millisecond range, so the conversion can't fail.
  return TimestampMs::from_millis(time.seconds() * 1000).value_or(TimestampMs());
}

}  // namespace

// Reads the run result carried by a log line. Each member is read on its own, so one that is
// missing or of the wrong type leaves its field empty and the others intact. A value that isn't an
// object gives empty details.
ResultDetails result_details(const Value& run_result) {
  ResultDetails details;
  if (!run_result.is_object()) return details;
  if (const Value* timing = run_result.find("timing_info"); timing != nullptr && timing->is_array()) {
    details.timing = timing_entries(*timing->as_array());
  }
  if (const Value* seconds = run_result.find("execution_time")) details.execution_ms = milliseconds_of(*seconds);
  details.thread = non_empty_string(run_result, "thread");
  details.message = non_empty_string(run_result, "message");
  if (const Value* response = run_result.find("adapter_response")) details.adapter_response = *response;
  if (const Value* failures = run_result.find("num_failures")) details.failures = count_of(*failures);
  return details;
}

// Gives a stored result the same shape as the log line form, so node_stats and check_finished work
// alike for both sources. Empty strings become none here as well, matching non_empty_string.
ResultDetails result_details(const runs::NodeResult& result) {
  ResultDetails details;
  details.execution_ms = result.execution_ms;
  details.failures = result.failures;
  details.timing = result.timing;
  if (result.thread_id && !result.thread_id->empty()) details.thread = result.thread_id;
  if (result.message && !result.message->empty()) details.message = result.message;
  if (result.adapter_response) details.adapter_response = Value(*result.adapter_response);
  return details;
}

// "warn" counts as success for a node; check_status keeps it apart. The match is exact, so an
// empty or unfamiliar status becomes Unknown.
NodeRunStatus node_status(std::string_view status) {
  if (status == "success" || status == "pass" || status == "warn") return NodeRunStatus::Success;
  if (status == "fail" || status == "error" || status == "runtime error") return NodeRunStatus::Error;
  if (status == "skipped") return NodeRunStatus::Skipped;
  return NodeRunStatus::Unknown;
}

// Differs from node_status in giving "warn" its own value, which check_finished needs to attach
// the failure count and message to warnings.
CheckStatus check_status(std::string_view status) {
  if (status == "success" || status == "pass") return CheckStatus::Passed;
  if (status == "warn") return CheckStatus::Warned;
  if (status == "fail" || status == "error" || status == "runtime error") return CheckStatus::Failed;
  if (status == "skipped") return CheckStatus::Skipped;
  return CheckStatus::Unknown;
}

// Combines a status with the details from either source. A node compiled from 10:00:00 to 10:00:01
// and executed from 10:00:01 to 10:00:04 starts at 10:00:00, finishes at 10:00:04, and gets 1000
// ms of compiling and 3000 ms of executing. The total duration is the reported execution time, not
// a difference of these times.
NodeRunStats node_stats(NodeRunStatus status, const ResultDetails& details) {
  NodeRunStats stats;
  stats.status = status;
  if (details.thread) stats.thread = nuv_core::redact::value_line(*details.thread, contract::k_thread_width);
  // A node that was skipped or has an unknown status keeps its thread but gets no times, adapter
  // values or error.
  if (status != NodeRunStatus::Success && status != NodeRunStatus::Error) return stats;
  for (const TimingEntry& entry : details.timing) {
    // The two ends of an entry are parsed separately, so an entry with just a start can still move
    // the earliest start.
    if (std::optional<TimestampMs> started = parse_ms(entry.started_at)) {
      if (!stats.started_at || *started < *stats.started_at) stats.started_at = started;
    }
    if (std::optional<TimestampMs> completed = parse_ms(entry.completed_at)) {
      if (!stats.finished_at || *completed > *stats.finished_at) stats.finished_at = completed;
    }
  }
  stats.duration_ms = details.execution_ms;
  stats.compile_ms = timing_duration(details.timing, "compile");
  stats.execute_ms = timing_duration(details.timing, "execute");
  if (details.adapter_response && details.adapter_response->is_object()) {
    add_adapter_response(stats, *details.adapter_response->as_object());
  }
  if (status == NodeRunStatus::Error && details.message) stats.error = error_summary(*details.message);
  return stats;
}

// Takes bytes 11 to 18, the time part of an ISO timestamp: "2024-05-01T10:20:30.5Z" gives
// "10:20:30". Nineteen bytes is the least that holds all eight.
std::optional<std::string> clock_time(std::string_view ts) {
  if (ts.size() < 19) return std::nullopt;
  const std::string_view time = ts.substr(11, 8);
  // Digits and colons are ASCII, so all eight bytes being such also puts both ends on character
  // boundaries.
  if (!std::all_of(time.begin(), time.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; })) {
    return std::nullopt;
  }
  return std::string(time);
}

Bridge::Bridge(RunEventSink& sink, const nuv_sdk::contracts::executor::ExecutionRequest& request, Coverage coverage,
               LogLevel echo_level)
    : sink_(sink), scope_(request.scope), mode_(request.mode), coverage_(std::move(coverage)), echo_level_(echo_level) {
  // The list keeps the order of the request for the start and queue events; the set answers
  // whether a node was asked for.
  requested_.reserve(request.nodes.size());
  for (const auto& node : request.nodes) requested_.push_back(node.unique_id);
  requested_set_.insert(requested_.begin(), requested_.end());
}

// Sends one event with a time no earlier than the last one. After an event at 5000 ms, a time of
// 4000 is raised to 5000 and 6000 is kept. Without a time the last one is used again, or the
// current time for the first event.
void Bridge::emit(std::optional<TimestampMs> at, RunEventKind kind) {
  TimestampMs chosen = at ? (last_at_ ? std::max(*last_at_, *at) : *at) : last_at_.value_or(TimestampMs::now());
  last_at_ = chosen;
  contract::RunEvent event;
  event.run_id = run_id_.value_or(std::string());
  event.scope = scope_;
  event.at = chosen;
  event.kind = std::move(kind);
  sink_.emit(std::move(event));
}

// Sets the id before the first emit, because emit stamps it on the event. "live" is true when a
// node event in the log starts the run, and false when the start is made up afterwards by finish
// or close_unfinished. In test mode no nodes are queued.
void Bridge::start_run(std::string run_id, std::optional<TimestampMs> at, bool live) {
  run_id_ = std::move(run_id);
  emit(at, {contract::RunStarted{requested_, mode_, live}});
  // The queue shares the start's time, whichever it was.
  if (mode_ == ExecutionMode::Test) return;
  for (const std::string& node : requested_) emit(last_at_, {contract::NodeQueued{node}});
}

// Sends events as a side effect and returns the line to show, if any. Blank lines give nothing,
// and plain text without a brace is passed on. A line with "{" further in, or one that begins with
// it but can't be read as a log line, is replaced by a fixed text, so its content isn't shown.
std::optional<DbtLine> Bridge::line(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (!trimmed.starts_with('{')) {
    if (trimmed.find('{') != std::string_view::npos) return DbtLine{std::string(k_hidden_line), std::nullopt};
    // The text as received, not the trimmed view, so its indentation is kept.
    return DbtLine{std::string(text), std::nullopt};
  }
  std::optional<LogLine> log = read_log_line(trimmed);
  if (!log) return DbtLine{std::string(k_hidden_line), std::nullopt};

  // Just the first id counts: once one is pending, or the run has started or finished, later ids
  // are ignored.
  const bool takes_id = !started() && !finished_ && !pending_ && log->invocation_id && !log->invocation_id->empty();
  const bool node_event = (log->name == "NodeStart" || log->name == "NodeFinished") && log->unique_id &&
                          !log->unique_id->empty();
  // Most lines send nothing: their time is read only for a line that may.
  const std::optional<TimestampMs> at = takes_id || node_event ? parse_ms(log->ts) : std::nullopt;
  // The id alone doesn't start the run; that waits for a node event. As this comes before the next
  // test, a single line that has both the id and a node event starts the run at once.
  if (takes_id) pending_ = Pending{std::string(*log->invocation_id), at};
  if (node_event && !started() && !finished_ && pending_) {
    Pending taken = std::move(*pending_);
    pending_.reset();
    // The start gets the time of the line that brought the id, which may be earlier than that of
    // the node event.
    start_run(std::move(taken.invocation_id), taken.at, true);
  }
  if (node_event && log->name == "NodeFinished") {
    // The run result is built only when the line will be reported; for a node not asked for or a
    // check already reported it is only checked for syntax.
    if (awaits_end(*log->unique_id)) {
      // If the result is missing or can't be read, node_finished gets a null pointer and the end
      // is reported with an unknown status and no details.
      const std::optional<Value> result = log->run_result ? read_run_result(*log->run_result) : std::nullopt;
      node_finished(std::string(*log->unique_id), result ? &*result : nullptr, at);
    }
  } else if (node_event) {
    node_started(std::string(*log->unique_id), at,
                 log->thread ? std::optional<std::string>(*log->thread) : std::nullopt);
  }
  // The echo level is looked at after the events were sent, so a quiet level hides text but loses
  // no events.
  if (!log->level || !log->msg || echo_level_ == LogLevel::None) return std::nullopt;
  const std::optional<LogLevel> level = parse_log_level(*log->level);
  if (!level || *level == LogLevel::None || *level < echo_level_) return std::nullopt;
  std::optional<std::string> node;
  if (log->unique_id && !log->unique_id->empty()) node = std::string(*log->unique_id);
  return DbtLine{std::string(*log->msg), log->ts ? clock_time(*log->ts) : std::nullopt, std::move(node), *level};
}

// In test mode no starts are reported. Otherwise the node must have been requested and not yet
// finished, so a start that arrives after its end is dropped.
void Bridge::node_started(const std::string& node, std::optional<TimestampMs> at, std::optional<std::string> thread) {
  if (mode_ == ExecutionMode::Test || !requested_set_.contains(node) || finished_nodes_.contains(node) || !started()) {
    return;
  }
  emit(at, {contract::NodeStarted{node, std::move(thread)}});
}

// Works on a copy, so the coverage map stays as it was. Sorting has to come first because unique
// removes equal neighbours alone: b, a, b becomes a, b, b and then a, b. A check without an entry
// covers nothing.
std::vector<std::string> Bridge::covers(std::string_view check) const {
  auto found = coverage_.find(check);
  if (found == coverage_.end()) return {};
  std::vector<std::string> nodes = found->second;
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Marks the check as reported but doesn't test whether it already was; callers must do that first
// or the check is sent twice. The failure count and message go along for failed and warned checks,
// not for the others.
void Bridge::check_finished(const std::string& check, std::string_view status, const ResultDetails& details,
                            std::optional<TimestampMs> at) {
  reported_checks_.insert(check);
  contract::CheckFinished finished{check, covers(check), check_status(status), std::nullopt, std::nullopt};
  if (finished.status == CheckStatus::Failed || finished.status == CheckStatus::Warned) {
    finished.failures = details.failures;
    if (details.message) finished.error = error_summary(*details.message);
  }
  emit(at, {std::move(finished)});
}

void Bridge::node_finished(const std::string& node, const Value* run_result, std::optional<TimestampMs> at) {
  if (!started()) return;
  const nuv_core::json::String* status = run_result != nullptr ? string_member(*run_result, "status") : nullptr;
  // A view into run_result, which has to stay alive until the event is sent. With no status it is
  // empty, and the status becomes Unknown.
  const std::string_view status_text = status != nullptr ? std::string_view(*status) : std::string_view();
  const ResultDetails details = run_result != nullptr ? result_details(*run_result) : ResultDetails{};
  // Checks are handled before the mode and request tests, so they are reported in test mode too
  // and even when their id wasn't requested.
  if (is_check_id(node)) {
    if (!reported_checks_.contains(node)) check_finished(node, status_text, details, at);
    return;
  }
  if (mode_ == ExecutionMode::Test || !requested_set_.contains(node) || finished_nodes_.contains(node)) return;
  NodeRunStats stats = node_stats(node_status(status_text), details);
  // The stats are stored before the event takes them, because finish compares the stored status
  // with the report's.
  finished_nodes_.emplace(node, stats);
  emit(at, {contract::NodeFinished{node, std::move(stats)}});
}

// Lets line skip building a run result that node_finished would ignore. It repeats the conditions
// there, so the two must change together: if this one were stricter, ends would be lost.
bool Bridge::awaits_end(std::string_view node) const {
  if (!started()) return false;
  if (is_check_id(node)) return !reported_checks_.contains(node);
  return mode_ != ExecutionMode::Test && requested_set_.contains(node) && !finished_nodes_.contains(node);
}

// Settles the run from the final report: it starts the run if no line did, reports or corrects
// nodes, adds the checks still missing, then sends the end. The order matters to consumers, as
// RunFinished closes the stream. A second call, or one after close_unfinished, does nothing.
void Bridge::finish(const nuv_sdk::contracts::executor::ExecutionReport& report, const runs::RunResults& results) {
  if (finished_) return;
  const TimestampMs end = millis_of(report.generated_at);
  // A run started here has no live start; it takes the report's start time, or the end time if
  // there is none.
  if (!started()) start_run(report.invocation_id, report.started_at ? millis_of(*report.started_at) : end, false);

  // Keys and pointers refer into results, which isn't changed while the map is in use. For a
  // repeated id the last result wins.
  std::unordered_map<std::string_view, const runs::NodeResult*> by_id;
  by_id.reserve(results.results.size());
  for (const runs::NodeResult& result : results.results) by_id.insert_or_assign(result.unique_id, &result);

  for (const auto& execution : report.nodes) {
    const NodeRunStatus status = status_of(execution.status);
    if (auto stored = finished_nodes_.find(execution.unique_id); stored != finished_nodes_.end()) {
      // A node whose logged status agrees with the report needs no second event. One that differs
      // is sent again with the report's status and its other stats kept. Since status_of doesn't
      // yield Unknown, a node logged as Unknown is always corrected here.
      if (stored->second.status == status) continue;
      stored->second.status = status;
      // Clears the message so that a node no longer counted as failed doesn't carry an error.
      if (status != NodeRunStatus::Error) stored->second.error.reset();
      emit(end, {contract::NodeFinished{execution.unique_id, stored->second}});
      continue;
    }
    auto result = by_id.find(execution.unique_id);
    // A node without a stored result, or any node in test mode, is reported with its status alone.
    const ResultDetails details = result != by_id.end() && mode_ != ExecutionMode::Test
                                      ? result_details(*result->second)
                                      : ResultDetails{};
    NodeRunStats stats = node_stats(status, details);
    finished_nodes_.emplace(execution.unique_id, stats);
    emit(end, {contract::NodeFinished{execution.unique_id, std::move(stats)}});
  }
  for (const runs::NodeResult& result : results.results) {
    // check_finished adds each id to the set, so a check that occurs twice in the results is sent
    // once.
    if (!is_check_id(result.unique_id) || reported_checks_.contains(result.unique_id)) continue;
    check_finished(result.unique_id, result.status, result_details(result), end);
  }
  emit(end, {contract::RunFinished{report.succeeded ? contract::RunOutcome::Succeeded : contract::RunOutcome::Failed}});
  finished_ = true;
}

// For a run that ends without a report. A pending id still gets its start event first, so the
// unknown end doesn't stand alone; with neither a started run nor a pending id nothing is sent.
// Setting finished_ makes repeated calls, and a later finish, do nothing.
void Bridge::close_unfinished() {
  if (!started() && !finished_ && pending_) {
    Pending taken = std::move(*pending_);
    pending_.reset();
    start_run(std::move(taken.invocation_id), taken.at, false);
  }
  if (started() && !finished_) emit(std::nullopt, {contract::RunFinished{contract::RunOutcome::Unknown}});
  finished_ = true;
}

}  // namespace nuv_provider_dbt::events
