/*
 * Maps the JSON of dbt manifests and catalogs onto raw records and offers the functions that read
 * them. The `RecordFields` tables pair JSON names with struct members for the record reader, while
 * hand-written `read_kind` and `read_tree_kind` overloads cover types with rules of their own, the
 * first on a text cursor and the second on a parsed value. For a streamed manifest, `convert_node`
 * turns each raw node into its final form as soon as it is read. It also reads the node's config
 * into a typed record, and an invalid one is noted on the entry instead of ending the read.
 */
#include <nuv_provider_dbt/artifacts/raw_manifest.hpp>

#include "artifacts/manifest_stream.hpp"
#include "record/record_reader.hpp"

#include <fmt/format.h>

#include <cstring>
#include <functional>

namespace nuv_provider_dbt::artifacts {

std::string_view to_string(ResourceType type) {
  switch (type) {
    case ResourceType::Model: return "model";
    case ResourceType::Seed: return "seed";
    case ResourceType::Snapshot: return "snapshot";
    case ResourceType::Source: return "source";
    case ResourceType::Test: return "test";
    case ResourceType::Other: return "other";
  }
  // Reached only by a value outside the enumerators. With no `default` in the switch, a compiler
  // can warn when a new kind has no case.
  return "other";
}

// The match is exact and case-sensitive, and unknown text becomes `Other` instead of an error, so
// a manifest with further kinds still reads. Their original text is lost, as `to_string` gives
// "other" for them.
ResourceType resource_type_of(std::string_view text) {
  if (text == "model") return ResourceType::Model;
  if (text == "seed") return ResourceType::Seed;
  if (text == "snapshot") return ResourceType::Snapshot;
  if (text == "source") return ResourceType::Source;
  if (text == "test") return ResourceType::Test;
  return ResourceType::Other;
}

// A JSON string names the kind; so does an object of one member whose value is null.
record::Read read_kind(record::Cursor& in, ResourceType& out, record::Nesting depth) {
  using record::Token;
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::String) {
    auto text = in.read_string_view();
    if (!text) return std::unexpected(text.error());
    out = resource_type_of(*text);
    return {};
  }
  if (*token != Token::ObjectBegin) return std::unexpected(record::invalid_type(in, "a resource type"));
  if (auto room = record::check_depth(in, depth); !room) return room;
  if (auto opened = in.begin_object(); !opened) return opened;
  auto key = in.next_key();
  if (!key) return std::unexpected(key.error());
  if (!*key) {
    return std::unexpected(in.error_after(record::ErrorKind::InvalidValue,
                                          "invalid value: empty map, expected a map with a single key"));
  }
  // The kind is set before its value has been checked, so `out` must not be relied on when the
  // read fails.
  out = resource_type_of(**key);
  auto value = in.peek();
  if (!value) return std::unexpected(value.error());
  if (*value != Token::Null) return std::unexpected(record::invalid_type(in, "unit variant"));
  if (auto null = in.read_null(); !null) return null;
  // Looking for a second member also brings the cursor to the end of the object. `{"model": null}`
  // is read as a model, while `{"model": null, "seed": null}` fails here.
  auto more = in.next_key();
  if (!more) return std::unexpected(more.error());
  if (*more) {
    return std::unexpected(in.error_after(record::ErrorKind::InvalidValue,
                                          "invalid value: map, expected a map with a single key"));
  }
  return {};
}

// Applies the rules of the cursor form to a value already parsed, and the two should accept the
// same input. An empty object gets the same message here as one with several members, where the
// cursor form has a message of its own.
record::TreeRead read_tree_kind(const RawJson& in, ResourceType& out) {
  if (const auto* text = in.as_string()) {
    out = resource_type_of(*text);
    return {};
  }
  const nuv_core::json::Object* members = in.as_object();
  if (members == nullptr) return std::unexpected(record::invalid_type_tree(in, "a resource type"));
  if (members->size() != 1) {
    return std::unexpected(record::TreeError{record::ErrorKind::InvalidValue,
                                             "invalid value: map, expected a map with a single key"});
  }
  // The size check above guarantees that there is a first member.
  const auto& member = members->members().front();
  if (!member.value.is_null()) return std::unexpected(record::invalid_type_tree(member.value, "unit variant"));
  out = resource_type_of(member.key);
  return {};
}

// Read like a map of raw nodes, each converted as soon as it is complete.
record::Read read_kind(record::Cursor& in, ConvertedNodes& out, record::Nesting depth);
// Both overloads are defined further down, since they read `RawNode`, whose field table has to be
// specialised before it is first used.
record::TreeRead read_tree_kind(const RawJson& in, ConvertedNodes& out);

}  // namespace nuv_provider_dbt::artifacts

