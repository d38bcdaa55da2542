#pragma once
// The marker `nuv-export.json` written beside an exported dbt state manifest: what the export was
// based on and why each node points where it does.

#include <nuv_state/defer/pointer_choice.hpp>

#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/target_identity.hpp>
#include <nuv_core/state/timestamp.hpp>

#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_export {

inline constexpr nuv_core::SchemaVersion k_export_marker_schema_version{1, 0};

struct ExportMarker {
  nuv_core::SchemaVersion schema_version = k_export_marker_schema_version;
  nuv_core::state::Timestamp generated_at;
  std::optional<nuv_core::state::SnapshotId> snapshot;   // the head the export was based on
  nuv_core::state::TargetIdentity target;                // the target dbt builds in now
  std::optional<std::string> upstream_invocation_id;     // from the upstream manifest's metadata
  std::string manifest_sha256;                           // of the manifest written beside it
  std::vector<nuv_state::defer::PointerChoice> nodes;    // in the order of the report's nodes
};

// The marker's bytes: pretty JSON with two-space indentation and no final line feed, keys
// {schema_version, generated_at, snapshot, target, upstream_invocation_id, manifest_sha256,
// nodes}; absent values as null.
[[nodiscard]] std::string marker_json(const ExportMarker& marker);

}  // namespace nuv_cli::commands::state_export
