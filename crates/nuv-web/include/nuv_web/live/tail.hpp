#pragma once
// Follows one run's journal while the run may still be writing it, and turns its complete lines
// into the messages of a live stream. Lines are numbered from 1 in file order (blank and
// unreadable lines too); a line's number is the id of the message made from it. Lines up to the
// start id make no message, but are still searched for the run's end. A Tail queues exactly one
// End and is then stopped: the run finished, nothing was written for the stale period, or the
// journal was replaced or got shorter.
//
// A Tail is a plain value owned by one task at a time; every call that touches the file blocks.

#include <nuv_sdk/contracts/run_events.hpp>

#include <nuv_core/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace nuv_web::live {

using nuv_sdk::contracts::run_events::RunEvent;
using nuv_sdk::contracts::run_events::RunOutcome;

// How a stream ends.
struct End {
  std::string note;             // one or two sentences for the reader
  std::string_view reason;      // "finished", "stopped" or "replaced"
  bool inferred = false;        // a conclusion, not a fact the journal records ("stopped" only)
  std::optional<RunOutcome> outcome;  // what the run's run_finished records; none otherwise
  friend bool operator==(const End&, const End&) = default;
};

// One message of a live stream.
struct Message {
  struct Event {
    RunEvent event;  // sanitized, of the requested run
    std::uint64_t id = 0;
    friend bool operator==(const Event&, const Event&) = default;
  };
  struct Unreadable {
    std::uint64_t id = 0;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  using End = live::End;

  std::variant<Event, Unreadable, End> value;
  friend bool operator==(const Message&, const Message&) = default;

  // The message's JSON object, "live_schema_version" 2 last. An event as the web writes run
  // events, with a check's handle in place of its text and, off loopback, no "details_at" in a
  // finished node's error; an unreadable line as {"line": id}; the End as its four members.
  [[nodiscard]] nuv_core::json::Value payload(bool loopback) const;
  // "run_event", "unreadable" or "end".
  [[nodiscard]] std::string_view name() const;
  // The id of an event or an unreadable line; none for the End.
  [[nodiscard]] std::optional<std::uint64_t> id() const;
  // The Server-Sent Event: "event: {name}", "data: {payload}", "id: {id}" (not for the End) and a
  // blank line.
  [[nodiscard]] std::string sse(bool loopback) const;
  // The polling form's line: {"event", "data", "id"} (no "id" for the End) and "\n".
  [[nodiscard]] std::string json_line(bool loopback) const;
};

using MessageQueue = std::deque<Message>;

// A failure to read the journal: the system's error, or "not a regular file" (invalid input).
struct TailError {
  std::error_code code;
  std::string text;
  friend bool operator==(const TailError&, const TailError&) = default;
};

// The most bytes one read takes from the journal.
inline constexpr std::uint64_t k_tail_chunk = 262'144;

class Tail {
 public:
  Tail(std::filesystem::path path, std::string_view run_id, std::uint64_t start_id);
  ~Tail();
  Tail(Tail&& other) noexcept;
  Tail& operator=(Tail&& other) noexcept;
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // One reading step: appends messages to the queue and gives whether more is known to be waiting
  // (read again at once) or not (caught up, or stopped). The budget (at least 1) is the most
  // messages lines may add in this call; a closing unreadable line and the End don't count. After
  // an error the Tail is of no further use.
  [[nodiscard]] std::expected<bool, TailError> read(std::chrono::seconds stale, std::uint64_t budget,
                                                    MessageQueue& queue);

  [[nodiscard]] bool stopped() const { return stopped_; }
  [[nodiscard]] std::uint64_t consumed() const { return consumed_; }
  [[nodiscard]] std::uint64_t line_count() const { return lines_; }
  // Where the lines after the start id begin in the file, once the Tail has reached one.
  [[nodiscard]] std::optional<std::uint64_t> start_offset() const { return start_offset_; }

 private:
  // Uses the complete lines of one chunk; true when complete lines were left over for the budget.
  bool read_lines(std::string_view chunk, std::uint64_t budget, MessageQueue& queue);
  // Counts a pending last line (or an overlong line still in progress) as one unreadable line.
  void close_partial_line(bool pending, MessageQueue& queue);
  void end(End end, MessageQueue& queue);
  void end_replaced(MessageQueue& queue);

  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_;  // (device, inode)
  std::filesystem::path path_;
  std::string run_id_;
  std::chrono::steady_clock::time_point last_growth_;
  std::uint64_t consumed_ = 0;
  std::uint64_t largest_ = 0;
  std::uint64_t lines_ = 0;
  std::uint64_t start_id_ = 0;
  int fd_ = -1;
  bool skipping_ = false;
  bool stopped_ = false;
  std::optional<RunOutcome> outcome_;
  std::optional<std::uint64_t> start_offset_;
};

// A duration in words: "45 seconds", "1 second", "1 minute" (60 to 119 s), "10 minutes".
[[nodiscard]] std::string duration_words(std::uint64_t seconds);

}  // namespace nuv_web::live
