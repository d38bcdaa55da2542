/*
 * Turns node run results into JSON and back, and cuts their free texts down to redacted lines of
 * limited width. A record reader enters the object with begin_record, then loops over its keys and
 * hands each known value to a typed reader; the first error ends the whole record. Redaction is a
 * separate step, done by the ErrorSummary builders and the sanitized methods: the readers store
 * texts as they come and the writers put out what the record holds.
 */
#include <nuv_sdk/contracts/run_events_stats.hpp>

#include "contracts/run_events_json.hpp"

#include <nuv_core/redact/line.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace nuv_sdk::contracts::run_events {

namespace {

using nuv_core::json::Cursor;
using nuv_core::json::ParseError;
using nuv_core::json::Token;
using nuv_core::json::Writer;
using nuv_core::redact::summary_line;
using nuv_core::redact::to_summary_line;
using nuv_core::redact::to_value_line;
using nuv_core::redact::value_line;
using namespace json_read;

constexpr std::uint64_t k_u32_max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

// Indexed by the numeric value of NodeRunStatus, which to_string and parse_node_run_status cast to
// and from, so the order here must follow the enumerators.
constexpr std::array<std::string_view, 6> k_status_names = {"queued", "running", "success", "error", "skipped", "unknown"};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A class name such as "Database Error" or "dbt.exceptions.CompilationError".
bool is_kind_prefix(std::string_view prefix) {
  // The size check keeps a prefix taken as kind within the width of that field. "2 errors" fails
  // on its first character and "Error (x)" on the bracket.
  if (prefix.empty() || prefix.size() > k_kind_width || !is_ascii_letter(prefix.front())) return false;
  for (char c : prefix) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != ' ' && c != '.' && c != '_') return false;
  }
  return true;
}

// An optional text redacted in place by `redact`, none when nothing is left of it.
void sanitize_optional(std::optional<std::string>& text, std::size_t width, bool (*redact)(std::string&, std::size_t)) {
  if (text && !redact(*text, width)) text.reset();
}

// Walking the old keys in ascending order and stopping new keys at 16 keeps the smallest keys; a
// key that redacts to one already kept only replaces that value and takes no new place. The
// usual map, of a few keys that stay as they are, has only its values redacted in place (an
// entry whose value redacts to nothing dropped), which gives the same map.
std::map<std::string, std::string> sanitized_adapter(std::map<std::string, std::string> adapter) {
  // Tested on a copy, because to_value_line edits its argument and the keys of a map are const.
  const auto key_stays = [](const auto& entry) {
    std::string key = entry.first;
    return to_value_line(key, k_adapter_key_width) && key == entry.first;
  };
  if (adapter.size() <= k_max_adapter_entries && std::all_of(adapter.begin(), adapter.end(), key_stays)) {
    for (auto entry = adapter.begin(); entry != adapter.end();) {
      // erase returns the iterator after the removed entry, so the loop header must not advance by
      // itself.
      entry = to_value_line(entry->second, k_adapter_value_width) ? std::next(entry) : adapter.erase(entry);
    }
    return adapter;
  }
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : adapter) {
    std::optional<std::string> new_key = value_line(key, k_adapter_key_width);
    std::optional<std::string> new_value = value_line(value, k_adapter_value_width);
    // An entry dropped here takes no place: if the first of 17 keys redacts to nothing, the other
    // 16 can still all be kept.
    if (!new_key || !new_value) continue;
    if (kept.size() < k_max_adapter_entries) {
      // Keys that become equal share one entry and the later old key wins: if "a1" and "a2" both
      // turn into the same text, the value of "a2" stays.
      kept.insert_or_assign(std::move(*new_key), std::move(*new_value));
    } else if (auto found = kept.find(*new_key); found != kept.end()) {
      found->second = std::move(*new_value);
    }
  }
  return kept;
}

std::expected<void, ParseError> begin_record(Cursor& in, std::string_view what) {
  std::expected<Token, ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::ObjectBegin) return std::unexpected(wrong_type(in, what));
  return in.begin_object();
}

std::expected<std::uint64_t, ParseError> read_u64(Cursor& in) { return read_unsigned(in, k_u64_max); }

