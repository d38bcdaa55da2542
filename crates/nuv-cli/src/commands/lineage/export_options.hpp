#pragma once
// The settings of an OpenLineage export, as the lineage export command settles them.

#include <string>
#include <string_view>

namespace nuv_cli::commands::lineage {

// The published source tree at its release tag, named in every exported event.
inline constexpr std::string_view k_openlineage_producer = "https://github.com/nuvora-dev/nuv/tree/v0.0.1/crates/nuv-lineage";

struct ExportOptions {
  std::string namespace_name;
  std::string job_namespace;
  std::string producer;
  std::string event_time;
  bool indirect_in_fields = false;  // --indirect-in-fields: indirect edges also in the column facets
  bool run_events = false;          // --run-events: a run event around the lineage
  friend bool operator==(const ExportOptions&, const ExportOptions&) = default;
};

// The options with the fixed producer and both switches off; the command turns the switches on
// from its own flags.
[[nodiscard]] ExportOptions export_options(std::string namespace_name, std::string job_namespace,
                                           std::string event_time);

}  // namespace nuv_cli::commands::lineage
