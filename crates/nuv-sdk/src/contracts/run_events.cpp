/*
 * Reads and writes run events as JSON objects, one object to an event. Writing puts the envelope
 * first, then the kind, then the kind's own fields through `KindWriter`. Reading tries
 * `read_event_in_one_pass`, which relies on the kind coming before its fields and reports no
 * errors; when it gives none, `read_event_set_aside` reads the same text again, accepts the keys
 * in any order and names the fault. The name tables, `Field`, `k_kind_shapes`, `read_kind` and
 * `empty_kind` are tied together by position, so a new kind or field has to take the same place in
 * each.
 */
#include <nuv_sdk/contracts/run_events.hpp>

#include "contracts/run_events_json.hpp"

#include <nuv_core/redact/line.hpp>

#include <array>
#include <limits>

namespace nuv_sdk::contracts::run_events {

namespace {

using nuv_core::json::Cursor;
using nuv_core::json::ErrorKind;
using nuv_core::json::ParseError;
using nuv_core::json::Writer;
using namespace json_read;

// The order must follow the enumerators of `CheckStatus`: `parse_name` casts a position to the
// enum and `to_string` uses the enum as an index, so a swap here would change the meaning of
// journals already written.
constexpr std::array<std::string_view, 5> k_check_status_names = {"passed", "failed", "warned", "skipped", "unknown"};
constexpr std::array<std::string_view, 3> k_outcome_names = {"succeeded", "failed", "unknown"};
// The order is that of the alternatives in the `RunEventKind` variant, since `to_string` looks
// names up by `index()`. The same positions number the cases of `read_kind` and `empty_kind` and
// the rows of `k_kind_shapes`, so `node_finished` is 3 in all of them.
constexpr std::array<std::string_view, 6> k_kind_names = {"run_started",   "node_queued",    "node_started",
                                                          "node_finished", "check_finished", "run_finished"};

// The pairs besides the envelope that some kind reads; every other key is skipped as it comes.
enum class Field : std::uint8_t { Kind, Nodes, Mode, Live, Node, Thread, Stats, Check, Covers, Status, Failures, Error, Outcome };
// Same order as `Field`, whose values index it for messages and come from it when a key is parsed.
constexpr std::array<std::string_view, 13> k_field_names = {"kind",   "nodes",  "mode",   "live",     "node",
                                                            "thread", "stats",  "check",  "covers",   "status",
                                                            "failures", "error", "outcome"};

// A set-aside pair: the value's text, a view into the line being read.
struct SetAside {
  Field field;
  std::string_view value;
};

ParseError unreadable(std::string message) { return ParseError{ErrorKind::InvalidValue, std::move(message), 1, 0}; }

// Exact match by linear search; the position found becomes the value. With `std::size_t` as
// `Enum`, as for kinds, the caller gets the position itself.
template <typename Enum, std::size_t N>
std::optional<Enum> parse_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t position = 0; position < N; ++position) {
    if (names[position] == text) return static_cast<Enum>(position);
  }
  return std::nullopt;
}

// The kind's fields, read by name from the set-aside pairs once the kind is known.
class KindFields {
 public:
  // Keeps a reference, so the pairs must outlive this object.
  explicit KindFields(const std::vector<SetAside>& pairs) : pairs_(pairs) {}

  // The value text of a field, none when absent; a field given twice is an error.
  [[nodiscard]] std::expected<std::optional<std::string_view>, ParseError> find(Field field) const {
    std::optional<std::string_view> found;
    for (const SetAside& pair : pairs_) {
      if (pair.field != field) continue;
      // The search runs on past the first match to notice a second one. Only fields the kind asks
      // for are looked up, so a repeated field that it doesn't read goes unnoticed.
      if (found) return std::unexpected(unreadable(duplicate_message(field)));
      found = pair.value;
    }
    return found;
  }

  // `read` sees the value's text alone, through a cursor of its own. An absent field is an error
  // here, while a null one is whatever `read` makes of it.
  template <typename T, typename Read>
  [[nodiscard]] std::expected<T, ParseError> required(Field field, Read read) const {
    std::expected<std::optional<std::string_view>, ParseError> text = find(field);
    if (!text) return std::unexpected(text.error());
    if (!*text) {
      return std::unexpected(
          ParseError{ErrorKind::MissingField, std::string("missing field `") + std::string(name(field)) + "`", 1, 0});
    }
    Cursor in(**text);
    return read(in);
  }

