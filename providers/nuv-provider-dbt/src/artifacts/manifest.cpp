/*
 * Builds a `Manifest` from a file, a text or a raw record, all of which end in `assemble`.
 * `Manifest::read` streams the file and receives nodes already converted, while `Manifest::parse`
 * reads the full raw record first and `from_raw` converts its nodes afterwards. `fill_node` merges
 * a raw node with its config; `assemble` then checks the schema version, reports invalid configs
 * and puts the nodes in order of unique id. Since the version is checked after reading, a document
 * that can't be read is reported for that and not for its version.
 */
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <nuv_provider_dbt/artifacts/helpers.hpp>

#include "artifacts/manifest_stream.hpp"
#include "artifacts/read_text.hpp"
#include "util/trim.hpp"

#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace nuv_provider_dbt::artifacts {

namespace {

constexpr std::string_view k_manifest_artifact = "manifest";

DbtError invalid(const std::filesystem::path& path, std::string message) {
  return DbtError{DbtError::Invalid{path, std::string(k_manifest_artifact), std::move(message)}};
}

// A JSON string as it is, a number as its JSON text; nothing for other kinds.
std::optional<std::string> version_text(const std::optional<nuv_core::json::Value>& version) {
  if (!version) return std::nullopt;
  if (const auto* text = version->as_string()) return *text;
  // The number 2 and the string "2" therefore give the same version text.
  if (version->is_number()) return nuv_core::json::to_compact(*version);
  return std::nullopt;
}

// Blank text counts as absent, and other text is passed on as it is, without trimming.
std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && is_blank(*text)) return std::nullopt;
  return text;
}

// A JSON null is treated like a missing member, which lets `fill_node` go on to its fallback for
// freshness.
std::optional<nuv_core::json::Value> unless_null(std::optional<nuv_core::json::Value> value) {
  if (value && value->is_null()) return std::nullopt;
  return value;
}

}  // namespace

// Columns that the constraint lists itself win over the default, and an empty list counts as no
// list. With neither, as can happen for a constraint of the whole node, `columns` stays empty.
Constraint Constraint::from_raw(RawConstraint raw, std::optional<std::string_view> default_column) {
  Constraint constraint;
  constraint.type = std::move(raw.type);
  if (raw.columns && !raw.columns->empty()) {
    constraint.columns = std::move(*raw.columns);
  } else if (default_column) {
    constraint.columns.emplace_back(*default_column);
  }
  if (raw.to_columns) constraint.to_columns = std::move(*raw.to_columns);
  constraint.to = std::move(raw.to);
  constraint.expression = std::move(raw.expression);
  return constraint;
}

ManifestNode ManifestNode::from_raw(RawNode raw, RawConfig config) {
  ManifestNode node;
  fill_node(node, raw, config);
  return node;
}

namespace {

// Whether every column's name comes after the one before it in byte order, as when each name is
// the key it stands under (the columns come in key order): then they need no sorting, and no
// name is there twice.
bool names_ascending(const SortedMap<RawColumn>& columns) {
  // Names must rise strictly, so two equal ones give false and take the sorting path. Lists of no
  // or one column never enter the loop and count as ascending.
  for (std::size_t at = 1; at < columns.entries.size(); ++at) {
    if (!(columns.entries[at - 1].second.name < columns.entries[at].second.name)) return false;
  }
  return true;
}

}  // namespace

