#include <nuv_state/failure/explain_failure.hpp>

#include "failure/label.hpp"

#include <algorithm>

namespace nuv_state::failure {
namespace {

// The version part of a versioned model's id ("v2" of "model.shop.orders.v2"): a model id of at
// least four parts whose last is "v" and digits. dbt names such a model after the part before.
std::optional<std::string_view> model_version(std::string_view id) {
  if (!id.starts_with("model.") || std::count(id.begin(), id.end(), '.') < 3) return std::nullopt;
  const std::string_view last = id.substr(id.rfind('.') + 1);
  if (last.size() < 2 || last[0] != 'v') return std::nullopt;
  if (!std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return last;
}

}  // namespace

std::string short_name(std::string_view id) {
  const std::size_t last_dot = id.rfind('.');
  if (last_dot == std::string_view::npos) return std::string(id);
  if (model_version(id)) {
    const std::size_t name_dot = id.rfind('.', last_dot - 1);
    return std::string(id.substr(name_dot + 1));
  }
  return std::string(id.substr(last_dot + 1));
}

std::string label_with(const nuv_core::state::PlanEntry* entry, const catalogue::ProjectIndex* index,
                       std::string_view id) {
  if (index != nullptr) {
    auto found = index->nodes.find(id);
    if (found != index->nodes.end() && !found->second.name.empty()) {
      // The index keeps dbt's name, which a versioned model shares with its other versions.
      std::string name = found->second.name;
      if (const std::optional<std::string_view> version = model_version(id)) {
        std::string suffix(".");
        suffix += *version;
        if (!name.ends_with(suffix)) name += suffix;
      }
      return name;
    }
  }
  if (entry != nullptr) return entry->name;
  return short_name(id);
}

std::string node_label(const nuv_core::state::ExecutionPlan* plan, const catalogue::ProjectIndex* index,
                       std::string_view id) {
  const nuv_core::state::PlanEntry* entry = nullptr;
  if (plan != nullptr) {
    auto found = std::find_if(plan->entries.begin(), plan->entries.end(),
                              [&](const nuv_core::state::PlanEntry& candidate) { return candidate.node == id; });
    if (found != plan->entries.end()) entry = &*found;
  }
  return label_with(entry, index, id);
}

std::string_view short_run_id(std::string_view run_id) {
  if (run_id.size() <= 8) return run_id;
  // A continuation byte in the ninth place would cut a character in two.
  if ((static_cast<unsigned char>(run_id[8]) & 0xC0) == 0x80) return run_id;
  return run_id.substr(0, 8);
}

}  // namespace nuv_state::failure