  // Absent and null both give none; null has to be tried before `read`, which is handed only a
  // real value.
  template <typename T, typename Read>
  [[nodiscard]] std::expected<std::optional<T>, ParseError> optional(Field field, Read read) const {
    std::expected<std::optional<std::string_view>, ParseError> text = find(field);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<T>();
    Cursor in(**text);
    std::expected<bool, ParseError> is_null = take_null(in);
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) return std::optional<T>();
    std::expected<T, ParseError> value = read(in);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

 private:
  static std::string_view name(Field field) { return k_field_names[static_cast<std::size_t>(field)]; }
  static std::string duplicate_message(Field field) { return std::string("duplicate field `") + std::string(name(field)) + "`"; }

  const std::vector<SetAside>& pairs_;
};

template <typename Enum, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
  // The table is captured by reference, so it must outlive the reader; the tables passed here live
  // as long as the program.
  return [&names](Cursor& in) -> std::expected<Enum, ParseError> {
    std::expected<std::string, ParseError> text = read_text(in);
    if (!text) return std::unexpected(text.error());
    std::optional<Enum> value = parse_name<Enum>(names, *text);
    if (!value) return std::unexpected(in.error_after(ErrorKind::InvalidValue, "invalid value: unknown variant"));
    return *value;
  };
}

std::expected<ExecutionMode, ParseError> read_mode(Cursor& in) {
  std::expected<std::string, ParseError> text = read_text(in);
  if (!text) return std::unexpected(text.error());
  std::expected<ExecutionMode, std::string> mode = executor::parse_execution_mode(*text);
  if (!mode) return std::unexpected(in.error_after(ErrorKind::InvalidValue, mode.error()));
  return *mode;
}

std::expected<std::uint64_t, ParseError> read_count(Cursor& in) {
  return read_unsigned(in, std::numeric_limits<std::uint64_t>::max());
}

// Fields are checked in the order written here, not the order on the line: a `run_started` with
// neither `nodes` nor `mode` is reported as missing `nodes`. `position` comes from `k_kind_names`,
// so the default case can only be 5, `run_finished`.
std::expected<RunEventKind, ParseError> read_kind(std::size_t position, const KindFields& fields) {
  switch (position) {
    case 0: {
      RunEventKind::RunStarted started;
      std::expected<std::vector<std::string>, ParseError> nodes = fields.required<std::vector<std::string>>(Field::Nodes, read_text_list);
      if (!nodes) return std::unexpected(nodes.error());
      std::expected<ExecutionMode, ParseError> mode = fields.required<ExecutionMode>(Field::Mode, read_mode);
      if (!mode) return std::unexpected(mode.error());
      std::expected<bool, ParseError> live = fields.required<bool>(Field::Live, read_flag);
      if (!live) return std::unexpected(live.error());
      return RunEventKind{RunEventKind::RunStarted{std::move(*nodes), *mode, *live}};
    }
    case 1: {
      std::expected<std::string, ParseError> node = fields.required<std::string>(Field::Node, read_text);
      if (!node) return std::unexpected(node.error());
      return RunEventKind{RunEventKind::NodeQueued{std::move(*node)}};
    }
    case 2: {
      std::expected<std::string, ParseError> node = fields.required<std::string>(Field::Node, read_text);
      if (!node) return std::unexpected(node.error());
      std::expected<std::optional<std::string>, ParseError> thread = fields.optional<std::string>(Field::Thread, read_text);
      if (!thread) return std::unexpected(thread.error());
      return RunEventKind{RunEventKind::NodeStarted{std::move(*node), std::move(*thread)}};
    }
    case 3: {
      std::expected<std::string, ParseError> node = fields.required<std::string>(Field::Node, read_text);
      if (!node) return std::unexpected(node.error());
      std::expected<NodeRunStats, ParseError> stats = fields.required<NodeRunStats>(Field::Stats, read_node_run_stats);
      if (!stats) return std::unexpected(stats.error());
      return RunEventKind{RunEventKind::NodeFinished{std::move(*node), std::move(*stats)}};
    }
    case 4: {
      std::expected<std::string, ParseError> check = fields.required<std::string>(Field::Check, read_text);
      if (!check) return std::unexpected(check.error());
      std::expected<std::vector<std::string>, ParseError> covers = fields.required<std::vector<std::string>>(Field::Covers, read_text_list);
      if (!covers) return std::unexpected(covers.error());
      std::expected<CheckStatus, ParseError> status =
          fields.required<CheckStatus>(Field::Status, enum_reader<CheckStatus>(k_check_status_names));
      if (!status) return std::unexpected(status.error());
      std::expected<std::optional<std::uint64_t>, ParseError> failures = fields.optional<std::uint64_t>(Field::Failures, read_count);
      if (!failures) return std::unexpected(failures.error());
      std::expected<std::optional<ErrorSummary>, ParseError> error = fields.optional<ErrorSummary>(Field::Error, read_error_summary);
      if (!error) return std::unexpected(error.error());
      return RunEventKind{RunEventKind::CheckFinished{std::move(*check), std::move(*covers), *status, *failures, std::move(*error)}};
    }
    default: {
      std::expected<RunOutcome, ParseError> outcome =
          fields.required<RunOutcome>(Field::Outcome, enum_reader<RunOutcome>(k_outcome_names));
      if (!outcome) return std::unexpected(outcome.error());
      std::expected<std::optional<ErrorSummary>, ParseError> error =
          fields.optional<ErrorSummary>(Field::Error, read_error_summary);
      if (!error) return std::unexpected(error.error());
      return RunEventKind{RunEventKind::RunFinished{*outcome, std::move(*error)}};
    }
  }
}

