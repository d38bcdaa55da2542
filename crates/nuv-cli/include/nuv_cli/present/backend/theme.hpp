#pragma once
// Named styles of the styled renderer. A look is a style expression of words: attributes (bold,
// dim, italic, underline, blink, reverse, strike), a colour (black, red, green, yellow, blue,
// magenta, cyan, white, their bright_ forms, or default) and "on" followed by a background
// colour, such as "bold red" or "white on blue". "none" is the plain look.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace nuv_cli::present::backend::rich {

// The terminal escape that switches a look on ("\x1b[1;31m"), empty for the plain look; fails
// with a message naming the first word it does not know.
[[nodiscard]] std::expected<std::string, std::string> parse_style(std::string_view expression);

class Theme {
 public:
  // The renderer's default entries (table header, tree guides, ...) or none.
  [[nodiscard]] static Theme defaults();
  [[nodiscard]] static Theme empty() { return Theme{}; }

  // Parses the look and stores it under the name, replacing an entry of the same name.
  [[nodiscard]] std::expected<void, std::string> insert(std::string name, std::string_view look);
  // The escape stored under the name; empty when there is none.
  [[nodiscard]] std::string_view escape(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return escapes_.find(name) != escapes_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> escapes_;
};

// The default theme with the eight nuv.* styles added; the fixed looks always parse.
[[nodiscard]] std::expected<Theme, std::string> nuv_theme(Theme base);

}  // namespace nuv_cli::present::backend::rich