namespace nuv_provider_dbt::record {

using namespace nuv_provider_dbt::artifacts;
// Short names for the tables below. A field listed with neither takes the default presence of
// `field`.
constexpr Presence Required = Presence::Required;
constexpr Presence Optional = Presence::Optional;

template <>
struct RecordFields<RawDependsOn> {
  static constexpr std::string_view name = "RawDependsOn";
  static constexpr std::array fields = {
      field<&RawDependsOn::nodes>("nodes"),
      field<&RawDependsOn::macros>("macros"),
  };
};

template <>
struct RecordFields<RawChecksum> {
  static constexpr std::string_view name = "RawChecksum";
  static constexpr std::array fields = {
      field<&RawChecksum::name, Optional>("name"),
      field<&RawChecksum::checksum, Optional>("checksum"),
  };
};

// `type` is the one field a constraint has to have. The kind of constraint decides which of the
// others matter, so they are optional.
template <>
struct RecordFields<RawConstraint> {
  static constexpr std::string_view name = "RawConstraint";
  static constexpr std::array fields = {
      field<&RawConstraint::type, Required>("type"),
      field<&RawConstraint::columns, Optional>("columns"),
      field<&RawConstraint::to, Optional>("to"),
      field<&RawConstraint::to_columns, Optional>("to_columns"),
      field<&RawConstraint::expression, Optional>("expression"),
  };
};

// The name is required although each column also stands under a key, because `fill_node` goes by
// this member and not by the key.
template <>
struct RecordFields<RawColumn> {
  static constexpr std::string_view name = "RawColumn";
  static constexpr std::array fields = {
      field<&RawColumn::name, Required>("name"),
      field<&RawColumn::description, Optional>("description"),
      field<&RawColumn::data_type, Optional>("data_type"),
      field<&RawColumn::constraints>("constraints"),
  };
};

// The member is called `namespace_name` because `namespace`, the name in the JSON, is a C++
// keyword.
template <>
struct RecordFields<RawTestMetadata> {
  static constexpr std::string_view name = "RawTestMetadata";
  static constexpr std::array fields = {
      field<&RawTestMetadata::name, Required>("name"),
      field<&RawTestMetadata::namespace_name, Optional>("namespace"),
      field<&RawTestMetadata::kwargs>("kwargs"),
  };
};

// No field is required, so an empty config reads as one with nothing set. Members not listed here
// are not lost: `fill_node` also keeps the untyped config whole.
template <>
struct RecordFields<RawConfig> {
  static constexpr std::string_view name = "RawConfig";
  static constexpr std::array fields = {
      field<&RawConfig::materialized, Optional>("materialized"),
      field<&RawConfig::enabled, Optional>("enabled"),
      field<&RawConfig::state, Optional>("state"),
      field<&RawConfig::freshness, Optional>("freshness"),
      field<&RawConfig::loaded_at_field, Optional>("loaded_at_field"),
      field<&RawConfig::loaded_at_query, Optional>("loaded_at_query"),
      field<&RawConfig::unique_key, Optional>("unique_key"),
      field<&RawConfig::where, Optional>("where"),
  };
};

// Used for the entries of both "nodes" and "sources". The freshness and loaded-at fields occur
// here and in `RawConfig`; `fill_node` prefers the config's and falls back on these.
template <>
struct RecordFields<RawNode> {
  static constexpr std::string_view name = "RawNode";
  static constexpr std::array fields = {
      field<&RawNode::unique_id, Required>("unique_id"),
      field<&RawNode::original_file_path, Optional>("original_file_path"),
      field<&RawNode::root_path, Optional>("root_path"),
      field<&RawNode::name, Optional>("name"),
      field<&RawNode::version, Optional>("version"),
      field<&RawNode::resource_type, Required>("resource_type"),
      field<&RawNode::database, Optional>("database"),
      field<&RawNode::schema, Optional>("schema"),
      field<&RawNode::alias, Optional>("alias"),
      field<&RawNode::relation_name, Optional>("relation_name"),
      field<&RawNode::compiled_code, Optional>("compiled_code"),
      field<&RawNode::raw_code, Optional>("raw_code"),
      field<&RawNode::fqn>("fqn"),
      field<&RawNode::language, Optional>("language"),
      field<&RawNode::depends_on>("depends_on"),
      field<&RawNode::config>("config"),
      field<&RawNode::columns>("columns"),
      field<&RawNode::checksum>("checksum"),
      field<&RawNode::description, Optional>("description"),
      field<&RawNode::test_metadata, Optional>("test_metadata"),
      field<&RawNode::column_name, Optional>("column_name"),
      field<&RawNode::attached_node, Optional>("attached_node"),
      field<&RawNode::constraints>("constraints"),
      field<&RawNode::loaded_at_field, Optional>("loaded_at_field"),
      field<&RawNode::loaded_at_query, Optional>("loaded_at_query"),
      field<&RawNode::freshness, Optional>("freshness"),
  };
};

// The schema version is required because `assemble` can't accept a manifest without checking it.
// The other fields describe the run and the project and may be missing.
template <>
struct RecordFields<RawMetadata> {
  static constexpr std::string_view name = "RawMetadata";
  static constexpr std::array fields = {
      field<&RawMetadata::dbt_schema_version, Required>("dbt_schema_version"),
      field<&RawMetadata::invocation_id, Optional>("invocation_id"),
      field<&RawMetadata::project_name, Optional>("project_name"),
      field<&RawMetadata::project_id, Optional>("project_id"),
      field<&RawMetadata::adapter_type, Optional>("adapter_type"),
      field<&RawMetadata::dbt_version, Optional>("dbt_version"),
      field<&RawMetadata::generated_at, Optional>("generated_at"),
  };
};

template <>
struct RecordFields<RawMacro> {
  static constexpr std::string_view name = "RawMacro";
  static constexpr std::array fields = {
      field<&RawMacro::macro_sql>("macro_sql"),
      field<&RawMacro::depends_on>("depends_on"),
  };
};

// A section added or changed here needs the same change in the table for `StreamedManifest` below,
// or the two ways of reading a manifest would differ.
template <>
struct RecordFields<RawManifest> {
  static constexpr std::string_view name = "RawManifest";
  static constexpr std::array fields = {
      field<&RawManifest::metadata, Required>("metadata"),
      field<&RawManifest::nodes>("nodes"),
      field<&RawManifest::sources>("sources"),
      field<&RawManifest::macros>("macros"),
      field<&RawManifest::unit_tests>("unit_tests"),
  };
};

// The same members as RawManifest, in the same order and under its name, so every message reads alike.
template <>
struct RecordFields<StreamedManifest> {
  static constexpr std::string_view name = "RawManifest";
  static constexpr std::array fields = {
      field<&StreamedManifest::metadata, Required>("metadata"),
      field<&StreamedManifest::nodes>("nodes"),
      field<&StreamedManifest::sources>("sources"),
      field<&StreamedManifest::macros>("macros"),
      field<&StreamedManifest::unit_tests>("unit_tests"),
  };
};

// The type may be missing; `catalog_column_types` then leaves the column out.
template <>
struct RecordFields<RawCatalogColumn> {
  static constexpr std::string_view name = "RawCatalogColumn";
  static constexpr std::array fields = {
      field<&RawCatalogColumn::name, Required>("name"),
      field<&RawCatalogColumn::index>("index"),
      field<&RawCatalogColumn::type, Optional>("type"),
  };
};

template <>
struct RecordFields<RawCatalogNode> {
  static constexpr std::string_view name = "RawCatalogNode";
  static constexpr std::array fields = {
      field<&RawCatalogNode::columns>("columns"),
  };
};

template <>
struct RecordFields<RawCatalog> {
  static constexpr std::string_view name = "RawCatalog";
  static constexpr std::array fields = {
      field<&RawCatalog::metadata, Required>("metadata"),
      field<&RawCatalog::nodes>("nodes"),
      field<&RawCatalog::sources>("sources"),
  };
};

}  // namespace nuv_provider_dbt::record