void write_texts(Writer& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& text : texts) out.string(text);
  out.end_array();
}

// Writes the fields that follow `kind` into an object already open. The keys must be those in
// `k_field_names`, or the readers would skip them as unknown.
struct KindWriter {
  Writer& out;
  void operator()(const RunEventKind::RunStarted& started) const {
    out.key("nodes");
    write_texts(out, started.nodes);
    out.key("mode").string(executor::to_string(started.mode));
    out.key("live").boolean(started.live);
  }
  void operator()(const RunEventKind::NodeQueued& queued) const { out.key("node").string(queued.node); }
  void operator()(const RunEventKind::NodeStarted& started) const {
    out.key("node").string(started.node);
    // Written as null when there is no thread, unlike `failures` and `error` below, which are left
    // out; `optional` and `take_optional_value` allow for null, and an absent field leaves none as
    // well.
    out.key("thread");
    if (started.thread) {
      out.string(*started.thread);
    } else {
      out.null();
    }
  }
  void operator()(const RunEventKind::NodeFinished& finished) const {
    out.key("node").string(finished.node);
    out.key("stats");
    write_json(out, finished.stats);
  }
  void operator()(const RunEventKind::CheckFinished& finished) const {
    out.key("check").string(finished.check);
    out.key("covers");
    write_texts(out, finished.covers);
    out.key("status").string(to_string(finished.status));
    if (finished.failures) out.key("failures").unsigned_integer(*finished.failures);
    if (finished.error) {
      out.key("error");
      write_json(out, *finished.error);
    }
  }
  void operator()(const RunEventKind::RunFinished& finished) const {
    out.key("outcome").string(to_string(finished.outcome));
    if (finished.error) {
      out.key("error");
      write_json(out, *finished.error);
    }
  }
};

// The envelope's keys, each read once into the event.
struct Envelope {
  // The event is filled in place as keys arrive. The flags record which keys came, since a default
  // value in the event can't show whether its key was there.
  RunEvent& event;
  bool seen_version = false;
  bool seen_run_id = false;
  // Not tested when the line ends, unlike the other three: a line may go without a scope.
  bool seen_scope = false;
  bool seen_at = false;

