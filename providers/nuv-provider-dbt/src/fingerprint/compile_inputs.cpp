#include <nuv_provider_dbt/fingerprint/compile_inputs.hpp>

#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace nuv_provider_dbt::fingerprint {

namespace {

using artifacts::DbtMacro;
using artifacts::Manifest;
using artifacts::ManifestNode;

bool is_ephemeral(const ManifestNode& node) {
  return node.resource_type == artifacts::ResourceType::Model && node.materialized == "ephemeral";
}

// Everything of the node itself that reaches its compiled code, or names what does.
bool same_definition(const ManifestNode& before, const ManifestNode& after) {
  return before.resource_type == after.resource_type && before.language == after.language &&
         before.name == after.name && before.original_file_path == after.original_file_path &&
         before.raw_code == after.raw_code && before.checksum == after.checksum && before.config == after.config &&
         before.materialized == after.materialized && before.database == after.database &&
         before.schema == after.schema && before.alias == after.alias && before.relation_name == after.relation_name &&
         before.version == after.version && before.columns == after.columns &&
         before.column_types == after.column_types && before.constraints == after.constraints &&
         before.test == after.test && before.depends_on_nodes == after.depends_on_nodes &&
         before.depends_on_macros == after.depends_on_macros;
}

std::unordered_map<std::string_view, const ManifestNode*> nodes_by_id(const Manifest& manifest) {
  std::unordered_map<std::string_view, const ManifestNode*> nodes;
  nodes.reserve(manifest.nodes.size());
  for (const ManifestNode& node : manifest.nodes) nodes.emplace(node.unique_id, &node);
  return nodes;
}

// The macros whose SQL or dependencies differ, or that only one manifest has.
std::vector<std::string_view> changed_macros(const Manifest& earlier, const Manifest& later) {
  std::vector<std::string_view> changed;
  for (const auto& [id, macro] : earlier.macros) {
    const DbtMacro* other = later.macros.find(id);
    if (other == nullptr || other->macro_sql != macro.macro_sql ||
        other->depends_on_macros != macro.depends_on_macros) {
      changed.push_back(id);
    }
  }
  for (const auto& [id, macro] : later.macros) {
    if (earlier.macros.find(id) == nullptr) changed.push_back(id);
  }
  return changed;
}

// The changed macros and every macro of either manifest that reaches one through its
// dependencies: a macro that is the same in both depends on the same ids in both, so walking the
// callers in both finds every macro whose closure differs.
std::unordered_set<std::string_view> tainted_macros(const Manifest& earlier, const Manifest& later) {
  std::vector<std::string_view> pending = changed_macros(earlier, later);
  std::unordered_set<std::string_view> tainted(pending.begin(), pending.end());
  if (pending.empty()) return tainted;
  std::unordered_map<std::string_view, std::vector<std::string_view>> callers;
  for (const Manifest* manifest : {&earlier, &later}) {
    for (const auto& [id, macro] : manifest->macros) {
      for (const std::string& callee : macro.depends_on_macros) callers[callee].push_back(id);
    }
  }
  while (!pending.empty()) {
    const std::string_view id = pending.back();
    pending.pop_back();
    const auto found = callers.find(id);
    if (found == callers.end()) continue;
    for (const std::string_view caller : found->second) {
      if (tainted.insert(caller).second) pending.push_back(caller);
    }
  }
  return tainted;
}

}  // namespace

CompilePair::CompilePair(const Manifest& earlier, const Manifest& later, bool settings_unchanged)
    : earlier_(nodes_by_id(earlier)),
      later_(nodes_by_id(later)),
      tainted_macros_(tainted_macros(earlier, later)),
      comparable_(settings_unchanged && earlier.dbt_version == later.dbt_version &&
                  earlier.adapter_type == later.adapter_type) {
  // Materialization and relation-naming macros are named by no node, and are few.
  for (const std::string_view id : tainted_macros_) {
    if (overrides_naming_macro(id, "materialization_")) tainted_implicit_.push_back(id);
  }
}

bool CompilePair::reaches_changed_macro(const ManifestNode& node) const {
  for (const std::string& id : node.depends_on_macros) {
    if (tainted_macros_.contains(id)) return true;
  }
  if (tainted_implicit_.empty()) return false;
  std::optional<std::string> prefix;
  if (node.materialized) prefix = fmt::format("materialization_{}_", *node.materialized);
  for (const std::string_view id : tainted_implicit_) {
    if (overrides_naming_macro(id, prefix)) return true;
  }
  return false;
}

bool CompilePair::same_itself(std::string_view id, std::vector<std::string_view>& inlined) const {
  const auto before = earlier_.find(id);
  const auto after = later_.find(id);
  if (before == earlier_.end() || after == later_.end()) return false;
  if (!same_definition(*before->second, *after->second) || reaches_changed_macro(*after->second)) return false;
  for (const std::string& upstream : after->second->depends_on_nodes) {
    const auto was = earlier_.find(upstream);
    const auto is = later_.find(upstream);
    if (was == earlier_.end() || is == later_.end()) return false;
    const bool ephemeral = is_ephemeral(*is->second);
    if (ephemeral != is_ephemeral(*was->second)) return false;
    if (ephemeral) {
      inlined.push_back(is->first);
    } else if (was->second->resource_type != is->second->resource_type ||
               was->second->relation_name != is->second->relation_name) {
      return false;
    }
  }
  return true;
}

bool same_compile_inputs(const CompilePair& compiles, std::string_view id) {
  if (!compiles.comparable_) return false;
  using Verdict = CompilePair::Verdict;
  // A node waits for the ephemeral models it inlines: each frame walks its list, depth first.
  struct Frame {
    std::string_view id;
    std::vector<std::string_view> inlined;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  auto& verdicts = compiles.verdicts_;
  // The verdict when it is known at once; otherwise the node's frame goes on the stack.
  const auto open = [&](std::string_view at) -> std::optional<bool> {
    const auto node = compiles.later_.find(at);
    if (node == compiles.later_.end()) return false;
    const std::string_view key = node->first;  // outlives the caller's text
    if (const auto known = verdicts.find(key); known != verdicts.end()) {
      // Pending: a cycle among ephemeral models, which dbt refuses; nothing to stand on.
      return known->second == Verdict::Same;
    }
    Frame frame{key, {}, 0};
    if (!compiles.same_itself(key, frame.inlined)) {
      verdicts.emplace(key, Verdict::Differs);
      return false;
    }
    verdicts.emplace(key, Verdict::Pending);
    stack.push_back(std::move(frame));
    return std::nullopt;
  };
  if (const std::optional<bool> known = open(id)) return *known;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.inlined.size()) {
      verdicts[top.id] = Verdict::Same;
      stack.pop_back();
      continue;
    }
    const std::string_view upstream = top.inlined[top.next++];
    if (const std::optional<bool> known = open(upstream); known && !*known) {
      // What inlines a model whose inputs differ differs too, all the way down the stack.
      for (const Frame& waiting : stack) verdicts[waiting.id] = Verdict::Differs;
      stack.clear();
    }
  }
  return verdicts.at(compiles.later_.find(id)->first) == Verdict::Same;
}

}  // namespace nuv_provider_dbt::fingerprint
