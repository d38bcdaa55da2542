#pragma once
// The artifact side of a dbt State export: a dbt state directory holds a manifest whose chosen
// nodes point at the relations where their last good builds live, so that dbt's deferred runs
// read those instead of building again. These functions read the manifest to rewrite, check it
// belongs to the current project, take a node's relation fields and rewrite the manifest in
// place, keeping every object's member order.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/helpers.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `export` is a C++ keyword, so the module's namespace is `exporting`.
namespace nuv_provider_dbt::exporting {

using artifacts::UpstreamRef;

// The manifest schema versions a state export reads.
inline const std::vector<std::uint32_t> k_export_manifest_versions = {12};

// Where a node's relation lives, as written into an exported manifest.
struct RelationFields {
  std::optional<std::string> database;
  std::string schema;
  std::string alias;
  std::string relation_name;

  // The node's fields when it has a schema, an alias and a relation name; nothing otherwise.
  [[nodiscard]] static std::optional<RelationFields> of(const artifacts::ManifestNode& node);
  friend bool operator==(const RelationFields&, const RelationFields&) = default;
};

struct UpstreamManifest {
  std::filesystem::path path;
  std::vector<UpstreamRef> refs;  // one per member of `nodes`, by unique id
  std::optional<std::string> project_name;
  std::optional<std::string> project_id;
  std::optional<std::string> invocation_id;
  nuv_core::json::Value document;  // the whole manifest, members in file order
  std::uint32_t schema_version = 0;
};

enum class ExportErrorKind : std::uint8_t { Artifact, OtherProject, MissingField, MissingNode, Write };

struct ExportError {
  ExportErrorKind kind = ExportErrorKind::Artifact;
  std::optional<artifacts::DbtError> artifact;  // for `Artifact`
  std::string subject;  // OtherProject: the upstream's description; MissingField/MissingNode: the unique id
  std::string detail;   // OtherProject: the current project's description; MissingField: the field; Write: the message
};

// The DbtError's text; "the upstream manifest is for {}, not {}"; "`{}` in the upstream manifest
// has no `{}`"; "`{}` isn't in the upstream manifest"; "couldn't write the manifest: {}".
[[nodiscard]] std::string to_string(const ExportError& error);

// Reads "{dir}/manifest.json": it must be schema v12 with a `nodes` object.
[[nodiscard]] std::expected<UpstreamManifest, ExportError> read_upstream(const std::filesystem::path& dir);

// Nothing when the projects match by name and id; a note when only the names could be compared;
// the other-project error when a name is missing or the names or known ids differ.
[[nodiscard]] std::expected<std::optional<std::string>, ExportError> same_project(
    const UpstreamManifest& upstream, std::optional<std::string_view> current_name,
    std::optional<std::string_view> current_id);

// The document as one line of compact JSON with each pointed node's "database", "schema",
// "alias" and "relation_name" replaced in place. The first failing node in unique-id order
// decides the error; `document` is never changed.
[[nodiscard]] std::expected<std::string, ExportError> rewrite_manifest(
    const nuv_core::json::Value& document, const std::map<std::string, RelationFields, std::less<>>& pointers);

}  // namespace nuv_provider_dbt::exporting

