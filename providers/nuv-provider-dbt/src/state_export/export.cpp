/*
 * Loads an upstream dbt manifest, checks that it belongs to the current project, and produces
 * manifest JSON in which chosen nodes point at other relations. `read_upstream` yields the parsed
 * document with a sorted list of node references, `same_project` compares identities, and
 * `rewrite_manifest` takes a document and the new relation fields keyed by unique id. Failures
 * travel as `ExportError`, which `to_string` turns into a message. Nothing here writes to disk.
 */
#include <nuv_provider_dbt/state_export/export.hpp>

#include "artifacts/read_text.hpp"
#include "util/json.hpp"

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace nuv_provider_dbt::exporting {
namespace {

using artifacts::DbtError;
using nuv_core::json::Value;

constexpr std::string_view k_upstream_artifact = "manifest";

ExportError artifact_error(DbtError error) {
  return ExportError{ExportErrorKind::Artifact, std::move(error), {}, {}};
}

ExportError invalid(const std::filesystem::path& path, std::string message) {
  return artifact_error(DbtError{DbtError::Invalid{path, std::string(k_upstream_artifact), std::move(message)}});
}

// A null object, a missing key and a value that isn't a string all give no value, so callers can
// pass the result of a `find` without checking it.
std::optional<std::string> string_member(const Value* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const Value* member = object->find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return *member->as_string();
}

// An id without a name is ignored. A name "shop" with id "a1" reads "project `shop` (id a1)".
std::string describe(const std::optional<std::string>& name, const std::optional<std::string>& id) {
  if (!name) return "a manifest that names no project";
  if (id) return fmt::format("project `{}` (id {})", *name, *id);
  return fmt::format("project `{}`", *name);
}

std::string only_names_note(std::string_view which) {
  return fmt::format("{} doesn't record a project id, so only the project names were compared", which);
}

}  // namespace

// The meaning of `subject` and `detail` depends on the kind: for another project they describe the
// upstream and the current project, for a missing field they hold the node id and the field name.
// An artifact error without its artifact gives an empty text.
std::string to_string(const ExportError& error) {
  switch (error.kind) {
    case ExportErrorKind::Artifact:
      return error.artifact ? artifacts::to_string(*error.artifact) : std::string();
    case ExportErrorKind::OtherProject:
      return fmt::format("the upstream manifest is for {}, not {}", error.subject, error.detail);
    case ExportErrorKind::MissingField:
      return fmt::format("`{}` in the upstream manifest has no `{}`", error.subject, error.detail);
    case ExportErrorKind::MissingNode:
      return fmt::format("`{}` isn't in the upstream manifest", error.subject);
    case ExportErrorKind::Write:
      return fmt::format("couldn't write the manifest: {}", error.detail);
  }
  return {};
}

// The database may be absent, and `rewrite_manifest` then writes it as null. The other three
// fields are required, and a node lacking one has no relation to point at.
std::optional<RelationFields> RelationFields::of(const artifacts::ManifestNode& node) {
  if (!node.schema || !node.alias || !node.relation_name) return std::nullopt;
  return RelationFields{node.database, *node.schema, *node.alias, *node.relation_name};
}

std::expected<UpstreamManifest, ExportError> read_upstream(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / "manifest.json";
  auto text = artifacts::read_text_file(path);
  if (!text) return std::unexpected(artifact_error(DbtError{DbtError::Read{path, text.error()}}));
  auto document = parse_json(*text);
  // Gives the raw text's memory back before the references are built, so that a large manifest
  // isn't held both as text and as a tree. The parsed document must not keep views into the text.
  text->clear();
  text->shrink_to_fit();
  if (!document) return std::unexpected(invalid(path, nuv_core::json::to_string(document.error())));
  const Value* metadata = document->find("metadata");
  std::optional<std::string> schema = string_member(metadata, "dbt_schema_version");
  if (!schema) return std::unexpected(invalid(path, "it has no `metadata.dbt_schema_version`"));
  // Checked before `nodes` is looked at, so an unsupported version is reported as such and not as
  // a missing member.
  auto version = artifacts::check_schema_version(path, k_upstream_artifact, *schema, k_export_manifest_versions);
  if (!version) return std::unexpected(artifact_error(std::move(version.error())));
  const Value* nodes = document->find("nodes");
  if (nodes == nullptr || !nodes->is_object()) return std::unexpected(invalid(path, "it has no `nodes`"));

  UpstreamManifest upstream;
  upstream.refs.reserve(nodes->as_object()->size());
  for (const nuv_core::json::Member& member : *nodes->as_object()) {
    upstream.refs.push_back(artifacts::upstream_ref(member.key, member.value));
  }
  // Orders the references by id; the stable sort keeps entries with equal ids in document order.
  std::stable_sort(upstream.refs.begin(), upstream.refs.end(),
                   [](const UpstreamRef& left, const UpstreamRef& right) { return left.unique_id < right.unique_id; });
  upstream.project_name = string_member(metadata, "project_name");
  upstream.project_id = string_member(metadata, "project_id");
  upstream.invocation_id = string_member(metadata, "invocation_id");
  // The path and the document are moved last. The error returns above still need `path`, and
  // `metadata` and `nodes` point into the document, so neither pointer may be used after the move.
  upstream.path = std::move(path);
  upstream.document = std::move(*document);
  upstream.schema_version = *version;
  return upstream;
}

// There are three outcomes: an error when the projects differ, an empty inner optional when name
// and id both agree, and a note when the names agree but an id is missing on either side.
std::expected<std::optional<std::string>, ExportError> same_project(const UpstreamManifest& upstream,
                                                                   std::optional<std::string_view> current_name,
                                                                   std::optional<std::string_view> current_id) {
  std::optional<std::string> name = current_name ? std::optional<std::string>(*current_name) : std::nullopt;
  std::optional<std::string> id = current_id ? std::optional<std::string>(*current_id) : std::nullopt;
  auto mismatch = [&]() {
    return ExportError{ExportErrorKind::OtherProject, std::nullopt, describe(upstream.project_name, upstream.project_id),
                       describe(name, id)};
  };
  // A name missing on either side counts as a mismatch, even if the ids would agree.
  if (!upstream.project_name || !name || *upstream.project_name != *name) return std::unexpected(mismatch());
  // Tested before the current id, so when both sides lack one the note names the upstream
  // manifest.
  if (!upstream.project_id) {
    return std::optional<std::string>(only_names_note(fmt::format("the upstream manifest `{}`", upstream.path.string())));
  }
  if (id) {
    if (*upstream.project_id == *id) return std::optional<std::string>();
    return std::unexpected(mismatch());
  }
  return std::optional<std::string>(only_names_note("the current manifest"));
}

// Edits a copy, so the caller's document stays as it was even when a later node fails, and the
// result is either the complete text or an error. With no pointers the document is serialized
// unchanged, without checking that it has `nodes`.
std::expected<std::string, ExportError> rewrite_manifest(const Value& document,
                                                         const std::map<std::string, RelationFields, std::less<>>& pointers) {
  Value copy = document;
  constexpr std::array<std::string_view, 4> k_fields = {"database", "schema", "alias", "relation_name"};
  for (const auto& [unique_id, fields] : pointers) {
    // A document or `nodes` member that isn't an object ends up as a null `node`, and is reported
    // as a missing node under the current id.
    Value* nodes = copy.is_object() ? copy.as_object()->find("nodes") : nullptr;
    Value* node = nodes != nullptr && nodes->is_object() ? nodes->as_object()->find(unique_id) : nullptr;
    if (node == nullptr || !node->is_object()) {
      return std::unexpected(ExportError{ExportErrorKind::MissingNode, std::nullopt, unique_id, {}});
    }
    nuv_core::json::Object& members = *node->as_object();
    // All four fields must exist before any is overwritten, because the assignments below
    // dereference the result of `find` unchecked. Only existing members are replaced; none is
    // added.
    for (std::string_view field : k_fields) {
      if (!members.contains(field)) {
        return std::unexpected(ExportError{ExportErrorKind::MissingField, std::nullopt, unique_id, std::string(field)});
      }
    }
    *members.find("database") = fields.database ? Value(*fields.database) : Value(nullptr);
    *members.find("schema") = Value(fields.schema);
    *members.find("alias") = Value(fields.alias);
    *members.find("relation_name") = Value(fields.relation_name);
  }
  return nuv_core::json::to_compact(copy);
}

}  // namespace nuv_provider_dbt::exporting
