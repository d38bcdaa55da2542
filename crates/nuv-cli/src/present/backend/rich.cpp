/*
 * Draws a view tree as terminal text with colours, aligned columns and wrapped lines.
 * RichRenderer::render walks the tree with a work list and lets a Drawer turn each block into
 * styled lines, with their text sanitized and split at line breaks. Only then are the lines
 * wrapped to the width and written out with or without escapes. Table cells are the exception:
 * they are wrapped inside their columns while the table is laid out. Widths are counted in
 * terminal cells, not bytes, and styles are views into the renderer's theme, which must outlive
 * the drawing.
 */
#include <nuv_cli/present/backend/rich.hpp>

#include <nuv_cli/present/sanitize.hpp>

#include "present/backend/table_layout.hpp"

#include <nuv_core/text/utf8.hpp>

#include <utf8proc.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace nuv_cli::present::backend::rich {

namespace {

using namespace nuv_cli::present::view;

// Clears all attributes at once, so a piece needs no matching end sequence of its own.
constexpr std::string_view k_reset = "\x1b[0m";

// A run of display-safe text in one look; `escape` points into the renderer's theme.
struct Piece {
  std::string text;
  // Empty means unstyled; append_pieces then writes neither an escape nor a reset.
  std::string_view escape;
};
using StyledLine = std::vector<Piece>;

// Expects one valid UTF-8 sequence. A combining mark takes 0 cells and a wide East Asian character
// 2; negative widths are raised to 0 before the cast to an unsigned type.
std::size_t cells_of(std::string_view character) {
  utf8proc_int32_t code_point = 0;
  utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(character.data()),
                   static_cast<utf8proc_ssize_t>(character.size()), &code_point);
  const int cells = utf8proc_charwidth(code_point);
  return cells > 0 ? static_cast<std::size_t>(cells) : 0;
}

// One character of a line being wrapped.
struct Cell {
  std::string_view bytes;  // into the line's pieces
  // Index of the source piece, from which row_pieces gets the escape back after wrapping.
  std::size_t piece = 0;
  std::size_t width = 0;
};

// The cells hold views into the line's text, so the line must stay alive and unchanged while they
// are in use.
std::vector<Cell> cells_of_line(const StyledLine& line) {
  std::vector<Cell> cells;
  for (std::size_t index = 0; index < line.size(); ++index) {
    std::string_view rest = line[index].text;
    while (!rest.empty()) {
      std::size_t length = nuv_core::text::valid_sequence_length(rest);
      if (length == 0) length = 1;  // not reached: the text was made safe
      cells.push_back({rest.substr(0, length), index, cells_of(rest.substr(0, length))});
      rest.remove_prefix(length);
    }
  }
  return cells;
}

