#pragma once
// A manifest completed with compiled code kept from an earlier compile of the same project.
//
// dbt writes compiled code into manifest.json only for the nodes an invocation compiled: after a
// build (or a compile of a few nodes) every other node has none, and a plan read from that file
// would find no code evidence for them. `write_completed` writes such a manifest again so that each
// node without compiled code takes the code an earlier compile gave it, but only where the caller
// says that code stands for it (its inputs are unchanged since): a node whose inputs changed keeps
// having none, so nothing reads code it was not compiled from.

#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::artifacts {

// manifest.json read once, to be completed and written out again.
struct ReadManifest {
  std::filesystem::path path;
  std::string text;   // the file's bytes
  Manifest manifest;  // as read, before any code is added
};

// Reads and parses manifest.json at `from`.
[[nodiscard]] std::expected<ReadManifest, DbtError> read_to_complete(const std::filesystem::path& from);

struct Completion {
  std::size_t kept = 0;     // nodes that took an earlier compile's code
  std::size_t without = 0;  // models and snapshots still without compiled code
};

// Writes `read` to `to` (replaced atomically; `to` may be the file it was read from) with every
// node of it without compiled code taking the compiled code of the node with the same id in
// `earlier` where `keeps(id)` says that code stands for it; every other byte of the document is
// kept as it was. Nothing is written when the text turns out not to be one JSON document.
[[nodiscard]] std::expected<Completion, DbtError> write_completed(const ReadManifest& read, const Manifest& earlier,
                                                                  const std::function<bool(std::string_view)>& keeps,
                                                                  const std::filesystem::path& to);

}  // namespace nuv_provider_dbt::artifacts
