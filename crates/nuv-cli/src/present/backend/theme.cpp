/*
 * Turns style expressions such as "bold red" into terminal SGR escape sequences and keeps them by
 * name in a Theme. An expression is split into words, each attribute or colour becomes a number,
 * and the numbers are joined into one sequence. Theme::insert parses a look before storing it, so
 * a theme holds only sequences whose expression parsed. nuv_theme adds the view's span styles to a
 * base theme by the same route and passes on the first failure.
 */
#include <nuv_cli/present/backend/theme.hpp>

#include <nuv_cli/present/view.hpp>

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

namespace nuv_cli::present::backend::rich {

namespace {

constexpr std::array<std::pair<std::string_view, int>, 7> k_attributes = {{
    {"bold", 1},
    {"dim", 2},
    {"italic", 3},
    {"underline", 4},
    {"blink", 5},
    {"reverse", 7},
    {"strike", 9},
}};

// The order matters: a colour's position is added to 30, or to 90 when bright, so "red" at 1 gives
// 31 and "bright_red" gives 91.
constexpr std::array<std::string_view, 8> k_colours = {"black", "red",     "green", "yellow",
                                                       "blue",  "magenta", "cyan",  "white"};

// The colour's SGR code as a foreground colour, or 0 when the word is no colour.
int colour_code(std::string_view word) {
  if (word == "default") return 39;
  const bool bright = word.starts_with("bright_");
  if (bright) word.remove_prefix(7);
  for (std::size_t index = 0; index < k_colours.size(); ++index) {
    if (k_colours[index] == word) return static_cast<int>(index) + (bright ? 90 : 30);
  }
  return 0;
}

// The words are views into `expression`, which must outlive them; repeated, leading and trailing
// spaces give no empty words.
std::vector<std::string_view> words_of(std::string_view expression) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start < expression.size()) {
    const std::size_t space = expression.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? expression.size() : space;
    if (end > start) words.push_back(expression.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

}  // namespace

std::expected<std::string, std::string> parse_style(std::string_view expression) {
  const std::vector<std::string_view> words = words_of(expression);
  if (words.empty()) return std::unexpected(std::string("an empty style expression"));
  // `none` counts only when it stands alone; in "none bold" it is reported as an unknown style
  // word.
  if (words.size() == 1 && words.front() == "none") return std::string();
  std::vector<int> codes;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::string_view word = words[index];
    if (word == "on") {
      if (index + 1 == words.size()) return std::unexpected(std::string("`on` needs a colour after it"));
      // The increment consumes the colour word, so the loop doesn't read it again as a foreground
      // colour.
      const int background = colour_code(words[++index]);
      if (background == 0) return std::unexpected(fmt::format("unknown colour `{}`", words[index]));
      // Each background code lies 10 above its foreground code: 31 becomes 41, 91 becomes 101, and
      // 39 for `default` becomes 49.
      codes.push_back(background + 10);
      continue;
    }
    bool found = false;
    for (const auto& [name, code] : k_attributes) {
      if (name == word) {
        codes.push_back(code);
        found = true;
      }
    }
    if (found) continue;
    const int colour = colour_code(word);
    if (colour == 0) return std::unexpected(fmt::format("unknown style word `{}`", word));
    codes.push_back(colour);
  }
  // Every word has added a code or returned an error, so there is at least one code here; "bold
  // red on blue" gives ESC, then "[1;31;44m".
  std::string escape = "\x1b[";
  for (std::size_t index = 0; index < codes.size(); ++index) {
    if (index > 0) escape.push_back(';');
    escape += std::to_string(codes[index]);
  }
  return escape + "m";
}

Theme Theme::defaults() {
  Theme theme;
  // The renderer's own looks; these words are fixed and always parse.
  (void)theme.insert("table.header", "bold");
  (void)theme.insert("table.border", "dim");
  (void)theme.insert("tree.guide", "dim");
  (void)theme.insert("heading", "bold underline");
  return theme;
}

// A look that doesn't parse leaves the theme unchanged; a name already present gets the new look.
std::expected<void, std::string> Theme::insert(std::string name, std::string_view look) {
  auto escape = parse_style(look);
  if (!escape) return std::unexpected(fmt::format("style `{}`: {}", name, escape.error()));
  escapes_.insert_or_assign(std::move(name), std::move(*escape));
  return {};
}

// The view points into the theme's own string, so it must not outlive the theme or a later insert
// of that name. An unknown name gives an empty view, just as a look of `none` does.
std::string_view Theme::escape(std::string_view name) const {
  const auto found = escapes_.find(name);
  return found == escapes_.end() ? std::string_view() : std::string_view(found->second);
}

std::expected<Theme, std::string> nuv_theme(Theme base) {
  for (view::SpanStyle style : view::k_span_styles) {
    auto inserted = base.insert(std::string(view::theme_name(style)), view::look(style));
    if (!inserted) return std::unexpected(inserted.error());
  }
  return base;
}

}  // namespace nuv_cli::present::backend::rich
