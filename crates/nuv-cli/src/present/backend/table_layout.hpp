#pragma once
// How the columns of a styled table share the width of the terminal. A table whose cells fit is
// drawn at its natural widths; a wider one gives every column what it needs up to a common cap,
// so the widest columns are narrowed first and their cells wrap inside them. Where it can, every
// word of a column stays whole; when the longest words alone are too wide, the longest are cut
// first, again down to a common cap.

#include <cstddef>
#include <span>
#include <vector>

namespace nuv_cli::present::backend::rich {

// What one column's cells ask for, in terminal cells.
struct ColumnNeed {
  std::size_t natural = 0;       // the widest cell (header included) drawn on one line
  std::size_t longest_word = 0;  // the widest run without a space in any of its cells
};

// The width of each column of a table drawn in `width` cells with `gap` cells between columns. No
// column is wider than its natural width, and none but an empty one narrower than one cell; the
// widths and gaps together are no wider than `width` unless even that can't fit (a width below
// one cell per column and the gaps).
[[nodiscard]] std::vector<std::size_t> share_width(std::span<const ColumnNeed> needs, std::size_t width,
                                                   std::size_t gap);

}  // namespace nuv_cli::present::backend::rich
