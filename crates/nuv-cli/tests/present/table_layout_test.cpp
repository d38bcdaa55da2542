#include "present/backend/table_layout.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

namespace {

using nuv_cli::present::backend::rich::ColumnNeed;
using nuv_cli::present::backend::rich::share_width;

struct ShareCase {
  std::string_view name;
  std::vector<ColumnNeed> needs;
  std::size_t width;
  std::vector<std::size_t> want;
};

// Gaps of two cells throughout, as the renderer draws them.
const ShareCase k_share_cases[] = {
    {"no column", {}, 80, {}},
    {"fits: natural widths", {{10, 4}, {6, 6}, {30, 8}}, 80, {10, 6, 30}},
    {"fits exactly", {{10, 4}, {6, 6}, {60, 8}}, 80, {10, 6, 60}},
    // 76 cells of room: the two wide columns come down to a common cap, the narrow one keeps 6.
    {"the widest columns share what is left", {{40, 12}, {6, 6}, {90, 10}}, 80, {35, 6, 35}},
    {"a column narrower than the cap keeps its width", {{20, 12}, {6, 6}, {90, 10}}, 80, {20, 6, 50}},
    // 75 cells of room: a cell more than the even share goes to the leftmost capped column.
    {"the odd cell goes to the left", {{40, 12}, {6, 6}, {90, 10}}, 79, {35, 6, 34}},
    // The first column's 30-cell word is its floor: the third shrinks below it instead.
    {"a long word stays whole", {{30, 30}, {6, 6}, {90, 10}}, 60, {30, 6, 20}},
    // The words alone need 30 + 6 + 28 cells, more than 56: every column is capped, words cut.
    {"words too long for the room are cut", {{30, 30}, {6, 6}, {90, 28}}, 60, {25, 6, 25}},
    // 34 cells of room for words of 8, 36, 9 and 9: the short ones stay whole, the 36 is cut.
    {"the longest words are cut first", {{8, 8}, {36, 36}, {9, 9}, {43, 9}}, 40, {8, 9, 9, 8}},
    {"a width below a cell per column", {{30, 30}, {6, 6}, {90, 28}}, 4, {1, 1, 1}},
    {"width zero", {{5, 5}, {5, 5}}, 0, {1, 1}},
    {"an empty column stays empty", {{0, 0}, {50, 10}, {50, 10}}, 60, {0, 28, 28}},
};

TEST(TableLayout, ColumnsShareTheWidth) {
  for (const ShareCase& c : k_share_cases) {
    SCOPED_TRACE(std::string(c.name));
    const std::vector<std::size_t> widths = share_width(c.needs, c.width, 2);
    EXPECT_EQ(widths, c.want);
    for (std::size_t column = 0; column < widths.size(); ++column) EXPECT_LE(widths[column], c.needs[column].natural);
    const std::size_t drawn =
        std::accumulate(widths.begin(), widths.end(), std::size_t{0}) + (widths.empty() ? 0 : 2 * (widths.size() - 1));
    if (c.width >= 3 * c.needs.size()) {
      EXPECT_LE(drawn, c.width);
    }
  }
}

}  // namespace
