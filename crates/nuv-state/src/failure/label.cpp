#include <nuv_state/failure/explain_failure.hpp>

#include "failure/label.hpp"

#include <algorithm>

namespace nuv_state::failure {
namespace {

// Where a model id's name starts: after "model." and its package.
std::size_t model_name_start(std::string_view id) {
  if (!id.starts_with("model.")) return std::string_view::npos;
  const std::size_t package_dot = id.find('.', 6);
  return package_dot == std::string_view::npos ? package_dot : package_dot + 1;
}

// The version part of a versioned model's id ("v2" of "model.shop.orders.v2", "v2.1" of
// "model.bakery.sales_summary.v2.1"): everything after the name of a model id of at least four
// parts, when it is "v" and digits, dots between them. A model's name holds no dot, so dbt names
// such a model after the part before.
std::optional<std::string_view> model_version(std::string_view id) {
  const std::size_t name_start = model_name_start(id);
  if (name_start == std::string_view::npos) return std::nullopt;
  const std::size_t name_dot = id.find('.', name_start);
  if (name_dot == std::string_view::npos) return std::nullopt;
  const std::string_view version = id.substr(name_dot + 1);
  if (version.size() < 2 || version[0] != 'v' || version.back() == '.') return std::nullopt;
  char before = 'v';
  for (const char c : version.substr(1)) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && (c != '.' || before == '.' || before == 'v')) return std::nullopt;
    before = c;
  }
  return version;
}

}  // namespace

std::string short_name(std::string_view id) {
  const std::size_t last_dot = id.rfind('.');
  if (last_dot == std::string_view::npos) return std::string(id);
  // dbt's unique id of a model, seed or snapshot is its type, its package and its name (with the
  // version of a versioned model), and a name may hold dots: all of it after the package is the
  // name the plan shows (orders.v2, daily.totals).
  const std::size_t type_dot = id.find('.');
  const std::string_view type = id.substr(0, type_dot);
  const std::size_t package_dot = id.find('.', type_dot + 1);
  if (package_dot != std::string_view::npos && (type == "model" || type == "seed" || type == "snapshot")) {
    return std::string(id.substr(package_dot + 1));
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
