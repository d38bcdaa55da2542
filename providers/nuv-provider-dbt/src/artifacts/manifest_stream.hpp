#pragma once
// Reading a whole manifest in one pass as its file is read: each node becomes its `ManifestNode` as
// soon as it has been read, so the raw records of the whole document never exist together, and the
// text's memory is used again for the text still to come as the reader passes it.

#include <nuv_provider_dbt/artifacts/manifest.hpp>
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>

#include <nuv_core/json/text_source.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace nuv_provider_dbt::artifacts {

// The entries of `nodes` or `sources`, each converted on its own.
struct ConvertedNodes {
  struct Entry {
    std::string key;
    std::optional<std::size_t> node;          // its place in `nodes`; none when disabled or refused
    std::optional<std::string> config_error;  // "`{}` has an invalid config: {}"
  };
  std::vector<Entry> entries;  // in the order they were given
  std::vector<ManifestNode> nodes;
};

// Reads the node's config and converts it: kept, dropped as disabled, or refused with the message
// of its invalid config. The raw node's texts are moved out.
void convert_node(std::string key, RawNode&& raw, ConvertedNodes& into);

// `ManifestNode::from_raw` into a node in place (a default one), so a list of nodes is filled
// without moving each node in; the raw node's and the config's texts are moved out.
void fill_node(ManifestNode& node, RawNode& raw, RawConfig& config);

struct StreamedManifest {
  RawMetadata metadata;
  ConvertedNodes nodes;
  ConvertedNodes sources;
  SortedMap<RawMacro> macros;
  SortedMap<RawJson> unit_tests;
};

// Like `read_raw_manifest` with the nodes converted, reading the text as it comes from `source` and
// handing it back behind the reader. A failure still names its line and column exactly.
[[nodiscard]] std::expected<StreamedManifest, ReadFailure> read_manifest_streamed(nuv_core::json::TextSource& source);

}  // namespace nuv_provider_dbt::artifacts
