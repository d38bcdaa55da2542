#pragma once
// The ordered text-keyed map of the dbt provider: entries in ascending byte order of their keys,
// each key once. It is built in one step from pairs in input order, where the last pair of a
// repeated key wins; one sort of positions and one move of each entry, so building a map of
// tens of thousands of nodes costs no more than the sort.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuv_provider_dbt {

// Orders items by their key (ascending bytes) and keeps, of items with equal keys, the last one
// in input order. `items` is a vector or a deque; each kept item is moved once.
template <class Items, class KeyOf>
[[nodiscard]] std::vector<typename Items::value_type> sorted_last_wins(Items&& items, KeyOf key_of) {
  using T = typename Items::value_type;
  const bool strictly_ascending =
      std::adjacent_find(items.begin(), items.end(), [&](const T& left, const T& right) {
        return !(std::string_view(key_of(left)) < std::string_view(key_of(right)));
      }) == items.end();
  if constexpr (std::is_same_v<Items, std::vector<T>>) {
    if (strictly_ascending) return std::move(items);
  }
  std::vector<T> sorted;
  sorted.reserve(items.size());
  if (strictly_ascending) {
    for (T& item : items) sorted.push_back(std::move(item));
    items.clear();
    return sorted;
  }
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) order[position] = static_cast<std::uint32_t>(position);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t left, std::uint32_t right) {
    return std::string_view(key_of(items[left])) < std::string_view(key_of(items[right]));
  });
  for (std::size_t at = 0; at < order.size(); ++at) {
    // Equal keys sit together in input order: keep the last of each run.
    if (at + 1 < order.size() && std::string_view(key_of(items[order[at]])) == std::string_view(key_of(items[order[at + 1]]))) {
      continue;
    }
    sorted.push_back(std::move(items[order[at]]));
  }
  items.clear();
  return sorted;
}

template <class T>
struct SortedMap {
  using Entry = std::pair<std::string, T>;
  std::vector<Entry> entries;  // ascending byte order of `first`, no key twice

  [[nodiscard]] std::size_t size() const { return entries.size(); }
  [[nodiscard]] bool empty() const { return entries.empty(); }
  [[nodiscard]] auto begin() const { return entries.begin(); }
  [[nodiscard]] auto end() const { return entries.end(); }
  [[nodiscard]] auto begin() { return entries.begin(); }
  [[nodiscard]] auto end() { return entries.end(); }

  // The value under `key`, or nullptr.
  [[nodiscard]] const T* find(std::string_view key) const {
    auto found = std::lower_bound(entries.begin(), entries.end(), key,
                                  [](const Entry& entry, std::string_view wanted) { return entry.first < wanted; });
    if (found == entries.end() || found->first != key) return nullptr;
    return &found->second;
  }

  // Orders pairs given in input order; for a repeated key the last pair wins.
  template <class Pairs = std::vector<Entry>>
  [[nodiscard]] static SortedMap from_pairs(Pairs&& pairs) {
    SortedMap map;
    map.entries = sorted_last_wins(std::move(pairs), [](const Entry& entry) -> const std::string& { return entry.first; });
    return map;
  }

  friend bool operator==(const SortedMap&, const SortedMap&) = default;
};

}  // namespace nuv_provider_dbt
