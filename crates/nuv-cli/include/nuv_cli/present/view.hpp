#pragma once
// The view tree: what every report's view returns, drawn by the styled renderer in human mode
// and by the plain renderer in plain mode. A view owns all its texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nuv_cli::present::view {

enum class SpanStyle : std::uint8_t { Emphasis, Muted, Added, Removed, Warning, Error, Success, Code };

inline constexpr SpanStyle k_span_styles[] = {SpanStyle::Emphasis, SpanStyle::Muted,   SpanStyle::Added,
                                              SpanStyle::Removed,  SpanStyle::Warning, SpanStyle::Error,
                                              SpanStyle::Success,  SpanStyle::Code};

// The style's name in the theme ("nuv.emphasis", ...) and its look ("bold", "dim", ...).
std::string_view theme_name(SpanStyle style);
std::string_view look(SpanStyle style);

struct Span {
  std::string text;
  std::optional<SpanStyle> style;
};
using Spans = std::vector<Span>;

// A span without a style, and one with.
[[nodiscard]] Span text(std::string content);
[[nodiscard]] Span styled(std::string content, SpanStyle style);

struct TreeItem {
  Spans label;
  std::vector<TreeItem> children;
};

enum class NoticeLevel : std::uint8_t { Info, Warning, Error };
std::string_view notice_name(NoticeLevel level);

struct ViewNode;

struct Heading {
  std::string text;
};
struct Line {
  Spans spans;
};
struct Fields {
  std::vector<std::pair<std::string, Spans>> pairs;  // label, value
};
struct Table {
  std::optional<std::string> title;
  std::vector<std::string> headers;
  std::vector<std::vector<Spans>> rows;  // a row is a list of cells
};
struct Tree {
  TreeItem root;
};
struct Notice {
  NoticeLevel level = NoticeLevel::Info;
  Spans spans;
};
struct Stack {
  std::vector<ViewNode> nodes;
};

struct ViewNode {
  std::variant<Heading, Line, Fields, Table, Tree, Notice, Stack> node;
};

// The one-line form of a text (display-safe, every line break a space) with tabs also spaces.
[[nodiscard]] std::string clean_text(std::string_view text);
// The one-line form alone: tabs survive.
[[nodiscard]] std::string one_line(std::string_view text);
// The spans' texts joined, styles dropped, in one-line form.
[[nodiscard]] std::string spans_text(const Spans& spans);

// One display line of an engine (dbt) message: terminal control sequences removed, the rest made
// display-safe, and the label in front ("{label}  {message}") when there is one.
[[nodiscard]] std::string engine_line(std::optional<std::string_view> label, std::string_view message);

}  // namespace nuv_cli::present::view
