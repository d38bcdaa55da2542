/*
 * Gives the view's styles and notice levels their names and looks, and turns text from outside
 * into text fit for display. The text functions build on sanitize_into, which replaces control
 * characters but keeps tabs and line breaks; each then decides what becomes of those.
 */
#include <nuv_cli/present/view.hpp>

#include <nuv_cli/present/sanitize.hpp>

namespace nuv_cli::present::view {

std::string_view theme_name(SpanStyle style) {
  switch (style) {
    case SpanStyle::Emphasis:
      return "nuv.emphasis";
    case SpanStyle::Muted:
      return "nuv.muted";
    case SpanStyle::Added:
      return "nuv.added";
    case SpanStyle::Removed:
      return "nuv.removed";
    case SpanStyle::Warning:
      return "nuv.warning";
    case SpanStyle::Error:
      return "nuv.error";
    case SpanStyle::Success:
      return "nuv.success";
    case SpanStyle::Code:
      return "nuv.code";
  }
  return "nuv.emphasis";
}

// These words go through parse_style when nuv_theme inserts them, so a word it doesn't know would
// make the whole theme fail.
std::string_view look(SpanStyle style) {
  switch (style) {
    case SpanStyle::Emphasis:
      return "bold";
    case SpanStyle::Muted:
      return "dim";
    case SpanStyle::Added:
      return "green";
    case SpanStyle::Removed:
      return "red";
    case SpanStyle::Warning:
      return "yellow";
    case SpanStyle::Error:
      return "bold red";
    case SpanStyle::Success:
      return "green";
    case SpanStyle::Code:
      return "cyan";
  }
  return "bold";
}

Span text(std::string content) {
  return Span{std::move(content), std::nullopt};
}
Span styled(std::string content, SpanStyle style) {
  return Span{std::move(content), style};
}

std::string_view notice_name(NoticeLevel level) {
  switch (level) {
    case NoticeLevel::Info:
      return "info";
    case NoticeLevel::Warning:
      return "warning";
    case NoticeLevel::Error:
      return "error";
  }
  return "info";
}

// Each line break becomes one space, with "\r\n" counted as a single break: "a\r\nb" gives "a b",
// while "a\n\nb" gives two spaces. Tabs stay.
std::string one_line(std::string_view text) {
  std::string safe;
  sanitize_into(text, safe);
  if (safe.find_first_of("\r\n") == std::string::npos) return safe;
  std::string line;
  line.reserve(safe.size());
  for (std::size_t index = 0; index < safe.size(); ++index) {
    const char letter = safe[index];
    if (letter == '\r' && index + 1 < safe.size() && safe[index + 1] == '\n') {
      line.push_back(' ');
      ++index;
      continue;
    }
    line.push_back(letter == '\n' || letter == '\r' ? ' ' : letter);
  }
  return line;
}

std::string clean_text(std::string_view text) {
  std::string line = one_line(text);
  for (char& letter : line) {
    if (letter == '\t') letter = ' ';
  }
  return line;
}

// The spans are joined before cleaning, so a "\r\n" or a UTF-8 sequence split between two spans is
// still seen whole.
std::string spans_text(const Spans& spans) {
  std::string joined;
  for (const Span& span : spans) joined += span.text;
  return one_line(joined);
}

// Control sequences are removed before sanitizing, which would otherwise replace only the escape
// byte and leave "[31m" as visible text. An escape byte without "[" after it isn't stripped and
// ends up as the replacement character. Line breaks in the message are kept.
std::string engine_line(std::optional<std::string_view> label, std::string_view message) {
  std::string stripped;
  stripped.reserve(message.size());
  for (std::size_t index = 0; index < message.size(); ++index) {
    if (message[index] == '\x1b' && index + 1 < message.size() && message[index + 1] == '[') {
      // A control sequence runs to the first final byte (U+0040 to U+007E) after the "[".
      std::size_t end = index + 2;
      while (end < message.size() && !(message[end] >= 0x40 && message[end] <= 0x7E)) ++end;
      index = end;  // the loop's ++ steps past the final byte (or past the end when cut off)
      continue;
    }
    stripped.push_back(message[index]);
  }
  std::string line;
  if (label) {
    // The label is only sanitized, not stripped of control sequences; even an empty label is
    // followed by the two spaces.
    sanitize_into(*label, line);
    line += "  ";
  }
  sanitize_into(stripped, line);
  return line;
}

}  // namespace nuv_cli::present::view
