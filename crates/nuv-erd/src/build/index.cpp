/*
 * Turns the column names used by facts into the spelling of the entity itself. The constructor
 * records the inputs by id; a lookup then finds the entity and matches its columns, by scanning at
 * first and through a map built on demand later. The counter and the map change inside a const
 * method, so concurrent calls on one index need outside locking.
 */
#include "build/steps.hpp"

namespace nuv_erd::build {

Index::Index(std::span<const EntityInput> entities) {
  inputs_.reserve(entities.size());
  for (const EntityInput& input : entities) {
    // A repeated id inserts nothing and stays out of `inputs_` too, so both containers describe
    // the same inputs.
    if (by_id_.try_emplace(input.id, Entry{&input, 0, nullptr}).second) inputs_.push_back(&input);
  }
}

const EntityInput* Index::find(std::string_view id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second.input;
}

std::expected<std::vector<std::string>, std::string> Index::resolve(std::string_view entity,
                                                                    std::span<const std::string> columns) const {
  const auto found = by_id_.find(entity);
  if (found == by_id_.end()) return std::unexpected("no entity `" + std::string(entity) + "`");
  const Entry& entry = found->second;
  const EntityInput& input = *entry.input;
  // Without known columns there is nothing to match against, so the names pass unchecked.
  if (input.columns.empty()) return std::vector<std::string>(columns.begin(), columns.end());
  constexpr std::size_t k_scanned_lookups = 8;
  std::vector<std::string> resolved;
  resolved.reserve(columns.size());
  for (const std::string& requested : columns) {
    const std::string_view* found = nullptr;
    std::string_view scanned;
    // Counts requested columns, not calls: the first eight are scanned, the ninth builds the map.
    if (entry.by_folded_name == nullptr && ++entry.lookups <= k_scanned_lookups) {
      for (const ColumnInput& column : input.columns) {
        if (equal_folded(column.name, requested)) {
          scanned = column.name;
          found = &scanned;
          break;
        }
      }
    } else {
      if (entry.by_folded_name == nullptr) {
        entry.by_folded_name = std::make_unique<std::unordered_map<std::string, std::string_view>>();
        entry.by_folded_name->reserve(input.columns.size());
        // Keeps the first of two names that differ only in case, as the scan does: with `ID`
        // before `id`, both routes give `ID`.
        for (const ColumnInput& column : input.columns) entry.by_folded_name->try_emplace(fold(column.name), column.name);
      }
      const auto column = entry.by_folded_name->find(fold(requested));
      if (column != entry.by_folded_name->end()) found = &column->second;
    }
    if (found == nullptr) return std::unexpected("`" + input.name + "` has no column `" + requested + "`");
    resolved.emplace_back(*found);
  }
  return resolved;
}

}  // namespace nuv_erd::build