// The node has to start out default because constraints and columns are appended, and `test` and
// `checksum` are assigned only in some cases, so old values would stay. `config` must already have
// been read from `raw.config`, which is moved out here.
void fill_node(ManifestNode& node, RawNode& raw, RawConfig& config) {
  node.constraints.reserve(raw.constraints.size());
  for (RawConstraint& constraint : raw.constraints) {
    node.constraints.push_back(Constraint::from_raw(std::move(constraint), std::nullopt));
  }
  std::vector<SortedMap<std::string>::Entry> types;
  std::vector<SortedMap<std::string>::Entry> descriptions;
  types.reserve(raw.columns.size());
  descriptions.reserve(raw.columns.size());
  node.columns.reserve(raw.columns.size());
  // This must be settled before the loop, which moves the column names away.
  const bool ascending = names_ascending(raw.columns);
  for (auto& [key, column] : raw.columns) {
    for (RawConstraint& constraint : column.constraints) {
      // A constraint that lists no columns gets the column it stands under: one on column `id`
      // ends up with `columns` holding just `id`.
      node.constraints.push_back(Constraint::from_raw(std::move(constraint), column.name));
    }
    if (column.description && !is_blank(*column.description)) {
      descriptions.emplace_back(column.name, std::move(*column.description));
    }
    if (column.data_type && !column.data_type->empty()) types.emplace_back(column.name, std::move(*column.data_type));
    // The name is moved last, since the constraints, the description and the type above still read
    // it.
    node.columns.push_back(std::move(column.name));
  }
  // Types and descriptions leave out some columns but keep the order of the rest, so with
  // ascending names they are already sorted and free of duplicates and can be stored directly.
  if (ascending) {
    node.column_types.entries = std::move(types);
    node.column_descriptions.entries = std::move(descriptions);
  } else {
    // The names are sorted but not made unique, so a name that two columns share stays in the list
    // twice.
    std::sort(node.columns.begin(), node.columns.end());
    node.column_types = SortedMap<std::string>::from_pairs(std::move(types));
    node.column_descriptions = SortedMap<std::string>::from_pairs(std::move(descriptions));
  }

  node.materialized = std::move(config.materialized);
  node.config.unique_key = config.unique_key ? string_list(*config.unique_key) : std::vector<std::string>{};
  // The config's value wins over the node's own. The test is for presence, so a blank value in the
  // config still hides the node's, here and for the query below.
  node.config.loaded_at_field = config.loaded_at_field ? std::move(config.loaded_at_field) : std::move(raw.loaded_at_field);
  node.config.loaded_at_query = config.loaded_at_query ? std::move(config.loaded_at_query) : std::move(raw.loaded_at_query);
  node.config.state = unless_null(std::move(config.state));
  node.config.freshness = unless_null(std::move(config.freshness));
  // The node's own freshness is used when the config has none or has null. A null there counts as
  // none as well.
  if (!node.config.freshness) node.config.freshness = unless_null(std::move(raw.freshness));
  node.config.raw = std::move(raw.config);

  if (raw.test_metadata) {
    node.test = TestInfo{
        std::move(raw.test_metadata->name),   std::move(raw.test_metadata->namespace_name),
        std::move(raw.test_metadata->kwargs), std::move(raw.column_name),
        std::move(raw.attached_node),         unless_blank(std::move(config.where)),
    };
  }
  // A checksum named `path` is not taken over and leaves the node without one. A checksum with no
  // name is taken, as an empty optional differs from `path`.
  if (raw.checksum.name != std::optional<std::string>("path")) node.checksum = std::move(raw.checksum.checksum);
  node.version = version_text(raw.version);
  node.description = unless_blank(std::move(raw.description));

  node.unique_id = std::move(raw.unique_id);
  node.fqn = std::move(raw.fqn);
  node.depends_on_nodes = std::move(raw.depends_on.nodes);
  node.depends_on_macros = std::move(raw.depends_on.macros);
  node.database = std::move(raw.database);
  node.schema = std::move(raw.schema);
  node.alias = std::move(raw.alias);
  node.relation_name = std::move(raw.relation_name);
  node.compiled_code = std::move(raw.compiled_code);
  node.raw_code = std::move(raw.raw_code);
  node.language = std::move(raw.language);
  node.name = std::move(raw.name);
  node.original_file_path = std::move(raw.original_file_path);
  node.root_path = std::move(raw.root_path);
  node.resource_type = raw.resource_type;
}