namespace nuv_provider_dbt::artifacts {

std::expected<RawManifest, ReadFailure> read_raw_manifest(std::string_view text) {
  return record::read_document<RawManifest>(text);
}

// Differs from `read_raw_manifest` in the type of "nodes" and "sources", which sends both sections
// to the `ConvertedNodes` overload of `read_kind`.
std::expected<StreamedManifest, ReadFailure> read_manifest_streamed(nuv_core::json::TextSource& source) {
  return record::read_document_streamed<StreamedManifest>(source);
}

// An entry is added in each case, and one with neither a node nor an error stands for a disabled
// node. `assemble` relies on this: a later disabled entry still replaces an earlier one under the
// same key.
void convert_node(std::string key, RawNode&& raw, ConvertedNodes& into) {
  ConvertedNodes::Entry& entry = into.entries.emplace_back();
  entry.key = std::move(key);
  // The config has to be read before `fill_node`, which moves the raw tree out of the node.
  auto config = read_raw_config(raw.config);
  if (!config) {
    entry.config_error = fmt::format("`{}` has an invalid config: {}", raw.unique_id, config.error());
    return;
  }
  // An explicit false disables the node; a missing `enabled` keeps it.
  if (config->enabled == std::optional<bool>(false)) return;
  // Taken before the node is added, the size is the place the node will have: with five nodes in
  // the list the new one gets 5.
  entry.node = into.nodes.size();
  fill_node(into.nodes.emplace_back(), raw, *config);
}

namespace {

// How often `"unique_id"` stands in the text, found by its rare 'q'.
std::size_t named_unique_ids(std::string_view text) {
  constexpr std::string_view k_key = "\"unique_id\"";
  // The key with its quotes has eleven characters: the quote is at 0, then `u`, `n`, `i`, and the
  // `q` at 4.
  constexpr std::size_t k_q_at = 4;
  std::size_t count = 0;
  const char* data = text.data();
  const char* const end = data + text.size();
  // Starting four bytes in keeps `q - k_q_at` from pointing before the text.
  const char* cursor = data + k_q_at;
  while (cursor < end) {
    const void* found = std::memchr(cursor, 'q', static_cast<std::size_t>(end - cursor));
    if (found == nullptr) break;
    const char* q = static_cast<const char*>(found);
    // From the `q` on, the key needs 11 - 4 = 7 more bytes. That is checked first, so the
    // comparison never reads past the end.
    if (q + (k_key.size() - k_q_at) <= end && std::string_view(q - k_q_at, k_key.size()) == k_key) ++count;
    cursor = q + 1;
  }
  return count;
}

}  // namespace

record::Read read_kind(record::Cursor& in, ConvertedNodes& out, record::Nesting depth) {
  using record::Token;
  auto token = in.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::ObjectBegin) return std::unexpected(record::invalid_type(in, "a map"));
  if (auto room = record::check_depth(in, depth); !room) return room;
  if (auto opened = in.begin_object(); !opened) return opened;
  // Drops whatever `out` held, so the places stored in the entries count from zero.
  out = ConvertedNodes{};
  // Room for as many nodes as the rest of the text names unique ids (a few more, counting the
  // macros'), so the list never grows by copying thousands of nodes into fresh memory. Of a text
  // that is still being read, the part ready tells for the rest: room not taken costs no memory.
  const std::string_view ready = in.text().substr(in.offset());
  // This is an estimate and affects memory alone: with too low a number the lists grow as usual,
  // and with too high a number some room stays unused.
  std::size_t expected = named_unique_ids(ready);
  // `rest` is how much text is expected after the cursor, or 0 if the expected size is already
  // reached. The estimate is scaled up only when more is to come than is ready, and an empty
  // `ready` is ruled out because it is the divisor.
  if (const std::size_t rest = in.expected_size() > in.offset() ? in.expected_size() - in.offset() : 0;
      rest > ready.size() && !ready.empty()) {
    // With 100 ids in 1,000,000 ready bytes and 10,000,000 bytes expected, this gives about 100 *
    // 1.1 * 10 + 16 = 1116. The tenth and the 16 are slack for nodes shorter than those seen so
    // far.
    expected = static_cast<std::size_t>(static_cast<double>(expected) * 1.1 * static_cast<double>(rest) /
                                        static_cast<double>(ready.size())) + 16;
  }
  out.entries.reserve(expected);
  out.nodes.reserve(expected);
  while (true) {
    auto key = in.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) return {};
    // The key is copied because reading the node moves the cursor on before the name is used.
    std::string name(**key);
    RawNode raw;
    if (auto item = record::read_kind(in, raw, depth.deeper()); !item) return item;
    convert_node(std::move(name), std::move(raw), out);
    // Comes after the conversion, when nothing here needs the text behind the cursor any longer.
    depth.passed(in);
  }
}

