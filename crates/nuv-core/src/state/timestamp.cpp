// RFC 3339 reading and writing for the two time values. The calendar arithmetic is the
// proleptic Gregorian one of Howard Hinnant's days_from_civil / civil_from_days, which is exact
// for every year of the supported range.

#include <nuv_core/state/timestamp.hpp>

#include <nuv_core/text/white_space.hpp>

#include <fmt/core.h>  // not format.h, whose format_to would be compiled here instead of linked

#include <chrono>
#include <cstddef>
#include <optional>

namespace nuv_core::state {
namespace {

constexpr std::int64_t k_seconds_per_day = 86400;

// The instant a text names: whole seconds plus a non-negative fraction in nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
};

std::int64_t floor_div(std::int64_t number, std::int64_t divisor) {
  std::int64_t quotient = number / divisor;
  if ((number % divisor != 0) && ((number < 0) != (divisor < 0))) --quotient;
  return quotient;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct CivilDate {
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
};

CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned month_index = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const unsigned month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : k_days[month - 1];
}

// A left-to-right reader over the trimmed text; each step fails by returning false.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::optional<char> peek() const { return at_end() ? std::nullopt : std::optional<char>(text_[pos_]); }
  bool take(char wanted) {
    if (peek() != wanted) return false;
    ++pos_;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(std::size_t count, std::int64_t& value) {
    value = 0;
    for (std::size_t index = 0; index < count; ++index) {
      const std::optional<char> next = peek();
      if (!next || *next < '0' || *next > '9') return false;
      value = value * 10 + (*next - '0');
      ++pos_;
    }
    return true;
  }
  // 1 to 9 digits of a fraction, as nanoseconds; fails on none or more than nine.
  bool fraction(std::int64_t& nanos) {
    std::size_t count = 0;
    nanos = 0;
    while (peek() && *peek() >= '0' && *peek() <= '9') {
      if (++count > 9) return false;
      nanos = nanos * 10 + (*peek() - '0');
      ++pos_;
    }
    if (count == 0) return false;
    for (std::size_t index = count; index < 9; ++index) nanos *= 10;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool read_year(Scanner& scan, std::int64_t& year) {
  // Four digits, or the expanded form of a sign and six digits (for years before 0 and after 9999).
  if (scan.peek() == '+' || scan.peek() == '-') {
    const bool negative = scan.take('-');
    if (!negative) scan.take('+');
    if (!scan.digits(6, year)) return false;
    if (negative) {
      if (year == 0) return false;  // "-000000" is not a year
      year = -year;
    }
    return true;
  }
  return scan.digits(4, year);
}

// The date, a separator, the time and an optional offset (absent: UTC). Any text not of this
// shape, or naming no real date and time, gives nullopt.
std::optional<Instant> read_instant(std::string_view text) {
  Scanner scan(text);
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  if (!read_year(scan, year) || !scan.take('-') || !scan.digits(2, month) || !scan.take('-') || !scan.digits(2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)))
    return std::nullopt;
  if (!scan.take('T') && !scan.take('t') && !scan.take(' ')) return std::nullopt;

  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t nanos = 0;
  if (!scan.digits(2, hour) || !scan.take(':') || !scan.digits(2, minute)) return std::nullopt;
  if (scan.take(':')) {
    if (!scan.digits(2, second)) return std::nullopt;
    if ((scan.take('.') || scan.take(',')) && !scan.fraction(nanos)) return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;  // a leap second names the last second of its minute

  std::int64_t offset_seconds = 0;
  if (!scan.take('Z') && !scan.take('z') && !scan.at_end()) {
    const std::optional<char> sign = scan.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    scan.take(*sign);
    std::int64_t offset_hours = 0;
    std::int64_t offset_minutes = 0;
    if (!scan.digits(2, offset_hours) || !scan.take(':') || !scan.digits(2, offset_minutes)) return std::nullopt;
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (*sign == '-' ? -1 : 1);
  }
  if (!scan.at_end()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return Instant{days * k_seconds_per_day + hour * 3600 + minute * 60 + second - offset_seconds, nanos};
}

// The form this program writes, "YYYY-MM-DDTHH:MM:SS.mmmZ", read without the general scanner:
// journals and snapshots hold several times per node. None for any other text, also one of this
// shape that names no real date or time, which the general reader then refuses.
std::optional<Instant> read_written_form(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  // The digits at `at` onwards as a number; any byte that isn't a digit marks the text as not read.
  bool digits_only = true;
  const auto number = [text, &digits_only](std::size_t at, std::size_t count) {
    std::int64_t value = 0;
    for (std::size_t index = at; index < at + count; ++index) {
      const auto digit = static_cast<unsigned char>(text[index] - '0');
      digits_only &= digit <= 9;
      value = value * 10 + digit;
    }
    return value;
  };
  const std::int64_t year = number(0, 4);
  const std::int64_t month = number(5, 2);
  const std::int64_t day = number(8, 2);
  const std::int64_t hour = number(11, 2);
  const std::int64_t minute = number(14, 2);
  const std::int64_t second = number(17, 2);
  const std::int64_t millis = number(20, 3);
  if (!digits_only) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A leap second names the last second of its minute.
  return Instant{days * k_seconds_per_day + hour * 3600 + minute * 60 + (second == 60 ? 59 : second),
                 millis * 1'000'000};
}

// The instant of a text inside the Timestamp range (the upper end's whole second included).
std::expected<Instant, TimeError> read_in_range(std::string_view text) {
  // A text of the written form starts with a digit and ends with its zone: nothing to trim.
  std::optional<Instant> instant = read_written_form(text);
  if (!instant) instant = read_instant(text::trim_white_space(text));
  if (!instant || instant->seconds < Timestamp::k_min_seconds || instant->seconds > Timestamp::k_max_seconds) {
    return std::unexpected(TimeError{TimeErrorKind::NotRfc3339, std::string(text)});
  }
  return *instant;
}

void append_date_time(std::string& out, std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, k_seconds_per_day);
  const std::int64_t second_of_day = seconds - days * k_seconds_per_day;
  const CivilDate date = civil_from_days(days);
  if (date.year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:06}", -date.year);
  } else if (date.year <= 9999) {
    // Written by hand: snapshots hold two times per node, and this runs for every one of them.
    const auto year = static_cast<unsigned>(date.year);
    const char digits[4] = {static_cast<char>('0' + year / 1000), static_cast<char>('0' + year / 100 % 10),
                            static_cast<char>('0' + year / 10 % 10), static_cast<char>('0' + year % 10)};
    out.append(digits, 4);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", date.year);
  }
  const auto two = [&out](char separator, std::int64_t value) {
    const char text[3] = {separator, static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
    out.append(text, 3);
  };
  two('-', date.month);
  two('-', date.day);
  two('T', second_of_day / 3600);
  two(':', second_of_day / 60 % 60);
  two(':', second_of_day % 60);
}

std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low ? low : (value > high ? high : value);
}

std::int64_t now_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename Time>
std::expected<Time, json::ParseError> read_json_time(json::Cursor& in) {
  std::expected<json::Token, json::ParseError> token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != json::Token::String) {
    return std::unexpected(
        in.error_here(json::ErrorKind::InvalidType,
                      fmt::format("invalid type: {}, expected an RFC 3339 timestamp", in.describe_next())));
  }
  std::expected<std::string_view, json::ParseError> text = in.read_string_view();
  if (!text) return std::unexpected(text.error());
  std::expected<Time, TimeError> time = Time::parse(*text);
  if (!time) return std::unexpected(in.error_after(json::ErrorKind::InvalidValue, to_string(time.error())));
  return *time;
}

}  // namespace

