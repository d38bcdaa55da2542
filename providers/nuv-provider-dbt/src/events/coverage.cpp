/*
 * Maps the ids of tests and unit tests to the nodes they depend on, which the bridge reads as
 * covered; for a repeated id the later entry wins.
 */
#include <nuv_provider_dbt/events/coverage.hpp>

namespace nuv_provider_dbt::events {

Coverage coverage(const artifacts::Manifest& manifest) {
  Coverage entries;
  for (const artifacts::ManifestNode& node : manifest.nodes) {
    if (node.resource_type == artifacts::ResourceType::Test) entries.insert_or_assign(node.unique_id, node.depends_on_nodes);
  }
  for (const artifacts::DbtUnitTest& unit_test : manifest.unit_tests) {
    entries.insert_or_assign(unit_test.unique_id, unit_test.depends_on_nodes);
  }
  return entries;
}

}  // namespace nuv_provider_dbt::events
