#pragma once
// A manifest completed with compiled code kept from an earlier compile of the same project.
//
// dbt writes compiled code into manifest.json only for the nodes an invocation compiled: after a
// build (or a compile of a few nodes) every other node has none, and a plan read from that file
// would find no code evidence for them. `complete_compiled_code` rewrites such a manifest so that
// each node without compiled code takes the code an earlier compile gave it, but only where the
// node's raw code and checksum are the same in both manifests: a node whose source changed since
// keeps having none, so nothing reads code it was not compiled from.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>

namespace nuv_provider_dbt::artifacts {

struct CompletedManifest {
  Manifest manifest;        // `from` as it was read, before any code was added
  std::size_t kept = 0;     // nodes that took an earlier compile's code
  std::size_t without = 0;  // nodes still without compiled code (their code changed, or none was kept)
};

// Whether the node's definition as written is the same in both: resource type, language, raw code
// and file checksum.
[[nodiscard]] bool same_source(const ManifestNode& left, const ManifestNode& right);

// Reads manifest.json at `from` once and writes it to `to` (replaced atomically; `to` may be
// `from`) with every node of `nodes` that has no compiled code taking the compiled code of the
// node with the same id in `earlier`, when `same_source` holds; every other byte of the document
// is kept as it was. Gives the manifest as read from `from`. Nothing is written when reading or
// parsing fails.
[[nodiscard]] std::expected<CompletedManifest, DbtError> complete_compiled_code(const std::filesystem::path& from,
                                                                             const Manifest& earlier,
                                                                             const std::filesystem::path& to);

}  // namespace nuv_provider_dbt::artifacts
