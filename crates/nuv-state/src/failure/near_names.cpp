/*
 * Ranks candidate names by how few character edits separate them from a name that wasn't found.
 * near_names lower-cases and decodes both sides, then has bounded_distance score each pair with
 * the same limit it filters by, so a result of limit + 1 means only "too far". What passes is
 * sorted and cut to the first few.
 */
#include "failure/near_names.hpp"

#include <nuv_core/text/case.hpp>
#include <nuv_core/text/utf8.hpp>

#include <algorithm>
#include <utility>

namespace nuv_state::failure {
namespace {

constexpr std::size_t k_max_distance = 2;
constexpr std::size_t k_max_names = 3;

}  // namespace

std::size_t bounded_distance(std::u32string_view left, std::u32string_view right, std::size_t limit) {
  const std::size_t apart = left.size() > right.size() ? left.size() - right.size() : right.size() - left.size();
  // The lengths alone give a lower bound, since each surplus character costs an insertion or
  // deletion: with limit 2, lengths 3 and 6 return 3 without a table.
  if (apart > limit) return limit + 1;
  // One row of the edit-distance table at a time; a row whose least value exceeds the limit can
  // only lead to larger ones.
  std::vector<std::size_t> previous(right.size() + 1);
  std::vector<std::size_t> current(right.size() + 1);
  for (std::size_t column = 0; column <= right.size(); ++column) previous[column] = column;
  for (std::size_t row = 1; row <= left.size(); ++row) {
    current[0] = row;
    std::size_t least = current[0];
    for (std::size_t column = 1; column <= right.size(); ++column) {
      const std::size_t substitution = previous[column - 1] + (left[row - 1] == right[column - 1] ? 0 : 1);
      current[column] = std::min({previous[column] + 1, current[column - 1] + 1, substitution});
      least = std::min(least, current[column]);
    }
    if (least > limit) return limit + 1;
    // The finished row becomes previous, which is why the result is read from there after the
    // loop. With an empty left string it is still the first row, giving right.size().
    std::swap(previous, current);
  }
  return std::min(previous[right.size()], limit + 1);
}

std::vector<std::string> near_names(std::string_view missing, std::span<const std::string_view> candidates) {
  const std::u32string wanted = nuv_core::text::decode_utf8(nuv_core::text::lower_case(missing));
  std::vector<std::pair<std::size_t, std::string_view>> near;
  for (std::string_view candidate : candidates) {
    if (candidate == missing) continue;
    const std::u32string lowered = nuv_core::text::decode_utf8(nuv_core::text::lower_case(candidate));
    const std::size_t distance = bounded_distance(wanted, lowered, k_max_distance);
    if (distance <= k_max_distance) near.emplace_back(distance, candidate);
  }
  // Sorting has to come before the cut below, because near is in the caller's order. A repeated
  // candidate takes a slot for each copy.
  std::sort(near.begin(), near.end());
  std::vector<std::string> names;
  for (const auto& [distance, name] : near) {
    if (names.size() == k_max_names) break;
    names.emplace_back(name);
  }
  return names;
}

}  // namespace nuv_state::failure
