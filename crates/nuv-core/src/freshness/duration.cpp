/*
 * Converts between written durations and whole seconds. parse_duration sums a sequence of numbers
 * with optional units, and each way of failing, overflow included, ends in the same DurationError
 * holding the text as given. format_duration goes the other way, and what it writes parses back to
 * the same number.
 */
#include <nuv_core/freshness/duration.hpp>

#include <nuv_core/text/white_space.hpp>

#include <fmt/core.h>  // not format.h, whose format_to would be compiled here instead of linked

#include <array>
#include <cstddef>
#include <utility>

namespace nuv_core::freshness {
namespace {

bool is_ascii_digit(char letter) {
  return letter >= '0' && letter <= '9';
}
bool is_ascii_letter(char letter) {
  return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

void skip_white_space(std::string_view& text) {
  while (const std::size_t length = text::white_space_prefix(text)) text.remove_prefix(length);
}

// The longest run at the front of `text` whose bytes satisfy `accept`, removed from `text`.
template <typename Accept>
std::string_view take_run(std::string_view& text, Accept accept) {
  std::size_t length = 0;
  while (length < text.size() && accept(text[length])) ++length;
  const std::string_view run = text.substr(0, length);
  text.remove_prefix(length);
  return run;
}

// Gives 0 for an empty run, so the caller has to reject that case first.
std::optional<std::uint64_t> read_number(std::string_view digits) {
  std::uint64_t number = 0;
  for (char digit : digits) {
    const auto value = static_cast<std::uint64_t>(digit - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (number > (UINT64_MAX - value) / 10) return std::nullopt;
    number = number * 10 + value;
  }
  return number;
}

// Each round takes digits, then an optional unit word, from the front of the text: "1h 30m" adds
// 3600 and 1800 to give 5400. A sign, a decimal point or a word with no number before it leaves
// the digit run empty and fails the whole text.
std::optional<std::uint64_t> parse_total(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!text.empty()) {
    const std::string_view digits = take_run(text, is_ascii_digit);
    if (digits.empty()) return std::nullopt;
    const std::optional<std::uint64_t> number = read_number(digits);
    if (!number) return std::nullopt;
    skip_white_space(text);
    // A number without a word counts as seconds, so "2h 15" is 7215.
    std::uint64_t unit = 1;
    const std::string_view word = take_run(text, is_ascii_letter);
    if (!word.empty()) {
      const std::optional<std::uint64_t> period = period_seconds(word);
      if (!period) return std::nullopt;
      unit = *period;
      skip_white_space(text);
    }
    // The zero test guards the division; the limit on the product and the one on the sum are both
    // checked before the arithmetic is done.
    if (*number != 0 && unit > UINT64_MAX / *number) return std::nullopt;
    const std::uint64_t part = *number * unit;
    if (part > UINT64_MAX - total) return std::nullopt;
    total += part;
  }
  return total;
}

}  // namespace

std::string to_string(const DurationError& error) {
  return fmt::format("`{}` is not a duration (e.g. 45m, 4h, 1d, 2 hours)", error.text);
}

// Case is folded for ASCII letters only, so "M" means minutes just as "m" does.
std::optional<std::uint64_t> period_seconds(std::string_view word) {
  std::string lower(word);
  for (char& letter : lower) {
    if (letter >= 'A' && letter <= 'Z') letter = static_cast<char>(letter - 'A' + 'a');
  }
  struct Period {
    std::string_view word;
    std::uint64_t seconds;
  };
  static constexpr std::array<Period, 21> k_periods{{
      {"s", 1},      {"sec", 1},       {"secs", 1},       {"second", 1},   {"seconds", 1}, {"m", 60},
      {"min", 60},   {"mins", 60},     {"minute", 60},    {"minutes", 60}, {"h", 3600},    {"hr", 3600},
      {"hrs", 3600}, {"hour", 3600},   {"hours", 3600},   {"d", 86400},    {"day", 86400}, {"days", 86400},
      {"w", 604800}, {"week", 604800}, {"weeks", 604800},
  }};
  for (const Period& period : k_periods) {
    if (period.word == lower) return period.seconds;
  }
  return std::nullopt;
}

std::expected<std::uint64_t, DurationError> parse_duration(std::string_view text) {
  const std::optional<std::uint64_t> total = parse_total(text);
  if (!total) return std::unexpected(DurationError{std::string(text)});
  return *total;
}

std::string format_duration(std::uint64_t seconds) {
  // Zero is smaller than every unit, so the loop would leave the text empty.
  if (seconds == 0) return "0s";
  constexpr std::pair<std::uint64_t, char> k_units[] = {{604800, 'w'}, {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  std::string out;
  // Units must run from largest to smallest, as each takes what the ones before left over: 5400
  // skips weeks and days, gives "1h" with 1800 left, then "30m".
  for (const auto& [unit, letter] : k_units) {
    if (seconds < unit) continue;
    fmt::format_to(std::back_inserter(out), "{}{}", seconds / unit, letter);
    seconds %= unit;
  }
  return out;
}

}  // namespace nuv_core::freshness
