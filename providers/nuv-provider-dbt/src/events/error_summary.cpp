/*
 * Boils the text of a dbt failure down to a summary with a message, a kind and, where found, a
 * line number. Both entry points split the text into nonblank lines. error_summary treats them as
 * one message, while project_failure first searches a whole output for the line where the failure
 * begins and also extracts the node concerned. They share summary_of_lines, which skips "LINE n:"
 * markers, reads the header and decides which line holds the message.
 */
#include <nuv_provider_dbt/events/error_summary.hpp>

#include <nuv_provider_dbt/events/log_helpers.hpp>

#include <nuv_core/failure/code.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

namespace nuv_provider_dbt::events {
namespace {

using Lines = std::span<const std::string_view>;

// The texts dbt prints for its error kinds, in the order they are tried.
constexpr std::array<std::string_view, 6> k_kinds = {"Runtime Error",   "Database Error", "Compilation Error",
                                                     "Dependency Error", "Parsing Error",  "Python Error"};

// Serves twice: as the exact line that marks a Python failure, and as the opening of the message
// built for it.
constexpr std::string_view k_python_failed = "Python model failed:";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits (after one optional "+" when allowed) read as an unsigned 32-bit
// number; none when it is empty, holds anything else or overflows.
std::optional<std::uint32_t> read_u32(std::string_view text, bool plus_allowed) {
  // from_chars accepts no leading "+", so it is removed here: "+7" gives 7, and "++7" fails the
  // digit test.
  if (plus_allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  std::uint32_t number = 0;
  const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The digits are known to be good by now, so what this catches is overflow, as with 4294967296.
  if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// "LINE {digits}:" at the start of the line: the digits, else none.
std::optional<std::string_view> marker_digits(std::string_view line) {
  constexpr std::string_view prefix = "LINE ";
  if (!line.starts_with(prefix)) return std::nullopt;
  std::size_t end = prefix.size();
  while (end < line.size() && is_ascii_digit(line[end])) ++end;
  if (end == prefix.size() || end >= line.size() || line[end] != ':') return std::nullopt;
  return line.substr(prefix.size(), end - prefix.size());
}

bool is_marker(std::string_view line) { return marker_digits(line).has_value(); }

// The number of the first marker that reads as an unsigned 32-bit number.
std::optional<std::uint32_t> marker_line(Lines lines) {
  // A marker whose number doesn't fit 32 bits is passed over and the next one tried, though
  // is_marker still counts it as a marker.
  for (std::string_view line : lines) {
    if (std::optional<std::string_view> digits = marker_digits(line)) {
      if (std::optional<std::uint32_t> number = read_u32(*digits, false)) return number;
    }
  }
  return std::nullopt;
}

// Accepts letters and numbers of any script and "_", so "model" passes and "sql-model" doesn't. An
// empty word is refused.
bool is_type_word(std::string_view word) {
  if (word.empty()) return false;
  for (char32_t c : nuv_core::text::decode_utf8(word)) {
    if (c == U'_') continue;
    const auto point = static_cast<UChar32>(c);
    const std::int8_t category = u_charType(point);
    const bool numeric =
        category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

// The three parts of a header after its kind and " in ": type, name and the parenthesised part.
struct HeaderParts {
  std::string_view type;
  std::string_view name;
  std::string_view part;
};

// Splits at the first two spaces: "model orders (models/my orders.sql)" gives model, orders and
// the rest, which may itself contain spaces. Two spaces in a row make the name empty, which is
// refused.
std::optional<HeaderParts> header_parts(std::string_view rest) {
  const std::size_t first = rest.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = rest.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  HeaderParts parts{rest.substr(0, first), rest.substr(first + 1, second - first - 1), rest.substr(second + 1)};
  if (!is_type_word(parts.type) || parts.name.empty()) return std::nullopt;
  // The length test rules out a part where one character would have to be both brackets, and lets
  // project_failure take off two characters without underflow.
  if (parts.part.size() < 2 || !parts.part.starts_with('(') || !parts.part.ends_with(')')) return std::nullopt;
  return parts;
}

// The kind a line begins with, and the rest after " in " when the rest is a header's.
std::optional<std::pair<std::string_view, HeaderParts>> parse_header(std::string_view line) {
  // "Database Error in model orders (models/orders.sql)" gives the kind "Database Error" and the
  // three parts. No kind is the beginning of another, so once one matches, a rest that doesn't fit
  // ends the search.
  for (std::string_view kind : k_kinds) {
    if (!line.starts_with(kind)) continue;
    std::string_view rest = line.substr(kind.size());
    if (!rest.starts_with(" in ")) return std::nullopt;
    std::optional<HeaderParts> parts = header_parts(rest.substr(4));
    if (!parts) return std::nullopt;
    return std::pair{kind, *parts};
  }
  return std::nullopt;
}

// A Python exception line: a name part of 1 to 64 characters (before the first ":"), an ASCII
// capital first, then letters, digits, "." and "_", naming an error or an exception.
bool is_exception_line(std::string_view line) {
  // Without a colon the whole line is taken as the name, so a bare "KeyError" counts too, while a
  // sentence fails on its spaces.
  const std::string_view name = line.substr(0, line.find(':'));
  if (name.empty() || name.size() > 64 || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '.' || c == '_';
    if (!plain) return false;
  }
  return name.ends_with("Error") || name.ends_with("Exception") || name.find("Error.") != std::string_view::npos;
}

// The line number of a traceback frame in the model: `File "...", line 7, in model`.
std::optional<std::uint32_t> model_frame_line(std::string_view line) {
  if (!line.starts_with("File ") || !line.ends_with(", in model")) return std::nullopt;
  constexpr std::string_view marker = ", line ";
  // Searches from the right, so a file path that contains ", line " itself doesn't mislead it. For
  // the frame above, the text after the marker is "7, in model", cut at the comma to "7".
  const std::size_t at = line.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view number = line.substr(at + marker.size());
  number = number.substr(0, number.find(','));
  return read_u32(number, true);
}

std::optional<ErrorSummary> python_summary(Lines lines, std::string_view kind) {
  std::optional<std::string_view> exception;
  std::optional<std::uint32_t> frame;
  // Goes from the last line to the first and keeps the first hit of each kind, so the last
  // exception and the last frame in the model win. The two are looked for independently and may
  // lie on different lines.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!exception && is_exception_line(*line)) exception = *line;
    if (!frame) frame = model_frame_line(*line);
  }
  // Gives for example "Python model failed: ValueError: bad value", or just the opening when no
  // exception line is found.
  const std::string message =
      exception ? fmt::format("{} {}", k_python_failed, *exception) : std::string(k_python_failed);
  std::optional<ErrorSummary> summary = ErrorSummary::from_message(message);
  if (!summary) return std::nullopt;
  return std::move(*summary).with_kind(kind).with_line(frame);
}

// Picks the message from the first two lines that aren't markers. Without a header the first line
// is the message. With one, the message is the second line, or the kind itself if nothing follows;
// the fixed Python line sends the search to python_summary.
std::optional<ErrorSummary> summary_of_lines(Lines lines) {
  std::size_t first = 0;
  while (first < lines.size() && is_marker(lines[first])) ++first;
  // Also covers empty input, so the accesses to lines[first] below are in range.
  if (first == lines.size()) return std::nullopt;
  std::size_t second = first + 1;
  while (second < lines.size() && is_marker(lines[second])) ++second;

  std::optional<ErrorSummary> summary;
  std::optional<std::string_view> kind = error_header_kind(lines[first]);
  if (!kind) {
    summary = ErrorSummary::from_message(lines[first]);
  } else if (second == lines.size()) {
    summary = ErrorSummary::from_message(*kind);
    if (summary) summary = std::move(*summary).with_kind(*kind);
  } else if (lines[second] == k_python_failed) {
    summary = python_summary(lines, *kind);
  } else {
    summary = ErrorSummary::from_message(lines[second]);
    // If the message line brought a kind of its own, that one stays and the header's becomes the
    // outer kind; otherwise the header's is used.
    if (summary) summary = summary->kind ? std::move(*summary).with_outer_kind(*kind) : std::move(*summary).with_kind(*kind);
  }
  if (!summary) return std::nullopt;
  // A line number already found, such as that of a Python frame, takes precedence over the
  // markers.
  if (!summary->line) summary = std::move(*summary).with_line(marker_line(lines));
  return std::move(*summary).with_details_at(k_details_at);
}

// Finds the name in "depends on a node named 'stg_orders' which was not found". The opening, the
// closing quote and the ending must be on one line and the name must pass is_code; a line that
// fails any of these is passed over and the next one tried.
std::optional<std::string> missing_node(Lines lines) {
  constexpr std::string_view opening = "depends on a node named '";
  for (std::string_view line : lines) {
    const std::size_t at = line.find(opening);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = line.substr(at + opening.size());
    const std::size_t closing = rest.find('\'');
    if (closing == std::string_view::npos) continue;
    const std::string_view name = rest.substr(0, closing);
    if (rest.substr(closing + 1).find("which was not found") == std::string_view::npos) continue;
    if (!nuv_core::failure::is_code(name)) continue;
    return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> error_header_kind(std::string_view line) {
  if (auto header = parse_header(line)) return header->first;
  return std::nullopt;
}

std::optional<ErrorSummary> error_summary(std::string_view message) {
  const std::vector<std::string_view> lines = nonblank_lines(message);
  return summary_of_lines(lines);
}

// Makes two passes: a full header anywhere in the output is preferred, even if a bare kind such as
// "Runtime Error" stands before it. In either pass the first match decides, and if it yields no
// summary the result is none.
std::optional<ProjectFailure> project_failure(std::string_view output) {
  const std::vector<std::string_view> lines = nonblank_lines(output);
  for (std::size_t at = 0; at < lines.size(); ++at) {
    std::optional<std::pair<std::string_view, HeaderParts>> header = parse_header(lines[at]);
    if (!header) continue;
    // Starts at the header, so earlier output can't supply the message, a line number or the
    // missing node.
    const Lines from_header = Lines(lines).subspan(at);
    std::optional<ErrorSummary> summary = summary_of_lines(from_header);
    if (!summary) return std::nullopt;
    const HeaderParts& parts = header->second;
    return ProjectFailure{std::move(*summary), std::string(parts.name), std::string(parts.type),
                          std::string(parts.part.substr(1, parts.part.size() - 2)), missing_node(from_header)};
  }
  for (std::size_t at = 0; at < lines.size(); ++at) {
    // Here the whole line must equal a kind. The next line is then the message, and if there is
    // none the result is none.
    if (std::find(k_kinds.begin(), k_kinds.end(), lines[at]) == k_kinds.end()) continue;
    if (at + 1 == lines.size()) return std::nullopt;
    std::optional<ErrorSummary> summary = ErrorSummary::from_message(lines[at + 1]);
    if (!summary) return std::nullopt;
    ProjectFailure failure;
    failure.summary = std::move(*summary).with_kind(lines[at]).with_details_at(k_details_at);
    // Looks at the message line alone. File, type and name stay empty on this path, as no header
    // supplied them.
    failure.missing_node = missing_node(Lines(lines).subspan(at + 1, 1));
    return failure;
  }
  return std::nullopt;
}

}  // namespace nuv_provider_dbt::events