// Reads all raw nodes into a sorted map before converting the first, so unlike the cursor form it
// holds them all at once, and the entries come in key order.
record::TreeRead read_tree_kind(const RawJson& in, ConvertedNodes& out) {
  SortedMap<RawNode> raw;
  if (auto read = record::read_tree_kind(in, raw); !read) return read;
  out = ConvertedNodes{};
  for (auto& [key, node] : raw) convert_node(std::move(key), std::move(node), out);
  return {};
}

std::expected<RawCatalog, ReadFailure> read_raw_catalog(std::string_view text) {
  return record::read_document<RawCatalog>(text);
}

std::expected<RawCatalog, ReadFailure> read_raw_catalog_streamed(nuv_core::json::TextSource& source) {
  return record::read_document_streamed<RawCatalog>(source);
}

// The text must be a bare array of constraints, without an object around it.
std::expected<std::vector<RawConstraint>, ReadFailure> read_raw_constraints(std::string_view text) {
  return record::read_document<std::vector<RawConstraint>>(text);
}

// Gives the bare message on failure, as `convert_node` adds the node's unique id to it.
std::expected<RawConfig, std::string> read_raw_config(const RawJson& config) {
  // A null config, as for a node that has none, reads like an empty one: each field is unset and
  // the node counts as enabled.
  if (config.is_null()) return RawConfig{};
  auto read = record::read_from_tree<RawConfig>(config);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

}  // namespace nuv_provider_dbt::artifacts