std::expected<std::uint32_t, ParseError> read_u32(Cursor& in) {
  std::expected<std::uint64_t, ParseError> value = read_unsigned(in, k_u32_max);
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

// A text that is not in the table is an error; it is not mapped to the "unknown" status, which has
// to be spelled out in the input.
std::expected<NodeRunStatus, ParseError> read_status(Cursor& in) {
  std::expected<std::string, ParseError> text = read_text(in);
  if (!text) return std::unexpected(text.error());
  std::optional<NodeRunStatus> status = parse_node_run_status(*text);
  if (!status) {
    return std::unexpected(in.error_after(nuv_core::json::ErrorKind::InvalidValue, "invalid value: unknown node status"));
  }
  return *status;
}

// Unlike a record field, a repeated key is no error here: the last value stays. A value that is
// not a string, null included, fails the whole map.
std::expected<std::map<std::string, std::string>, ParseError> read_adapter(Cursor& in) {
  if (std::expected<void, ParseError> begun = begin_record(in, "a map of strings"); !begun) {
    return std::unexpected(begun.error());
  }
  std::map<std::string, std::string> entries;
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return entries;
    // Copied before the value is read, because next_key gives only a view and read_text moves the
    // cursor on.
    std::string name(**key);
    std::expected<std::string, ParseError> value = read_text(in);
    if (!value) return std::unexpected(value.error());
    entries.insert_or_assign(std::move(name), std::move(*value));
  }
}

// An absent value is written as an explicit null, which read_optional turns back into an empty
// optional. The two writers below do the same.
void write_optional_u64(Writer& out, std::string_view key, const std::optional<std::uint64_t>& value) {
  out.key(key);
  if (value) {
    out.unsigned_integer(*value);
  } else {
    out.null();
  }
}

void write_optional_text(Writer& out, std::string_view key, const std::optional<std::string>& value) {
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

void write_optional_time(Writer& out, std::string_view key, const std::optional<TimestampMs>& value) {
  out.key(key);
  if (value) {
    nuv_core::state::write_json(out, *value);
  } else {
    out.null();
  }
}

}  // namespace

// A value outside the table gives "unknown" instead of an access past its end.
std::string_view to_string(NodeRunStatus status) {
  const auto position = static_cast<std::size_t>(status);
  return position < k_status_names.size() ? k_status_names[position] : "unknown";
}

// The match is exact, case included: "success" gives the enumerator with value 2, "Success" gives
// none.
std::optional<NodeRunStatus> parse_node_run_status(std::string_view text) {
  for (std::size_t position = 0; position < k_status_names.size(); ++position) {
    if (k_status_names[position] == text) return static_cast<NodeRunStatus>(position);
  }
  return std::nullopt;
}

// The class is looked for in the line already redacted, not in the raw text. "Database Error: no
// such table" has its separator at 14, which gives the kind "Database Error", while the message
// keeps the full line, prefix included.
std::optional<ErrorSummary> ErrorSummary::from_message(std::string_view text) {
  std::optional<std::string> line = summary_line(text, k_message_width);
  if (!line) return std::nullopt;
  ErrorSummary summary;
  // Only the first ": " is looked at: a message that merely quotes a class later on has none.
  const std::size_t separator = line->find(": ");
  if (separator != std::string::npos) {
    // `prefix` is a view into `line`, so the kind must be copied out before `line` is moved into
    // the message.
    std::string_view prefix = std::string_view(*line).substr(0, separator);
    if (is_kind_prefix(prefix)) summary.kind = std::string(prefix);
  }
  summary.message = std::move(*line);
  return summary;
}

// Replaces the kind that from_message found, even with none when summary_line leaves no text.
ErrorSummary ErrorSummary::with_kind(std::string_view text) && {
  kind = summary_line(text, k_kind_width);
  return std::move(*this);
}

// An outer kind equal to the kind is dropped, so the same class is not stored twice. The
// comparison uses the kind held at this moment, so with_kind belongs before this call in a chain.
ErrorSummary ErrorSummary::with_outer_kind(std::string_view text) && {
  std::optional<std::string> outer = summary_line(text, k_kind_width);
  if (outer && kind && *outer == *kind) outer.reset();
  outer_kind = std::move(outer);
  return std::move(*this);
}

ErrorSummary ErrorSummary::with_details_at(std::string_view text) && {
  details_at = value_line(text, k_details_at_width);
  return std::move(*this);
}

// Zero stands for no line: 0 and an empty optional both give none, while 12 stays 12.
ErrorSummary ErrorSummary::with_line(std::optional<std::uint32_t> given) && {
  line = given == 0u ? std::nullopt : given;
  return std::move(*this);
}

// The message is a plain string that write_json puts out in every case, so it becomes empty when
// nothing is left, whereas the optional texts become none.
ErrorSummary ErrorSummary::sanitized() && {
  // Redacted in place: a text that stays as it is keeps its buffer.
  if (!to_summary_line(message, k_message_width)) message.clear();
  sanitize_optional(kind, k_kind_width, to_summary_line);
  sanitize_optional(outer_kind, k_kind_width, to_summary_line);
  sanitize_optional(details_at, k_details_at_width, to_value_line);
  return std::move(*this);
}

