#include "present/backend/table_layout.hpp"

#include <algorithm>
#include <numeric>

namespace nuv_cli::present::backend::rich {

namespace {

std::size_t total(std::span<const std::size_t> widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

// Each column at `cap`, within its own least and most width.
std::vector<std::size_t> capped(std::span<const std::size_t> least, std::span<const std::size_t> most,
                                std::size_t cap) {
  std::vector<std::size_t> widths(most.size());
  for (std::size_t column = 0; column < most.size(); ++column) {
    widths[column] = std::max(least[column], std::min(most[column], cap));
  }
  return widths;
}

// The columns `capped` at the greatest cap at which they still fit in `room`, then what is left
// (less than one cell per column the cap holds back) to those columns from the left.
std::vector<std::size_t> greatest_fitting(std::span<const std::size_t> least, std::span<const std::size_t> most,
                                          std::size_t room) {
  std::size_t low = 0;
  std::size_t high = most.empty() ? 0 : *std::max_element(most.begin(), most.end());
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (total(capped(least, most, middle)) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::vector<std::size_t> widths = capped(least, most, low);
  std::size_t spare = room - std::min(room, total(widths));
  for (std::size_t column = 0; column < widths.size() && spare > 0; ++column) {
    if (widths[column] == low && most[column] > low) {
      ++widths[column];
      --spare;
    }
  }
  return widths;
}

}  // namespace

std::vector<std::size_t> share_width(std::span<const ColumnNeed> needs, std::size_t width, std::size_t gap) {
  std::vector<std::size_t> natural(needs.size());
  std::vector<std::size_t> floors(needs.size());  // each column's longest word, kept whole
  for (std::size_t column = 0; column < needs.size(); ++column) {
    natural[column] = needs[column].natural;
    floors[column] = std::min(std::max<std::size_t>(needs[column].longest_word, 1), natural[column]);
  }
  const std::size_t gaps = needs.empty() ? 0 : gap * (needs.size() - 1);
  const std::size_t room = width > gaps ? width - gaps : 0;
  if (total(natural) <= room) return natural;

  // Every word stays whole where it can: the columns wider than a common cap come down to it.
  if (total(floors) <= room) return greatest_fitting(floors, natural, room);
  // Else the longest words are cut first, down to a common cap; a column is never narrower than
  // one cell, so a width below a cell per column leaves the table too wide.
  std::vector<std::size_t> least(needs.size());
  for (std::size_t column = 0; column < needs.size(); ++column) {
    least[column] = std::min<std::size_t>(1, natural[column]);
  }
  if (total(least) >= room) return least;
  return greatest_fitting(least, floors, room);
}

}  // namespace nuv_cli::present::backend::rich
