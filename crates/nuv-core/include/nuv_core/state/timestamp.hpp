#pragma once
// The two time values of the model. `Timestamp` counts whole seconds and `TimestampMs`
// milliseconds since 1970-01-01T00:00:00Z; both are written and read as RFC 3339 text in UTC.
// Every way of making one keeps it inside the supported range (-9999-01-02T01:59:59Z to
// 9999-12-30T22:00:00Z), so writing the text of a value never fails.

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_core::state {

enum class TimeErrorKind : std::uint8_t {
  NotRfc3339,  // text that is no readable instant, or one beyond the range
  OutOfRange,  // a count outside the supported range
};

struct TimeError {
  TimeErrorKind kind = TimeErrorKind::NotRfc3339;
  std::string subject;  // NotRfc3339: the text exactly as passed; OutOfRange: the count in decimal
};

// NotRfc3339: "`{subject}` is not an RFC 3339 timestamp";
// OutOfRange: "{subject} is outside the supported timestamp range".
std::string to_string(const TimeError& error);

class Timestamp {
 public:
  static constexpr std::int64_t k_min_seconds = -377705023201;  // -9999-01-02T01:59:59Z
  static constexpr std::int64_t k_max_seconds = 253402207200;   // 9999-12-30T22:00:00Z

  constexpr Timestamp() = default;  // the epoch

  // The count as a Timestamp; OutOfRange when it lies outside the supported range.
  [[nodiscard]] static std::expected<Timestamp, TimeError> from_seconds(std::int64_t seconds);
  // The system clock's current instant, fraction dropped toward the past.
  [[nodiscard]] static Timestamp now();
  // Reads RFC 3339 text (surrounding white space allowed); text without an offset but with a
  // date and a time is taken as UTC. The fraction is dropped toward the past. Fails with
  // NotRfc3339 for anything else, including instants beyond the range.
  [[nodiscard]] static std::expected<Timestamp, TimeError> parse(std::string_view text);

  [[nodiscard]] constexpr std::int64_t seconds() const { return seconds_; }

  friend constexpr bool operator==(Timestamp, Timestamp) = default;
  friend constexpr std::strong_ordering operator<=>(Timestamp, Timestamp) = default;

 private:
  constexpr explicit Timestamp(std::int64_t seconds) : seconds_(seconds) {}
  std::int64_t seconds_ = 0;
};

class TimestampMs {
 public:
  static constexpr std::int64_t k_min_millis = -377705023201000;
  static constexpr std::int64_t k_max_millis = 253402207200000;  // 9999-12-30T22:00:00.000Z

  constexpr TimestampMs() = default;  // the epoch

  // The count as a TimestampMs; OutOfRange when it lies outside the supported range.
  [[nodiscard]] static std::expected<TimestampMs, TimeError> from_millis(std::int64_t millis);
  // The current time, clamped to the range.
  [[nodiscard]] static TimestampMs now();
  // Reads like Timestamp::parse; the remainder below a millisecond is dropped toward the past and
  // an instant inside the last supported second gives the upper end.
  [[nodiscard]] static std::expected<TimestampMs, TimeError> parse(std::string_view text);

  [[nodiscard]] constexpr std::int64_t millis() const { return millis_; }
  // The same instant in whole seconds, floored; never fails.
  [[nodiscard]] Timestamp to_seconds() const;

  friend constexpr bool operator==(TimestampMs, TimestampMs) = default;
  friend constexpr std::strong_ordering operator<=>(TimestampMs, TimestampMs) = default;

 private:
  constexpr explicit TimestampMs(std::int64_t millis) : millis_(millis) {}
  std::int64_t millis_ = 0;
};

// RFC 3339 text in UTC: 2024-06-01T12:00:00Z and 2024-06-01T12:00:00.250Z. Years before 0 are
// written with a sign and six digits (-009999-01-02T01:59:59Z), which parse reads back.
[[nodiscard]] std::string to_string(Timestamp timestamp);
[[nodiscard]] std::string to_string(TimestampMs timestamp);

// JSON form: a string holding the text form.
void write_json(json::Writer& out, Timestamp timestamp);
void write_json(json::Writer& out, TimestampMs timestamp);
// Reads a JSON string with parse; a text that does not parse fails with InvalidValue and the
// parse message, a value that is no string with InvalidType.
[[nodiscard]] std::expected<Timestamp, json::ParseError> read_timestamp(json::Cursor& in);
[[nodiscard]] std::expected<TimestampMs, json::ParseError> read_timestamp_ms(json::Cursor& in);

}  // namespace nuv_core::state