std::string to_string(const TimeError& error) {
  switch (error.kind) {
    case TimeErrorKind::NotRfc3339:
      return fmt::format("`{}` is not an RFC 3339 timestamp", error.subject);
    case TimeErrorKind::OutOfRange:
      return fmt::format("{} is outside the supported timestamp range", error.subject);
  }
  return "unknown timestamp error";
}

std::expected<Timestamp, TimeError> Timestamp::from_seconds(std::int64_t seconds) {
  if (seconds < k_min_seconds || seconds > k_max_seconds) {
    return std::unexpected(TimeError{TimeErrorKind::OutOfRange, std::to_string(seconds)});
  }
  return Timestamp(seconds);
}

Timestamp Timestamp::now() {
  return Timestamp(clamp(floor_div(now_nanos(), 1'000'000'000), k_min_seconds, k_max_seconds));
}

std::expected<Timestamp, TimeError> Timestamp::parse(std::string_view text) {
  std::expected<Instant, TimeError> instant = read_in_range(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  return Timestamp(instant->seconds);
}

std::expected<TimestampMs, TimeError> TimestampMs::from_millis(std::int64_t millis) {
  if (millis < k_min_millis || millis > k_max_millis) {
    return std::unexpected(TimeError{TimeErrorKind::OutOfRange, std::to_string(millis)});
  }
  return TimestampMs(millis);
}

TimestampMs TimestampMs::now() {
  return TimestampMs(clamp(floor_div(now_nanos(), 1'000'000), k_min_millis, k_max_millis));
}

std::expected<TimestampMs, TimeError> TimestampMs::parse(std::string_view text) {
  std::expected<Instant, TimeError> instant = read_in_range(text);
  if (!instant) return std::unexpected(std::move(instant.error()));
  const std::int64_t millis = instant->seconds * 1000 + instant->nanos / 1'000'000;
  return TimestampMs(clamp(millis, k_min_millis, k_max_millis));
}

Timestamp TimestampMs::to_seconds() const {
  // Already inside the range for every value this type can hold; the clamp keeps the promise.
  return Timestamp::from_seconds(clamp(floor_div(millis_, 1000), Timestamp::k_min_seconds, Timestamp::k_max_seconds))
      .value_or(Timestamp());
}

std::string to_string(Timestamp timestamp) {
  std::string out;
  out.reserve(20);
  append_date_time(out, timestamp.seconds());
  out.push_back('Z');
  return out;
}

std::string to_string(TimestampMs timestamp) {
  const std::int64_t seconds = floor_div(timestamp.millis(), 1000);
  std::string out;
  out.reserve(24);
  append_date_time(out, seconds);
  fmt::format_to(std::back_inserter(out), ".{:03}Z", timestamp.millis() - seconds * 1000);
  return out;
}

void write_json(json::Writer& out, Timestamp timestamp) {
  out.string(to_string(timestamp));
}
void write_json(json::Writer& out, TimestampMs timestamp) {
  out.string(to_string(timestamp));
}

std::expected<Timestamp, json::ParseError> read_timestamp(json::Cursor& in) {
  return read_json_time<Timestamp>(in);
}
std::expected<TimestampMs, json::ParseError> read_timestamp_ms(json::Cursor& in) {
  return read_json_time<TimestampMs>(in);
}

}  // namespace nuv_core::state