NodeRunStats NodeRunStats::with_error(std::optional<ErrorSummary> summary) && {
  error = std::move(summary);
  return std::move(*this);
}

// A stored duration wins, even if the timestamps say otherwise. Without it both timestamps are
// needed: start 1000 and finish 1750 give 750.
std::optional<std::uint64_t> NodeRunStats::took_ms() const {
  if (duration_ms) return duration_ms;
  if (!started_at || !finished_at) return std::nullopt;
  std::int64_t difference = 0;
  // Checked because signed overflow is undefined behaviour, and the difference of two far-apart
  // values may not fit in 64 bits.
  if (__builtin_sub_overflow(finished_at->millis(), started_at->millis(), &difference)) return std::nullopt;
  // A finish before the start gives none; cast to unsigned, -100 would become a huge duration.
  // Equal times pass and give 0.
  if (difference < 0) return std::nullopt;
  return static_cast<std::uint64_t>(difference);
}

NodeRunStats NodeRunStats::sanitized() && {
  adapter = sanitized_adapter(std::move(adapter));
  sanitize_optional(thread, k_thread_width, to_value_line);
  if (error) error = std::move(*error).sanitized();
  return std::move(*this);
}

void write_json(Writer& out, const TestCounts& counts) {
  out.begin_object();
  out.key("passed").unsigned_integer(counts.passed);
  out.key("failed").unsigned_integer(counts.failed);
  out.key("warned").unsigned_integer(counts.warned);
  out.key("skipped").unsigned_integer(counts.skipped);
  out.end_object();
}

// `outer_kind` and `line` are left out when absent, while `kind` and `details_at` are written as
// null. read_error_summary takes both forms as none.
void write_json(Writer& out, const ErrorSummary& summary) {
  out.begin_object();
  write_optional_text(out, "kind", summary.kind);
  if (summary.outer_kind) out.key("outer_kind").string(*summary.outer_kind);
  out.key("message").string(summary.message);
  write_optional_text(out, "details_at", summary.details_at);
  if (summary.line) out.key("line").unsigned_integer(*summary.line);
  out.end_object();
}

void write_json(Writer& out, const NodeRunStats& stats) {
  out.begin_object();
  out.key("status").string(to_string(stats.status));
  write_optional_time(out, "started_at", stats.started_at);
  write_optional_time(out, "finished_at", stats.finished_at);
  write_optional_u64(out, "duration_ms", stats.duration_ms);
  write_optional_u64(out, "compile_ms", stats.compile_ms);
  write_optional_u64(out, "execute_ms", stats.execute_ms);
  write_optional_u64(out, "rows_affected", stats.rows_affected);
  // An empty map is left out and not written as null, because read_node_run_stats refuses null
  // here but accepts a missing key. `blocked_by` below follows the same rule.
  if (!stats.adapter.empty()) {
    out.key("adapter").begin_object();
    for (const auto& [key, value] : stats.adapter) out.key(key).string(value);
    out.end_object();
  }
  write_optional_text(out, "thread", stats.thread);
  out.key("error");
  if (stats.error) {
    write_json(out, *stats.error);
  } else {
    out.null();
  }
  out.key("tests");
  if (stats.tests) {
    write_json(out, *stats.tests);
  } else {
    out.null();
  }
  if (!stats.blocked_by.empty()) {
    out.key("blocked_by").begin_array();
    for (const std::string& node : stats.blocked_by) out.string(node);
    out.end_array();
  }
  out.end_object();
}