// A row of a wrapped line: the cells [begin, end).
struct RowRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The rows of at most `width` cells a line breaks into: at the last space that fits (the space at
// the break is not drawn), or inside a word longer than a row. Every row takes at least one
// character, so a width of 0 or 1 still ends; a line without characters has no row.
std::vector<RowRange> wrap_rows(const std::vector<Cell>& cells, std::size_t width) {
  std::vector<RowRange> rows;
  width = std::max<std::size_t>(width, 1);
  std::size_t begin = 0;
  while (begin < cells.size()) {
    // Takes cells while they fit. For "ab cde" at width 4 this stops before 'd'; the search below
    // steps back to the space at index 2, giving the rows "ab" and "cde".
    std::size_t end = begin;
    std::size_t used = 0;
    while (end < cells.size() && (end == begin || used + cells[end].width <= width)) used += cells[end++].width;
    if (end == cells.size()) {
      rows.push_back({begin, end});
      break;
    }
    // Starts at the first cell that did not fit, so a space right after a full row counts as the
    // break: "abc de" at width 3 gives "abc" and "de". The index is valid because the end of the
    // line was handled above.
    std::size_t space = end;
    while (space > begin && cells[space].bytes != " ") --space;
    // A space at the very start of the row is no break point, as it would give an empty row.
    if (space > begin) {
      rows.push_back({begin, space});
      begin = space + 1;
    } else {
      rows.push_back({begin, end});
      begin = end;
    }
  }
  return rows;
}

// The cells of one row as pieces of text, each run of one look in one piece.
StyledLine row_pieces(const StyledLine& line, const std::vector<Cell>& cells, RowRange row) {
  StyledLine pieces;
  for (std::size_t index = row.begin; index < row.end; ++index) {
    // The first test also guards the look back: the previous cell is read only once this row has a
    // piece, so never from before the row.
    if (pieces.empty() || cells[index].piece != cells[index - 1].piece) {
      pieces.push_back({std::string(), line[cells[index].piece].escape});
    }
    pieces.back().text += cells[index].bytes;
  }
  return pieces;
}

// Appends the pieces as one terminal line, each in its escape.
void append_pieces(const StyledLine& pieces, bool styles_on, std::string& out) {
  for (const Piece& piece : pieces) {
    // With styles off only the escapes vanish; text and line breaks stay the same.
    const std::string_view escape = styles_on ? piece.escape : std::string_view();
    if (!escape.empty()) out += escape;
    out += piece.text;
    if (!escape.empty()) out += k_reset;
  }
  out.push_back('\n');
}

// Writes the line, broken into rows of at most `width` cells.
void append_wrapped(const StyledLine& line, std::size_t width, bool styles_on, std::string& out) {
  const std::vector<Cell> cells = cells_of_line(line);
  // wrap_rows gives no row for an empty line, so its line end is written here; otherwise blank
  // lines between blocks would disappear.
  if (cells.empty()) {
    out.push_back('\n');
    return;
  }
  for (RowRange row : wrap_rows(cells, width)) append_pieces(row_pieces(line, cells, row), styles_on, out);
}

std::size_t line_width(const StyledLine& line) {
  std::size_t width = 0;
  for (const Piece& piece : line) width += display_width(piece.text);
  return width;
}

// Two spaces stand between the columns of a table.
constexpr std::string_view k_column_gap = "  ";

// What a cell asks of its column: its width on one line, and its widest run without a space.
ColumnNeed need_of(const StyledLine& cell) {
  // For "ab cde" natural becomes 6 and longest_word 3; the count restarts at each space.
  ColumnNeed need;
  std::size_t word = 0;
  for (const Cell& character : cells_of_line(cell)) {
    need.natural += character.width;
    word = character.bytes == " " ? 0 : word + character.width;
    need.longest_word = std::max(need.longest_word, word);
  }
  return need;
}

// Collects the drawn blocks in lines, in call order. It keeps a reference to the theme, and its
// pieces keep views into it, so the theme must live until the lines are written.
class Drawer {
 public:
  Drawer(const Theme& theme, std::size_t width) : theme_(theme), width_(width) {}

  // Not yet wrapped to the terminal width, apart from table rows, whose cells were already wrapped
  // to their columns.
  std::vector<StyledLine> lines;

  // Sanitizes the text before it gets an escape, so escape sequences in the content do not mix
  // with those of the theme.
  Piece piece(std::string_view content, std::string_view theme_entry) const {
    return Piece{sanitized(content), theme_.escape(theme_entry)};
  }
  Piece plain(std::string_view content) const { return Piece{sanitized(content), {}}; }

  StyledLine spans(const Spans& list) const {
    StyledLine line;
    for (const Span& span : list) {
      line.push_back(span.style ? piece(span.text, theme_name(*span.style)) : plain(span.text));
    }
    return line;
  }

  // Text with line breaks becomes several terminal lines; each keeps the looks of its pieces.
  void push(StyledLine line) {
    // Holds the pieces of the terminal line being built. Text "a\nb" gives two lines, a trailing
    // break gives an empty last line, and an empty input still gives one line.
    StyledLine current;
    for (Piece& part : line) {
      std::string_view rest = part.text;
      while (true) {
        const std::size_t brk = rest.find_first_of("\r\n");
        if (brk == std::string_view::npos) {
          if (!rest.empty()) current.push_back({std::string(rest), part.escape});
          break;
        }
        if (brk > 0) current.push_back({std::string(rest.substr(0, brk)), part.escape});
        lines.push_back(std::move(current));
        // A moved-from vector has no specified content, so it is cleared before it is filled
        // again.
        current.clear();
        // "\r\n" is one break and is skipped as two bytes; a lone '\r' or '\n' is a break of one
        // byte.
        const bool pair = rest[brk] == '\r' && brk + 1 < rest.size() && rest[brk + 1] == '\n';
        rest.remove_prefix(brk + (pair ? 2 : 1));
      }
    }
    lines.push_back(std::move(current));
  }

  void heading(const Heading& block) { push({piece(block.text, "heading")}); }

  void fields(const Fields& block) {
    std::size_t column = 0;
    // Measures the sanitized label, because that is the text drawn. Labels "id" and "name" give 4
    // + 2 = 6, so "id" is followed by four spaces and "name" by two.
    for (const auto& pair : block.pairs) column = std::max(column, display_width(sanitized(pair.first)));
    column += 2;
    for (const auto& [label, value] : block.pairs) {
      StyledLine line{piece(label, theme_name(SpanStyle::Emphasis))};
      // Cannot go below zero: column is at least two more than the width of any label.
      line.push_back({std::string(column - display_width(line.front().text), ' '), {}});
      for (Piece& part : spans(value)) line.push_back(std::move(part));
      push(std::move(line));
    }
  }

  void table(const Table& block) {
    if (block.title) push({piece(*block.title, theme_name(SpanStyle::Emphasis))});
    // Cells are one line each: line breaks and tabs inside a cell would break the columns.
    std::vector<StyledLine> headers;
    for (const std::string& header : block.headers) headers.push_back({piece(clean_text(header), "table.header")});
    std::vector<std::vector<StyledLine>> rows;
    rows.reserve(block.rows.size());
    for (const auto& row : block.rows) {
      std::vector<StyledLine> cells;
      for (const Spans& cell : row) {
        StyledLine line = spans(cell);
        // Cleaned piece by piece, so each span of the cell keeps its own style.
        for (Piece& part : line) part.text = clean_text(part.text);
        cells.push_back(std::move(line));
      }
      rows.push_back(std::move(cells));
    }
    std::vector<ColumnNeed> needs(headers.size());
    const auto measure = [&needs](const std::vector<StyledLine>& cells) {
      // A row may have more cells than there are headers. Growing here gives each such cell a
      // column, which push_table_row relies on when it indexes widths.
      if (cells.size() > needs.size()) needs.resize(cells.size());
      for (std::size_t column = 0; column < cells.size(); ++column) {
        const ColumnNeed need = need_of(cells[column]);
        needs[column].natural = std::max(needs[column].natural, need.natural);
        needs[column].longest_word = std::max(needs[column].longest_word, need.longest_word);
      }
    };
    measure(headers);
    for (const auto& row : rows) measure(row);
    // All rows must be measured first, since one set of widths serves the header, the rule and
    // every row.
    const std::vector<std::size_t> widths = share_width(needs, width_, k_column_gap.size());
    // A table without headers gets neither a header row nor a rule.
    if (!headers.empty()) {
      push_table_row(headers, widths);
      std::string rule;
      // Follows the column layout: widths 3 and 5 give three dashes, the two-space gap and five
      // dashes.
      for (std::size_t column = 0; column < widths.size(); ++column) {
        if (column > 0) rule += k_column_gap;
        for (std::size_t cell = 0; cell < widths[column]; ++cell) rule += "─";
      }
      push({{rule, theme_.escape("table.border")}});
    }
    for (const auto& row : rows) push_table_row(row, widths);
  }

  void tree(const Tree& block) {
    push(spans(block.root.label));
    // An item waiting to be drawn, with the guide text it inherits from its ancestors and whether
    // it is the last child of its parent.
    struct Pending {
      const TreeItem* item;
      std::string prefix;
      bool last;
    };
    std::vector<Pending> pending;
    const auto push_children = [&](const TreeItem& parent, const std::string& prefix) {
      // Pushed in reverse, so that the first child is on top and is drawn next, together with
      // everything below it, before its siblings.
      for (std::size_t index = parent.children.size(); index-- > 0;)
        pending.push_back({&parent.children[index], prefix, index + 1 == parent.children.size()});
    };
    push_children(block.root, "");
    while (!pending.empty()) {
      // Moved out before the pop, because push_children adds to the same vector and may move its
      // storage.
      Pending next = std::move(pending.back());
      pending.pop_back();
      StyledLine line{{next.prefix + (next.last ? "└── " : "├── "), theme_.escape("tree.guide")}};
      for (Piece& part : spans(next.item->label)) line.push_back(std::move(part));
      push(std::move(line));
      // Both variants are four cells wide, like the connectors, so each level indents by four.
      // Below a last child there is no sibling left to connect to, hence blanks instead of the
      // bar.
      push_children(*next.item, next.prefix + (next.last ? "    " : "│   "));
    }
  }

  void notice(const Notice& block) {
    StyledLine line;
    switch (block.level) {
      case NoticeLevel::Info:
        line.push_back(piece("info:", theme_name(SpanStyle::Muted)));
        break;
      case NoticeLevel::Warning:
        line.push_back(piece("warning:", theme_name(SpanStyle::Warning)));
        break;
      case NoticeLevel::Error:
        line.push_back(piece("error:", theme_name(SpanStyle::Error)));
        break;
    }
    // An unstyled piece of its own, so the label's style does not reach the space or the text.
    line.push_back({" ", {}});
    for (Piece& part : spans(block.spans)) line.push_back(std::move(part));
    push(std::move(line));
  }

 private:
  // One table row as terminal lines: each cell wrapped inside its column, the columns side by
  // side, a line ending after its last cell that holds text.
  void push_table_row(const std::vector<StyledLine>& cells, const std::vector<std::size_t>& widths) {
    std::vector<std::vector<StyledLine>> wrapped(cells.size());
    // Starts at 1, so a row whose cells are all empty still takes a line instead of vanishing.
    std::size_t height = 1;
    for (std::size_t column = 0; column < cells.size(); ++column) {
      const std::vector<Cell> characters = cells_of_line(cells[column]);
      // Wraps each cell by itself; the results are joined line by line below.
      for (RowRange row : wrap_rows(characters, widths[column])) {
        wrapped[column].push_back(row_pieces(cells[column], characters, row));
      }
      height = std::max(height, wrapped[column].size());
    }
    for (std::size_t row = 0; row < height; ++row) {
      std::size_t last = 0;  // one past the last column with text on this line
      for (std::size_t column = 0; column < cells.size(); ++column) {
        if (row < wrapped[column].size()) last = column + 1;
      }
      StyledLine line;
      // Columns before the last one with text are padded even when their own text has run out.
      // With widths 4, 3 and 5 and text only in the third, the line starts with 4 + 2 + 3 + 2 = 11
      // spaces.
      for (std::size_t column = 0; column < last; ++column) {
        if (column > 0) line.push_back({std::string(k_column_gap), {}});
        std::size_t used = 0;
        if (row < wrapped[column].size()) {
          // Measured before the pieces are moved out in the next statement.
          used = line_width(wrapped[column][row]);
          for (Piece& part : wrapped[column][row]) line.push_back(std::move(part));
        }
        // The last column is not padded, which avoids trailing blanks. The comparison also guards
        // the subtraction, as a two-cell character in a one-cell column is wider than its column.
        if (column + 1 < last && used < widths[column]) line.push_back({std::string(widths[column] - used, ' '), {}});
      }
      // Added directly and not through push, since the cells were cleaned to one line each
      // beforehand.
      lines.push_back(std::move(line));
    }
  }

  const Theme& theme_;
  std::size_t width_;
};

// Styles need a capable TERM, no NO_COLOR and a terminal on standard output. A NO_COLOR that is
// set but empty counts as unset.
bool auto_styles() {
  if (output::term_is_dumb()) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::size_t measured_width() {
  winsize size{};
  // The call fails when standard output is not a terminal, and some terminals report 0 columns;
  // both cases use the fallback.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return k_fallback_width;
}

Theme built_in_theme() {
  auto theme = nuv_theme(Theme::defaults());
  // The theme is built into the program, so a failure here is a programming error and not
  // something the user could correct.
  if (!theme) {
    std::fputs("built-in NUV theme styles must parse\n", stderr);
    std::abort();
  }
  return std::move(*theme);
}

}  // namespace

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    const std::size_t length = nuv_core::text::valid_sequence_length(text);
    // An invalid byte counts as one cell and is skipped alone, so the loop always moves forward.
    if (length == 0) {
      width += 1;
      text.remove_prefix(1);
      continue;
    }
    width += cells_of(text.substr(0, length));
    text.remove_prefix(length);
  }
  return width;
}