namespace {

// Reorders `items` so that it holds items[order[0]], items[order[1]], ... and nothing else, moving
// each item at most twice and never holding a second copy of the list.
template <class T>
void keep_in_order(std::vector<T>& items, const std::vector<std::uint32_t>& order) {
  // The lengths must match too, since an order such as 0, 1 over three items still has to drop the
  // last one. The indexes in `order` must be distinct and within `items`, or the steps below would
  // not work on a permutation.
  bool identity = order.size() == items.size();
  for (std::size_t at = 0; identity && at < order.size(); ++at) identity = order[at] == at;
  if (identity) return;
  // A full permutation: the kept items first, the dropped ones after them.
  std::vector<std::uint32_t> from(order);
  std::vector<bool> kept(items.size(), false);
  for (std::uint32_t index : order) kept[index] = true;
  // Adding the dropped indexes makes each index occur exactly once, so following `from` always
  // leads back to the start.
  for (std::uint32_t index = 0; index < items.size(); ++index) {
    if (!kept[index]) from.push_back(index);
  }
  std::vector<bool> placed(items.size(), false);
  for (std::size_t start = 0; start < items.size(); ++start) {
    if (placed[start] || from[start] == start) continue;
    // One cycle is moved with a single item held aside. For items a, b, c, d and order 2, 0,
    // `from` is 2, 0, 1, 3: a is held, c goes to place 0, b to place 2 and a to place 1. That
    // gives c, a, b, d, and the erase leaves c, a.
    T held = std::move(items[start]);
    std::size_t at = start;
    while (from[at] != start) {
      items[at] = std::move(items[from[at]]);
      placed[at] = true;
      at = from[at];
    }
    items[at] = std::move(held);
    placed[at] = true;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(order.size()), items.end());
}

// The manifest from its parts once the document has been read: the schema version is checked
// first, then the nodes are taken in walk order (nodes, then sources, each in key order, a later
// key over an earlier one) and ordered by unique id, a later node of one id winning.
std::expected<Manifest, DbtError> assemble(const std::filesystem::path& path, RawMetadata metadata,
                                           ConvertedNodes& nodes, ConvertedNodes& sources,
                                           SortedMap<RawMacro> macros, SortedMap<RawJson> unit_tests) {
  // This comes before the config errors are looked at, so a manifest of an unsupported version is
  // reported as such even if its configs can't be read either.
  auto version = check_schema_version(path, k_manifest_artifact, metadata.dbt_schema_version, k_manifest_versions);
  if (!version) return std::unexpected(std::move(version.error()));

  // One list of every converted node, the sources after the nodes; `walk` indexes it.
  const std::size_t source_base = nodes.nodes.size();
  std::vector<std::uint32_t> walk;
  walk.reserve(nodes.nodes.size() + sources.nodes.size());
  for (ConvertedNodes* section : {&nodes, &sources}) {
    const std::size_t base = section == &nodes ? 0 : source_base;
    std::vector<const ConvertedNodes::Entry*> entries;
    entries.reserve(section->entries.size());
    for (const ConvertedNodes::Entry& entry : section->entries) entries.push_back(&entry);
    for (const ConvertedNodes::Entry* entry :
         sorted_last_wins(std::move(entries), [](const ConvertedNodes::Entry* item) -> const std::string& { return item->key; })) {
      // Entries replaced by a later one under the same key are gone by now, so their errors don't
      // count. Of several errors left, the first in key order is reported, with the nodes before
      // the sources.
      if (entry->config_error) return std::unexpected(invalid(path, *entry->config_error));
      // An entry without a node was disabled and is dropped here. With three converted nodes, the
      // source at place 1 gets the index 3 + 1 = 4.
      if (entry->node) walk.push_back(static_cast<std::uint32_t>(base + *entry->node));
    }
  }
  std::vector<ManifestNode> all = std::move(nodes.nodes);
  all.reserve(all.size() + sources.nodes.size());
  // The sources must follow the nodes, as the indexes in `walk` were counted from `source_base`.
  std::move(sources.nodes.begin(), sources.nodes.end(), std::back_inserter(all));
  sources.nodes.clear();
  // The ids are read through `all`, so the order has to be complete before `keep_in_order` starts
  // moving the nodes.
  const std::vector<std::uint32_t> order =
      sorted_last_wins(std::move(walk), [&](std::uint32_t index) -> const std::string& { return all[index].unique_id; });
  keep_in_order(all, order);

  Manifest manifest;
  manifest.nodes = std::move(all);
  manifest.macros.entries.reserve(macros.size());
  for (auto& [key, macro] : macros) {
    // The key is copied into the macro first, because the next line moves it into the entry.
    DbtMacro built{key, std::move(macro.macro_sql), std::move(macro.depends_on.macros)};
    manifest.macros.entries.emplace_back(std::move(key), std::move(built));
  }
  manifest.unit_tests = unit_tests_of(std::move(unit_tests));
  manifest.dbt_version = std::move(metadata.dbt_version);
  manifest.adapter_type = std::move(metadata.adapter_type);
  manifest.project_name = std::move(metadata.project_name);
  manifest.project_id = std::move(metadata.project_id);
  manifest.invocation_id = std::move(metadata.invocation_id);
  manifest.schema_version = *version;
  manifest.from_info_schema = false;
  return manifest;
}

// The file is read as the document is, through memory used again for the text still to come, so
// the text and the nodes are never held in full together, and a file that is no manifest fails on
// its first bytes.
std::expected<StreamedManifest, DbtError> read_streamed(const std::filesystem::path& path) {
  auto file = open_streamed(path);
  if (!file) return std::unexpected(DbtError{DbtError::Read{path, std::move(file.error())}});
  auto streamed = read_manifest_streamed(*file);
  // A failed read is reported ahead of a parse error, since text cut short by it can look like
  // malformed JSON.
  if (auto failed = streamed_read_error(*file, !streamed)) {
    return std::unexpected(DbtError{DbtError::Read{path, std::move(*failed)}});
  }
  if (!streamed) return std::unexpected(invalid(path, nuv_core::json::to_string(streamed.error())));
  return std::move(*streamed);
}

}  // namespace