  // Reads the value of an envelope key; none when `name` is not one.
  std::optional<std::expected<void, ParseError>> read(Cursor& in, std::string_view name) {
    // The result has two layers: the outer one says whether the key belongs to the envelope, the
    // inner one whether its value could be read.
    if (name == "schema_version") {
      return read_required(in, name, seen_version, event.schema_version, nuv_core::read_schema_version);
    }
    if (name == "run_id") return read_required(in, name, seen_run_id, event.run_id, read_text);
    if (name == "scope") return read_optional(in, name, seen_scope, event.scope, read_text);
    if (name == "at") return read_required(in, name, seen_at, event.at, nuv_core::state::read_timestamp_ms);
    return std::nullopt;
  }
};

// Sets the kind's fields aside while reading the envelope and reads them once the kind is known:
// its error is the line's first fault, in the order the fields are checked.
std::expected<ReadRunEvent, ParseError> read_event_set_aside(std::string_view text, bool whole) {
  // `text` must stay alive while the pairs are read, as they hold views into it. Faults in the
  // JSON or in an envelope value end the loop at once and so are reported ahead of a fault in the
  // kind's fields, even one that stands earlier on the line.
  Cursor in(text);
  if (std::expected<nuv_core::json::Token, ParseError> token = in.peek(); !token) {
    return std::unexpected(token.error());
  } else if (*token != nuv_core::json::Token::ObjectBegin) {
    return std::unexpected(wrong_type(in, "a run event object"));
  }
  if (std::expected<void, ParseError> begun = in.begin_object(); !begun) return std::unexpected(begun.error());

  RunEvent event;
  Envelope envelope{event};
  std::vector<SetAside> pairs;
  pairs.reserve(k_field_names.size());  // every kind's fields in one allocation
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::string_view name = **key;
    std::expected<void, ParseError> read;
    if (std::optional<std::expected<void, ParseError>> envelope_read = envelope.read(in, name)) {
      read = *envelope_read;
    } else if (std::optional<Field> field = parse_name<Field>(k_field_names, name)) {
      // The offsets before and after the skip bound the value's text, which is read only later,
      // when the kind says which fields count.
      const std::size_t start = in.offset();
      read = in.skip_value();
      if (read) pairs.push_back({*field, text.substr(start, in.offset() - start)});
    } else {
      // Unknown keys pass, so a line with extra keys can still be read.
      read = in.skip_value();
    }
    if (!read) return std::unexpected(read.error());
  }
  // Taken before `finish`, so it marks the end of the object whether or not the text has to end
  // there.
  const std::size_t consumed = in.offset();
  if (whole) {
    if (std::expected<void, ParseError> finished = in.finish(); !finished) return std::unexpected(finished.error());
  }
  // Missing envelope keys are reported before a missing or bad kind, in this order.
  if (!envelope.seen_version) return std::unexpected(missing(in, "schema_version"));
  if (!envelope.seen_run_id) return std::unexpected(missing(in, "run_id"));
  if (!envelope.seen_at) return std::unexpected(missing(in, "at"));

  const KindFields fields(pairs);
  std::expected<std::size_t, ParseError> position = fields.required<std::size_t>(Field::Kind, [](Cursor& kind_in) {
    return enum_reader<std::size_t>(k_kind_names)(kind_in);
  });
  if (!position) return std::unexpected(position.error());
  std::expected<RunEventKind, ParseError> kind = read_kind(*position, fields);
  if (!kind) return std::unexpected(kind.error());
  event.kind = std::move(*kind);
  return ReadRunEvent{std::move(event), consumed};
}

