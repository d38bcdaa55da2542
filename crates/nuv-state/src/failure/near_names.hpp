#pragma once
// Names close to a name the engine couldn't find: the guesses behind "did you mean" suggestions.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_state::failure {

// Up to three candidates within an edit distance of 2 of the missing name, nearest first and at
// equal distance in byte order. Distances count characters (Unicode scalar values) after the full
// Unicode lower-case mapping of both names; only a candidate equal to the missing name, byte for
// byte, is passed over, so a name differing only in case is the nearest of all.
[[nodiscard]] std::vector<std::string> near_names(std::string_view missing, std::span<const std::string_view> candidates);

// The Levenshtein distance of two code-point strings, or `limit + 1` once it is known to exceed
// the limit.
[[nodiscard]] std::size_t bounded_distance(std::u32string_view left, std::u32string_view right, std::size_t limit);

}  // namespace nuv_state::failure