std::expected<Manifest, DbtError> Manifest::read(const std::filesystem::path& path) {
  auto streamed = read_streamed(path);
  if (!streamed) return std::unexpected(std::move(streamed.error()));
  return assemble(path, std::move(streamed->metadata), streamed->nodes, streamed->sources, std::move(streamed->macros),
                  std::move(streamed->unit_tests));
}

// `path` serves the error messages only; nothing is read from it here.
std::expected<Manifest, DbtError> Manifest::parse(const std::filesystem::path& path, std::string_view text) {
  auto raw = read_raw_manifest(text);
  if (!raw) return std::unexpected(invalid(path, nuv_core::json::to_string(raw.error())));
  return from_raw(path, std::move(*raw));
}

std::expected<Manifest, DbtError> Manifest::from_raw(const std::filesystem::path& path, RawManifest raw) {
  ConvertedNodes sections[2];
  SortedMap<RawNode>* raw_sections[2] = {&raw.nodes, &raw.sources};
  for (std::size_t index = 0; index < 2; ++index) {
    // The nodes fill section 0 and the sources section 1, the order in which `assemble` takes
    // them. Each raw list is emptied before the next one is converted, which keeps memory down.
    for (auto& [key, node] : *raw_sections[index]) convert_node(std::move(key), std::move(node), sections[index]);
    raw_sections[index]->entries.clear();
  }
  return assemble(path, std::move(raw.metadata), sections[0], sections[1], std::move(raw.macros),
                  std::move(raw.unit_tests));
}

// The keys and pointers refer to this manifest's own nodes, so the map must not be used after
// `nodes` has changed or gone.
std::map<std::string_view, const ManifestNode*> Manifest::nodes_by_id() const {
  std::map<std::string_view, const ManifestNode*> by_id;
  for (const ManifestNode& node : nodes) by_id.emplace(node.unique_id, &node);
  return by_id;
}

// A string is split at its commas, an array gives its strings, and other kinds give an empty list.
// Pieces are trimmed and empty ones dropped, so "a, ,b" becomes `a` and `b`.
std::vector<std::string> string_list(const nuv_core::json::Value& value) {
  std::vector<std::string> pieces;
  if (const auto* text = value.as_string()) {
    std::string_view rest = *text;
    while (true) {
      const std::size_t comma = rest.find(',');
      // Without a comma `substr` takes all that is left, so the last piece is added before the
      // loop ends.
      pieces.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  } else if (const nuv_core::json::Array* items = value.as_array()) {
    pieces = array_strings(*items);
  }
  std::vector<std::string> kept;
  kept.reserve(pieces.size());
  for (const std::string& piece : pieces) {
    const std::string_view trimmed = trim(piece);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  return kept;
}

}  // namespace nuv_provider_dbt::artifacts
