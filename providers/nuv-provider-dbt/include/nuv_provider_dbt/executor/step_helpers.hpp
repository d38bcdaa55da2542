#pragma once
// Selections and mappings the dbt executor applies to the manifest and to a step's run results:
// the tests a step plans, the resource types it asks for, what dbt ran alongside the requested
// nodes, and which relations the relation check and the source probe look at. All pure; each
// works from indexes built once per manifest.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/events/coverage.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>
#include <nuv_provider_dbt/state_export/export.hpp>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nuv_provider_dbt::executor {

using RequestedIds = std::set<std::string, std::less<>>;

// For each step node in order, the ids among its sorted checks that begin with "test."; a test
// of two step nodes appears twice.
[[nodiscard]] std::vector<std::string> planned_test_ids(const std::vector<std::string>& step_ids,
                                                        const fingerprint::CheckIndex& checks);

// The switch names that don't begin with "--no-", in the given order.
[[nodiscard]] std::vector<std::string_view> positive_switches(const std::vector<std::string_view>& switches);

// The first node of each unique id in node order, found in constant time.
class NodeLookup {
 public:
  explicit NodeLookup(const std::vector<artifacts::ManifestNode>& nodes);
  [[nodiscard]] const artifacts::ManifestNode* find(std::string_view unique_id) const;

 private:
  std::unordered_map<std::string_view, const artifacts::ManifestNode*> first_by_id_;
};

// The resource types of the step's nodes found in the manifest, sorted, each once.
[[nodiscard]] std::set<artifacts::ResourceType> requested_resource_types(const std::vector<std::string>& step_ids,
                                                                         const NodeLookup& nodes);

// What dbt ran alongside the requested nodes, in result order: the unrequested tests ("test." or
// "unit_test." ids) that were skipped, passed, or failed (or had an unknown status), and the
// unrequested nodes other than tests and operations that were not skipped.
[[nodiscard]] std::vector<std::string> skipped_test_ids(const std::vector<runs::NodeResult>& results,
                                                        const RequestedIds& requested);
[[nodiscard]] std::vector<std::string> passed_test_ids(const std::vector<runs::NodeResult>& results,
                                                       const RequestedIds& requested);
[[nodiscard]] std::vector<std::string> failed_test_ids(const std::vector<runs::NodeResult>& results,
                                                       const RequestedIds& requested);
[[nodiscard]] std::vector<std::string> built_node_ids(const std::vector<runs::NodeResult>& results,
                                                      const RequestedIds& requested);

// The nodes a run tested and found good: each node `coverage` gives a check whose every check has
// a result in `results` with a success-class status. A node with a check that failed (or has an
// unknown status), was skipped, or has no result (dbt didn't run it: a `dbt run` runs none) isn't
// one, nor is a node no check covers. `coverage` must be read from the manifest of the invocation
// that wrote `results`, or the checks it names aren't the ones that ran.
[[nodiscard]] std::unordered_set<std::string> tested_node_ids(const std::vector<runs::NodeResult>& results,
                                                              const events::Coverage& coverage);

// Models, seeds and snapshots that are not ephemeral (no materialization counts as not).
[[nodiscard]] std::set<std::string_view> checked_relation_ids(const std::vector<artifacts::ManifestNode>& nodes);
// Every source.
[[nodiscard]] std::set<std::string_view> probed_source_ids(const std::vector<artifacts::ManifestNode>& nodes);
// The relation fields of every node that has them; a repeated id keeps its last node.
[[nodiscard]] std::map<std::string, exporting::RelationFields, std::less<>> relation_fields_by_id(
    const std::vector<artifacts::ManifestNode>& nodes);

}  // namespace nuv_provider_dbt::executor
