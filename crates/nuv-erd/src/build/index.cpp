#include "build/steps.hpp"

namespace nuv_erd::build {

Index::Index(std::span<const EntityInput> entities) {
  inputs_.reserve(entities.size());
  for (const EntityInput& input : entities) {
    if (by_id_.try_emplace(input.id, Entry{&input, nullptr}).second) inputs_.push_back(&input);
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
  if (input.columns.empty()) return std::vector<std::string>(columns.begin(), columns.end());
  if (!entry.by_folded_name) {
    entry.by_folded_name = std::make_unique<std::unordered_map<std::string, std::string_view>>();
    entry.by_folded_name->reserve(input.columns.size());
    for (const ColumnInput& column : input.columns) entry.by_folded_name->try_emplace(fold(column.name), column.name);
  }
  std::vector<std::string> resolved;
  resolved.reserve(columns.size());
  for (const std::string& requested : columns) {
    const auto column = entry.by_folded_name->find(fold(requested));
    if (column == entry.by_folded_name->end()) {
      return std::unexpected("`" + input.name + "` has no column `" + requested + "`");
    }
    resolved.emplace_back(column->second);
  }
  return resolved;
}

}  // namespace nuv_erd::build
