/*
 * Turns an export marker into JSON text in a fixed key order, leaving nested values to the
 * write_json of their own types.
 */
#include "commands/state/export/marker.hpp"

#include <nuv_cli/present/record_json.hpp>

#include <nuv_core/json/writer.hpp>

namespace nuv_cli::commands::state_export {

std::string marker_json(const ExportMarker& marker) {
  nuv_core::json::Writer out(true);
  out.begin_object();
  out.key("schema_version");
  nuv_core::write_json(out, marker.schema_version);
  out.key("generated_at");
  nuv_core::state::write_json(out, marker.generated_at);
  out.key("snapshot");
  present::records::write_json(out, marker.snapshot);
  out.key("target");
  nuv_core::state::write_json(out, marker.target);
  out.key("upstream_invocation_id");
  // The key is written either way, so a missing id shows as null and the set of keys stays
  // constant.
  if (marker.upstream_invocation_id) {
    out.string(*marker.upstream_invocation_id);
  } else {
    out.null();
  }
  out.key("manifest_sha256").string(marker.manifest_sha256);
  out.key("nodes").begin_array();
  // An empty list still gives an empty array.
  for (const nuv_state::defer::PointerChoice& choice : marker.nodes) nuv_state::defer::write_json(out, choice);
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace nuv_cli::commands::state_export
