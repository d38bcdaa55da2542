#pragma once
// OpenLineage events of a column graph: one per node (models and snapshots always, seeds and
// sources only with query lineage), naming the node as the job, the relations it reads as inputs
// and its relation as the one output, which carries the column-lineage facet when the node's
// lineage is traced. JobEvents by default, COMPLETE RunEvents with a stable run id on request.

#include <nuv_core/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_lineage::graph {
class ColumnGraph;
}

namespace nuv_lineage::openlineage {

inline constexpr std::string_view k_job_event_schema = "https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/JobEvent";
inline constexpr std::string_view k_run_event_schema = "https://openlineage.io/spec/2-0-2/OpenLineage.json#/$defs/RunEvent";
inline constexpr std::string_view k_column_lineage_facet_schema =
    "https://openlineage.io/spec/facets/1-2-0/ColumnLineageDatasetFacet.json#/$defs/ColumnLineageDatasetFacet";

// The settings of one export; the texts are written as given, unchecked.
struct Options {
  std::string dataset_namespace;  // of every dataset and input field
  std::string job_namespace;      // of every job; part of the run id
  std::string producer_uri;       // the event's "producer" and the facet's "_producer"
  std::string event_time;         // every event's "eventTime"
  bool indirect_in_fields = false;  // also list the row inputs under every output column
  bool run_events = false;          // COMPLETE RunEvents with a run id instead of JobEvents
};

// The events in node-id order, each an object with its keys in the standard's order.
[[nodiscard]] std::vector<nuv_core::json::Value> events(const graph::ColumnGraph& graph, const Options& options);

// The run id of a node: a version-5-style UUID text over "{job namespace}/{node id}/{cache key}",
// so it stays the same while the three do.
[[nodiscard]] std::string run_id(std::string_view job_namespace, std::string_view node_id,
                                 const std::optional<std::string>& cache_key);

}  // namespace nuv_lineage::openlineage