// What each kind reads, as bits of `Field`: all its fields, and those it cannot go without.
constexpr std::uint16_t field_bit(Field field) { return static_cast<std::uint16_t>(1U << static_cast<unsigned>(field)); }
// Lets the one-pass reader judge a field with a single mask. `node` is bit 4 (16) and `thread` bit
// 5 (32), so `node_started` reads 48 and needs 16.
struct KindShape {
  std::uint16_t reads;
  std::uint16_t needs;
};
// Has to agree with `read_kind`: what that reads with `required` stands in both masks, what it
// reads with `optional` only in the first. With a needed bit left out, the one-pass reader would
// accept a line that the other refuses.
constexpr std::array<KindShape, 6> k_kind_shapes = {{
    {field_bit(Field::Nodes) | field_bit(Field::Mode) | field_bit(Field::Live),
     field_bit(Field::Nodes) | field_bit(Field::Mode) | field_bit(Field::Live)},
    {field_bit(Field::Node), field_bit(Field::Node)},
    {field_bit(Field::Node) | field_bit(Field::Thread), field_bit(Field::Node)},
    {field_bit(Field::Node) | field_bit(Field::Stats), field_bit(Field::Node) | field_bit(Field::Stats)},
    {field_bit(Field::Check) | field_bit(Field::Covers) | field_bit(Field::Status) | field_bit(Field::Failures) |
         field_bit(Field::Error),
     field_bit(Field::Check) | field_bit(Field::Covers) | field_bit(Field::Status)},
    {field_bit(Field::Outcome) | field_bit(Field::Error), field_bit(Field::Outcome)},
}};

// The alternative must be in place before a field is read, because `take_field` fetches it with
// `std::get`, which throws when the variant holds another one.
RunEventKind empty_kind(std::size_t position) {
  switch (position) {
    case 0: return RunEventKind{RunEventKind::RunStarted{}};
    case 1: return RunEventKind{RunEventKind::NodeQueued{}};
    case 2: return RunEventKind{RunEventKind::NodeStarted{}};
    case 3: return RunEventKind{RunEventKind::NodeFinished{}};
    case 4: return RunEventKind{RunEventKind::CheckFinished{}};
    default: return RunEventKind{RunEventKind::RunFinished{}};
  }
}

template <typename T, typename Read>
bool take_value(Cursor& in, T& slot, Read read) {
  std::expected<T, ParseError> value = read(in);
  // The error can be dropped, because the second reader meets it again and reports it.
  if (!value) return false;
  slot = std::move(*value);
  return true;
}

template <typename T, typename Read>
bool take_optional_value(Cursor& in, std::optional<T>& slot, Read read) {
  std::expected<bool, ParseError> is_null = take_null(in);
  if (!is_null) return false;
  // The slot is still none here, as `empty_kind` made the kind afresh and a field is taken only
  // once.
  if (*is_null) return true;
  // `emplace` makes a default value for the read to replace. If the read fails, that value stays
  // behind in an event that is then replaced as a whole.
  return take_value(in, slot.emplace(), read);
}

// Reads a field that `kind` reads straight into its place; false at any fault.
bool take_field(Cursor& in, Field field, RunEventKind& kind) {
  // The caller has checked `k_kind_shapes`, so the variant holds a kind that has this field and
  // the `std::get` calls succeed. The fields shared by several kinds, `node` and `error`, look for
  // the kind that is held.
  auto& value = kind.value;
  switch (field) {
    case Field::Nodes: return take_value(in, std::get<RunEventKind::RunStarted>(value).nodes, read_text_list);
    case Field::Mode: return take_value(in, std::get<RunEventKind::RunStarted>(value).mode, read_mode);
    case Field::Live: return take_value(in, std::get<RunEventKind::RunStarted>(value).live, read_flag);
    case Field::Node:
      if (auto* queued = std::get_if<RunEventKind::NodeQueued>(&value)) return take_value(in, queued->node, read_text);
      if (auto* started = std::get_if<RunEventKind::NodeStarted>(&value)) return take_value(in, started->node, read_text);
      return take_value(in, std::get<RunEventKind::NodeFinished>(value).node, read_text);
    case Field::Thread: return take_optional_value(in, std::get<RunEventKind::NodeStarted>(value).thread, read_text);
    case Field::Stats: return take_value(in, std::get<RunEventKind::NodeFinished>(value).stats, read_node_run_stats);
    case Field::Check: return take_value(in, std::get<RunEventKind::CheckFinished>(value).check, read_text);
    case Field::Covers: return take_value(in, std::get<RunEventKind::CheckFinished>(value).covers, read_text_list);
    case Field::Status:
      return take_value(in, std::get<RunEventKind::CheckFinished>(value).status, enum_reader<CheckStatus>(k_check_status_names));
    case Field::Failures: return take_optional_value(in, std::get<RunEventKind::CheckFinished>(value).failures, read_count);
    case Field::Error:
      if (auto* finished = std::get_if<RunEventKind::RunFinished>(&value)) {
        return take_optional_value(in, finished->error, read_error_summary);
      }
      return take_optional_value(in, std::get<RunEventKind::CheckFinished>(value).error, read_error_summary);
    case Field::Outcome:
      return take_value(in, std::get<RunEventKind::RunFinished>(value).outcome, enum_reader<RunOutcome>(k_outcome_names));
    // The caller handles `kind` itself, so it doesn't arrive here.
    case Field::Kind: break;
  }
  return false;
}

