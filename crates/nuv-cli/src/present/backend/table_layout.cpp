#include "present/backend/table_layout.hpp"

#include <algorithm>
#include <numeric>

namespace nuv_cli::present::backend::rich {

namespace {

std::size_t total(std::span<const std::size_t> widths) {
  return std::accumulate(widths.begin(), widths.end(), std::size_t{0});
}

// The widths `at` gives for the greatest cap at which they still fit in `room`, then what is
// left (less than one cell per column the cap holds back) to those columns from the left. `at`
// maps a cap to widths that grow with it; `wants` is what each column would take without a cap.
template <typename WidthsAt>
std::vector<std::size_t> greatest_fitting(WidthsAt at, std::span<const std::size_t> wants, std::size_t room) {
  std::size_t low = 0;
  std::size_t high = wants.empty() ? 0 : *std::max_element(wants.begin(), wants.end());
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (total(at(middle)) <= room) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::vector<std::size_t> widths = at(low);
  std::size_t spare = room - std::min(room, total(widths));
  for (std::size_t column = 0; column < widths.size() && spare > 0; ++column) {
    if (widths[column] == low && wants[column] > low) {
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

  if (total(floors) <= room) {
    // Every word stays whole: the columns wider than a common cap come down to it.
    return greatest_fitting(
        [&](std::size_t cap) {
          std::vector<std::size_t> widths(needs.size());
          for (std::size_t column = 0; column < needs.size(); ++column) {
            widths[column] = std::max(floors[column], std::min(natural[column], cap));
          }
          return widths;
        },
        natural, room);
  }
  // The longest words are cut first, down to a common cap; a column is never narrower than one
  // cell, so a width below a cell per column leaves the table too wide.
  std::vector<std::size_t> least(needs.size());
  for (std::size_t column = 0; column < needs.size(); ++column) least[column] = std::min<std::size_t>(1, natural[column]);
  if (total(least) >= room) return least;
  return greatest_fitting(
      [&](std::size_t cap) {
        std::vector<std::size_t> widths(needs.size());
        for (std::size_t column = 0; column < needs.size(); ++column) {
          widths[column] = std::max(least[column], std::min(floors[column], cap));
        }
        return widths;
      },
      floors, room);
}

}  // namespace nuv_cli::present::backend::rich