// Auto is decided once, here, from the environment and standard output; Always and Never skip that
// check. The width, if not given, is measured anew on each render.
RichRenderer::RichRenderer(output::ColorChoice color, std::optional<std::uint16_t> width)
    : width_(width), theme_(built_in_theme()) {
  switch (color) {
    case output::ColorChoice::Always:
      styles_on_ = true;
      break;
    case output::ColorChoice::Never:
      styles_on_ = false;
      break;
    case output::ColorChoice::Auto:
    default:
      styles_on_ = auto_styles();
      break;
  }
}

std::string RichRenderer::render(const ViewNode& root) const {
  // One value serves both the table layout and the wrapping at the end, so a resize in between
  // cannot make them disagree.
  const std::size_t width = width_ ? *width_ : measured_width();
  Drawer drawer(theme_, width);
  std::vector<const ViewNode*> pending{&root};  // nullptr: the empty line between stack blocks
  while (!pending.empty()) {
    const ViewNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr) {
      drawer.lines.emplace_back();
      continue;
    }
    std::visit(
        [&](const auto& block) {
          using Block = std::decay_t<decltype(block)>;
          if constexpr (std::is_same_v<Block, Heading>) {
            drawer.heading(block);
          } else if constexpr (std::is_same_v<Block, Line>) {
            drawer.push(drawer.spans(block.spans));
          } else if constexpr (std::is_same_v<Block, Fields>) {
            drawer.fields(block);
          } else if constexpr (std::is_same_v<Block, Table>) {
            drawer.table(block);
          } else if constexpr (std::is_same_v<Block, Tree>) {
            drawer.tree(block);
          } else if constexpr (std::is_same_v<Block, Notice>) {
            drawer.notice(block);
          } else if constexpr (std::is_same_v<Block, Stack>) {
            // Pushed from last to first, as the list is taken from its end. Blocks a, b, c come
            // off as a, empty line, b, empty line, c, with no empty line before the first or after
            // the last.
            for (std::size_t index = block.nodes.size(); index-- > 0;) {
              pending.push_back(&block.nodes[index]);
              if (index > 0) pending.push_back(nullptr);
            }
          }
        },
        node->node);
  }
  std::string out;
  // The escapes are added only now, after wrapping, so they do not count towards the width and
  // each row opens and closes its own.
  for (const StyledLine& line : drawer.lines) append_wrapped(line, width, styles_on_, out);
  return out;
}

}  // namespace nuv_cli::present::backend::rich
