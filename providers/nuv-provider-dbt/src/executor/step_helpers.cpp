/*
 * Sorts manifest nodes and run results into the id lists that the rest of a step works with. What
 * a result is gets read from the prefix of its id, and how it ended from its status class. The
 * functions keep no state between calls and change none of their inputs. Several return views or
 * pointers into the vectors they were given, so those vectors must outlive the answers.
 */
#include <nuv_provider_dbt/executor/step_helpers.hpp>

namespace nuv_provider_dbt::executor {
namespace {

using artifacts::ResourceType;
using runs::StatusClass;

// The dot belongs to the prefix and keeps the two kinds apart: "unit_test.x" doesn't start with
// "test.".
bool is_test_id(std::string_view id) { return id.starts_with("test.") || id.starts_with("unit_test."); }
bool is_operation_id(std::string_view id) { return id.starts_with("operation."); }

// A result whose id was requested is left out before `keep` is asked. The ids stay in the order of
// the results, and repeated ones are kept.
template <class Keep>
std::vector<std::string> unrequested(const std::vector<runs::NodeResult>& results, const RequestedIds& requested, Keep keep) {
  std::vector<std::string> ids;
  for (const runs::NodeResult& result : results) {
    if (!requested.contains(result.unique_id) && keep(result)) ids.push_back(result.unique_id);
  }
  return ids;
}

}  // namespace

// Unit tests are among the checks but fail the "test." prefix, so they are left out. A check that
// covers two of the ids appears twice; a caller that needs each once has to remove the duplicates.
std::vector<std::string> planned_test_ids(const std::vector<std::string>& step_ids, const fingerprint::CheckIndex& checks) {
  std::vector<std::string> ids;
  for (const std::string& node_id : step_ids) {
    for (std::string_view check : fingerprint::checks_of(checks, node_id)) {
      if (check.starts_with("test.")) ids.emplace_back(check);
    }
  }
  return ids;
}

// {"--quiet", "--no-quiet"} gives {"--quiet"}. The views still point at the caller's text.
std::vector<std::string_view> positive_switches(const std::vector<std::string_view>& switches) {
  std::vector<std::string_view> positive;
  for (std::string_view name : switches) {
    if (!name.starts_with("--no-")) positive.push_back(name);
  }
  return positive;
}

// Stores pointers to the elements, so the vector must neither go away nor be resized while the
// lookup is in use.
NodeLookup::NodeLookup(const std::vector<artifacts::ManifestNode>& nodes) {
  first_by_id_.reserve(nodes.size());
  for (const artifacts::ManifestNode& node : nodes) first_by_id_.emplace(node.unique_id, &node);  // keeps the first
}

const artifacts::ManifestNode* NodeLookup::find(std::string_view unique_id) const {
  auto found = first_by_id_.find(unique_id);
  return found == first_by_id_.end() ? nullptr : found->second;
}

// Ids that aren't in the manifest are skipped without an error, so the set can be empty even when
// ids were given.
std::set<ResourceType> requested_resource_types(const std::vector<std::string>& step_ids, const NodeLookup& nodes) {
  std::set<ResourceType> types;
  for (const std::string& id : step_ids) {
    if (const artifacts::ManifestNode* node = nodes.find(id)) types.insert(node->resource_type);
  }
  return types;
}

std::vector<std::string> skipped_test_ids(const std::vector<runs::NodeResult>& results, const RequestedIds& requested) {
  return unrequested(results, requested, [](const runs::NodeResult& result) {
    return is_test_id(result.unique_id) && result.status_class == StatusClass::Skipped;
  });
}

std::vector<std::string> passed_test_ids(const std::vector<runs::NodeResult>& results, const RequestedIds& requested) {
  return unrequested(results, requested, [](const runs::NodeResult& result) {
    return is_test_id(result.unique_id) && result.status_class == StatusClass::Success;
  });
}

// A test without a status class counts as failed, so a status that couldn't be classed is never
// overlooked.
std::vector<std::string> failed_test_ids(const std::vector<runs::NodeResult>& results, const RequestedIds& requested) {
  return unrequested(results, requested, [](const runs::NodeResult& result) {
    return is_test_id(result.unique_id) && (!result.status_class || result.status_class == StatusClass::Failed);
  });
}

// "Built" means not skipped: a node that failed, or one without a status class, is listed too.
// Tests and operations aren't nodes that get built, so both are left out.
std::vector<std::string> built_node_ids(const std::vector<runs::NodeResult>& results, const RequestedIds& requested) {
  return unrequested(results, requested, [](const runs::NodeResult& result) {
    return !is_test_id(result.unique_id) && !is_operation_id(result.unique_id) &&
           result.status_class != StatusClass::Skipped;
  });
}

// A node is returned only if at least one check covers it and every check that covers it passed. A
// check without a result counts as not passed: with t1 passed and t2 missing, a node covered by
// both is left out.
std::unordered_set<std::string> tested_node_ids(const std::vector<runs::NodeResult>& results,
                                                const events::Coverage& coverage) {
  std::unordered_map<std::string_view, bool> passed;  // check id: passed, the last of its results
  passed.reserve(results.size());
  for (const runs::NodeResult& result : results) {
    // The keys are views into `results`. When a check has several results, the last one replaces
    // the others.
    if (is_test_id(result.unique_id)) passed.insert_or_assign(result.unique_id, result.status_class == StatusClass::Success);
  }
  std::unordered_set<std::string> good;
  std::unordered_set<std::string_view> bad;
  for (const auto& [check, nodes] : coverage) {
    const auto found = passed.find(check);
    const bool ok = found != passed.end() && found->second;
    for (const std::string& node : nodes) {
      if (!ok) {
        bad.insert(node);
      } else {
        good.insert(node);
      }
    }
  }
  // Removing the bad nodes after the loop makes the order of the checks irrelevant; otherwise a
  // pass seen after a failure would bring the node back.
  for (std::string_view node : bad) good.erase(std::string(node));
  return good;
}

std::set<std::string_view> checked_relation_ids(const std::vector<artifacts::ManifestNode>& nodes) {
  std::set<std::string_view> ids;
  for (const artifacts::ManifestNode& node : nodes) {
    const bool builds = node.resource_type == ResourceType::Model || node.resource_type == ResourceType::Seed ||
                        node.resource_type == ResourceType::Snapshot;
    // dbt creates no relation for an ephemeral model, so there is nothing to check. A node without
    // a materialization differs from "ephemeral" and is kept.
    if (builds && node.materialized != std::optional<std::string>("ephemeral")) ids.insert(node.unique_id);
  }
  return ids;
}

// The ids are views into `nodes`, as in the function above.
std::set<std::string_view> probed_source_ids(const std::vector<artifacts::ManifestNode>& nodes) {
  std::set<std::string_view> ids;
  for (const artifacts::ManifestNode& node : nodes) {
    if (node.resource_type == ResourceType::Source) ids.insert(node.unique_id);
  }
  return ids;
}

// Nodes that yield no relation fields are left out. With a repeated id the last node wins, whereas
// `NodeLookup` keeps the first. The keys are copies, so the map doesn't depend on `nodes`.
std::map<std::string, exporting::RelationFields, std::less<>> relation_fields_by_id(
    const std::vector<artifacts::ManifestNode>& nodes) {
  std::map<std::string, exporting::RelationFields, std::less<>> fields;
  for (const artifacts::ManifestNode& node : nodes) {
    if (std::optional<exporting::RelationFields> relation = exporting::RelationFields::of(node)) {
      fields.insert_or_assign(node.unique_id, std::move(*relation));
    }
  }
  return fields;
}

}  // namespace nuv_provider_dbt::executor
