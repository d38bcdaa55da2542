/*
 * Builds the export settings by moving in three given strings and adding the fixed producer; the
 * fields not named here keep their false defaults.
 */
#include "commands/lineage/export_options.hpp"

namespace nuv_cli::commands::lineage {

ExportOptions export_options(std::string namespace_name, std::string job_namespace, std::string event_time) {
  return ExportOptions{
      .namespace_name = std::move(namespace_name),
      .job_namespace = std::move(job_namespace),
      .producer = std::string(k_openlineage_producer),
      .event_time = std::move(event_time),
  };
}

}  // namespace nuv_cli::commands::lineage
