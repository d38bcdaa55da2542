#pragma once
// The styled renderer of human mode: the eight theme styles as terminal escapes, headings in bold
// underline, field lists with an aligned label column, tables, trees with guide lines and
// notices, every line wrapped at the console width. It returns the whole drawn text; the
// presentation layer writes it with one call.

#include <nuv_cli/output.hpp>
#include <nuv_cli/present/backend/theme.hpp>
#include <nuv_cli/present/view.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::present::backend::rich {

// The width used when none is given and standard output is not a terminal.
inline constexpr std::size_t k_fallback_width = 100;

class RichRenderer {
 public:
  // Colour `always` forces escapes; `never` turns them off; `auto` turns them off when TERM is dumb
  // and otherwise uses them only when standard output is a terminal and NO_COLOR is unset or empty.
  // Without a width the terminal is measured when drawing.
  RichRenderer(output::ColorChoice color, std::optional<std::uint16_t> width);

  [[nodiscard]] std::string render(const view::ViewNode& node) const;
  [[nodiscard]] bool styles_on() const { return styles_on_; }

 private:
  bool styles_on_;
  std::optional<std::uint16_t> width_;
  Theme theme_;
};

// Display width in terminal cells (wide characters count two, combining marks none).
[[nodiscard]] std::size_t display_width(std::string_view text);

}  // namespace nuv_cli::present::backend::rich