// Reads a line whose kind comes before the kind's fields (as every writer of journals puts it)
// in one pass, each field straight into its place. Gives none at the first thing that is not
// plainly right (a fault, a field before the kind, a field twice), and the line is then read
// again by the set-aside reader, which names its first fault: what this pass accepts, that
// reader accepts with the same event. The event is read into `event`, a default one, so that it
// is built where its caller keeps it; what this pass leaves there when it gives none is to be
// replaced.
std::optional<std::size_t> read_event_in_one_pass(std::string_view text, bool whole, RunEvent& event) {
  Cursor in(text);
  if (std::expected<nuv_core::json::Token, ParseError> token = in.peek();
      !token || *token != nuv_core::json::Token::ObjectBegin || !in.begin_object()) {
    return std::nullopt;
  }
  // Envelope keys may stand anywhere on the line, even after the kind; only the kind's own fields
  // have to wait for it.
  Envelope envelope{event};
  std::optional<std::size_t> position;
  std::uint16_t seen_fields = 0;
  while (true) {
    std::expected<std::optional<std::string_view>, ParseError> key = in.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    const std::string_view name = **key;
    bool read = false;
    if (std::optional<std::expected<void, ParseError>> envelope_read = envelope.read(in, name)) {
      read = envelope_read->has_value();
    } else if (std::optional<Field> field = parse_name<Field>(k_field_names, name)) {
      if (*field == Field::Kind) {
        // Setting the kind again would wipe the fields already read.
        if (position) return std::nullopt;
        std::expected<std::size_t, ParseError> kind = enum_reader<std::size_t>(k_kind_names)(in);
        if (!kind) return std::nullopt;
        position = *kind;
        event.kind = empty_kind(*kind);
        read = true;
      } else if (!position) {
        // Until the kind is known a value has no place to go, so a line with `node` ahead of
        // `kind` is left to the set-aside reader, which takes that order.
        return std::nullopt;
      } else if ((k_kind_shapes[*position].reads & field_bit(*field)) == 0) {
        // A field of some other kind is skipped and not marked as seen. This matches `KindFields`,
        // where it is not looked up: `stats` on a `node_queued` line is ignored by both readers,
        // even when given twice.
        read = in.skip_value().has_value();
      } else {
        if ((seen_fields & field_bit(*field)) != 0) return std::nullopt;
        seen_fields = static_cast<std::uint16_t>(seen_fields | field_bit(*field));
        read = take_field(in, *field, event.kind);
      }
    } else {
      read = in.skip_value().has_value();
    }
    if (!read) return std::nullopt;
  }
  const std::size_t consumed = in.offset();
  if ((whole && !in.finish()) || !envelope.seen_version || !envelope.seen_run_id || !envelope.seen_at || !position) {
    return std::nullopt;
  }
  const std::uint16_t needs = k_kind_shapes[*position].needs;
  // A `node_finished` line without `stats` has seen 16 but needs 16 + 64 = 80; the masked result,
  // 16, differs, and the line goes to the other reader.
  if ((seen_fields & needs) != needs) return std::nullopt;
  return consumed;
}

std::expected<ReadRunEvent, ParseError> read_event(std::string_view text, bool whole) {
  // Starts as a default event for the one-pass reader to fill in place. If that gives none, the
  // assignment below replaces the whole result, so nothing half-read is left.
  std::expected<ReadRunEvent, ParseError> read{std::in_place};
  if (const std::optional<std::size_t> consumed = read_event_in_one_pass(text, whole, read->event)) {
    read->consumed = *consumed;
  } else {
    read = read_event_set_aside(text, whole);
  }
  return read;
}

}  // namespace