std::expected<TestCounts, ParseError> read_test_counts(Cursor& in) {
  if (std::expected<void, ParseError> begun = begin_record(in, "struct TestCounts"); !begun) {
    return std::unexpected(begun.error());
  }
  TestCounts counts;
  std::array<bool, 4> seen{};
  constexpr std::array<std::string_view, 4> k_names = {"passed", "failed", "warned", "skipped"};
  // `slots`, `k_names` and `seen` share one index, so a new count needs the same position in names
  // and slots, and larger sizes for all three arrays.
  const std::array<std::uint32_t*, 4> slots = {&counts.passed, &counts.failed, &counts.warned, &counts.skipped};
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t field = 0;
    while (field < k_names.size() && k_names[field] != **key) ++field;
    if (field == k_names.size()) {
      if (std::expected<void, ParseError> skipped = in.skip_value(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    if (std::expected<void, ParseError> read = read_required(in, k_names[field], seen[field], *slots[field], read_u32);
        !read) {
      return std::unexpected(read.error());
    }
  }
  // All four counts are required, and the first one missing in the order of k_names is reported:
  // with only "passed" given, the error names "failed".
  for (std::size_t field = 0; field < k_names.size(); ++field) {
    if (!seen[field]) return std::unexpected(missing(in, k_names[field]));
  }
  return counts;
}

std::expected<ErrorSummary, ParseError> read_error_summary(Cursor& in) {
  if (std::expected<void, ParseError> begun = begin_record(in, "struct ErrorSummary"); !begun) {
    return std::unexpected(begun.error());
  }
  ErrorSummary summary;
  // A flag, and not the optional itself, marks a field as seen: after a null "kind" the optional
  // is still empty, yet a second "kind" is a duplicate.
  bool seen_kind = false;
  bool seen_outer = false;
  bool seen_message = false;
  bool seen_details = false;
  bool seen_line = false;
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view name = **key;
    std::expected<void, ParseError> read;
    if (name == "kind") {
      read = read_optional(in, "kind", seen_kind, summary.kind, read_text);
    } else if (name == "outer_kind") {
      read = read_optional(in, "outer_kind", seen_outer, summary.outer_kind, read_text);
    } else if (name == "message") {
      read = read_required(in, "message", seen_message, summary.message, read_text);
    } else if (name == "details_at") {
      read = read_optional(in, "details_at", seen_details, summary.details_at, read_text);
    } else if (name == "line") {
      read = read_optional(in, "line", seen_line, summary.line, read_u32);
    } else {
      read = in.skip_value();
    }
    if (!read) return std::unexpected(read.error());
  }
  if (!seen_message) return std::unexpected(missing(in, "message"));
  return summary;
}

std::expected<NodeRunStats, ParseError> read_node_run_stats(Cursor& in) {
  if (std::expected<void, ParseError> begun = begin_record(in, "struct NodeRunStats"); !begun) {
    return std::unexpected(begun.error());
  }
  NodeRunStats stats;
  // The enumerators serve as indexes into k_names and `seen` and as switch labels, so the names
  // must be listed in the same order. FieldCount has to stay last, as it gives the number of
  // fields.
  enum Field : std::size_t {
    Status, StartedAt, FinishedAt, DurationMs, CompileMs, ExecuteMs, RowsAffected, Adapter, Thread, Error, Tests,
    BlockedBy, FieldCount
  };
  constexpr std::array<std::string_view, FieldCount> k_names = {
      "status", "started_at", "finished_at", "duration_ms", "compile_ms", "execute_ms", "rows_affected",
      "adapter", "thread", "error", "tests", "blocked_by"};
  std::array<bool, FieldCount> seen{};
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t field = 0;
    while (field < FieldCount && k_names[field] != **key) ++field;
    std::expected<void, ParseError> read;
    // An unknown name leaves `field` at FieldCount, which has no case of its own, so the default
    // skips the value.
    switch (field) {
      case Status: read = read_required(in, k_names[field], seen[field], stats.status, read_status); break;
      case StartedAt:
        read = read_optional(in, k_names[field], seen[field], stats.started_at, nuv_core::state::read_timestamp_ms);
        break;
      case FinishedAt:
        read = read_optional(in, k_names[field], seen[field], stats.finished_at, nuv_core::state::read_timestamp_ms);
        break;
      case DurationMs: read = read_optional(in, k_names[field], seen[field], stats.duration_ms, read_u64); break;
      case CompileMs: read = read_optional(in, k_names[field], seen[field], stats.compile_ms, read_u64); break;
      case ExecuteMs: read = read_optional(in, k_names[field], seen[field], stats.execute_ms, read_u64); break;
      case RowsAffected: read = read_optional(in, k_names[field], seen[field], stats.rows_affected, read_u64); break;
      // null is no empty map or list here: it is a wrong type, as for every required container.
      case Adapter: read = read_required(in, k_names[field], seen[field], stats.adapter, read_adapter); break;
      case Thread: read = read_optional(in, k_names[field], seen[field], stats.thread, read_text); break;
      // read_error_summary would refuse null, but read_optional takes it first, so a null "error"
      // simply leaves the field empty. The same holds for `tests`.
      case Error: read = read_optional(in, k_names[field], seen[field], stats.error, read_error_summary); break;
      case Tests: read = read_optional(in, k_names[field], seen[field], stats.tests, read_test_counts); break;
      case BlockedBy: read = read_required(in, k_names[field], seen[field], stats.blocked_by, read_text_list); break;
      default: read = in.skip_value(); break;
    }
    if (!read) return std::unexpected(read.error());
  }
  // Only the status is mandatory, and this can be checked only after the object ends, since keys
  // may come in any order. Other fields that are absent keep their defaults.
  if (!seen[Status]) return std::unexpected(missing(in, "status"));
  return stats;
}

}  // namespace nuv_sdk::contracts::run_events