std::string_view to_string(CheckStatus status) {
  const auto position = static_cast<std::size_t>(status);
  // A value beyond the table reads as `unknown` instead of indexing past its end.
  return position < k_check_status_names.size() ? k_check_status_names[position] : "unknown";
}

std::string_view to_string(RunOutcome outcome) {
  const auto position = static_cast<std::size_t>(outcome);
  return position < k_outcome_names.size() ? k_outcome_names[position] : "unknown";
}

std::optional<CheckStatus> parse_check_status(std::string_view text) {
  return parse_name<CheckStatus>(k_check_status_names, text);
}

std::optional<RunOutcome> parse_run_outcome(std::string_view text) { return parse_name<RunOutcome>(k_outcome_names, text); }

std::string_view to_string(const RunEventKind& kind) { return k_kind_names[kind.value.index()]; }

// Cleans the free text a kind carries: the thread, the stats or the error. Run id, scope, node ids
// and the check's name pass through unchanged, as do `run_started` and `node_queued` as a whole.
// The reading functions here don't call it, so a caller that wants a cleaned event calls it on
// what they return.
RunEvent RunEvent::sanitized() && {
  if (auto* started = std::get_if<RunEventKind::NodeStarted>(&kind.value); started != nullptr && started->thread) {
    // A thread name that `to_value_line` turns down is dropped, and the event stays.
    if (!nuv_core::redact::to_value_line(*started->thread, k_thread_width)) started->thread.reset();
  } else if (auto* finished = std::get_if<RunEventKind::NodeFinished>(&kind.value)) {
    finished->stats = std::move(finished->stats).sanitized();
  } else if (auto* check = std::get_if<RunEventKind::CheckFinished>(&kind.value); check != nullptr && check->error) {
    check->error = std::move(*check->error).sanitized();
  } else if (auto* run = std::get_if<RunEventKind::RunFinished>(&kind.value); run != nullptr && run->error) {
    run->error = std::move(*run->error).sanitized();
  }
  return std::move(*this);
}

void write_json(Writer& out, const RunEvent& event) {
  out.begin_object();
  out.key("schema_version");
  nuv_core::write_json(out, event.schema_version);
  out.key("run_id").string(event.run_id);
  out.key("scope");
  if (event.scope) {
    out.string(*event.scope);
  } else {
    out.null();
  }
  out.key("at");
  nuv_core::state::write_json(out, event.at);
  // Must come before the kind's fields: the one-pass reader gives up on a field that precedes it,
  // and such lines would be read twice.
  out.key("kind").string(to_string(event.kind));
  std::visit(KindWriter{out}, event.kind.value);
  out.end_object();
}

std::string to_json_line(const RunEvent& event) {
  Writer out;
  write_json(out, event);
  return out.take();
}

std::expected<RunEvent, ParseError> read_run_event(std::string_view text) {
  // The event is read where it is returned from, not moved there.
  std::expected<RunEvent, ParseError> event{std::in_place};
  // `true` asks that nothing more follow the object, so further content is an error here, unlike
  // in `deserialize`.
  if (!read_event_in_one_pass(text, true, *event)) {
    std::expected<ReadRunEvent, ParseError> read = read_event_set_aside(text, true);
    if (read) {
      *event = std::move(read->event);
    } else {
      event = std::unexpected(std::move(read.error()));
    }
  }
  return event;
}

// Text after the object is allowed; `consumed` tells the caller where the object ended.
std::expected<ReadRunEvent, ParseError> RunEvent::deserialize(std::string_view text) { return read_event(text, false); }

nuv_core::json::Value RunEvent::serialize() const {
  // The journal's own text read back: one writer decides the keys, their order and the nulls.
  const std::string text = to_json_line(*this);
  Cursor in(text);
  std::expected<nuv_core::json::Value, ParseError> value = in.read_value();
  // An empty object stands in when the text can't be read back, so the caller gets no sign of a
  // failure.
  return value ? std::move(*value) : nuv_core::json::Value(nuv_core::json::Object());
}

}  // namespace nuv_sdk::contracts::run_events
