// The lineage project loader: the artifacts of one target directory become the engine's input
// records, the engine builds the column graph, and the names the commands answer by are kept.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include "commands/lineage/observed_merge.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/shared/artifacts_hint.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_lineage/build/build.hpp>
#include <nuv_lineage/project/lineage_node.hpp>

#include <nuv_state/failure/explain_failure.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/digest.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <unordered_set>
#include <utility>

namespace nuv_cli::commands::lineage {

namespace {

using nuv_lineage::graph::NodeKind;
using nuv_lineage::project::LineageNode;
using nuv_provider_dbt::artifacts::Artifacts;
using nuv_provider_dbt::artifacts::ArtifactSource;
using nuv_provider_dbt::artifacts::Catalog;
using nuv_provider_dbt::artifacts::Manifest;
using nuv_provider_dbt::artifacts::ManifestNode;
using nuv_provider_dbt::artifacts::ResourceType;
using nuv_provider_sqlparser::SqlparserAnalyzer;
using nuv_provider_sqlparser::dialect::SqlDialect;

std::expected<SqlDialect, exit::CliError> choose_dialect(const SourceArgs& source, const Manifest& manifest) {
  const std::string chosen = source.dialect ? *source.dialect : manifest.adapter_type.value_or("generic");
  if (const std::optional<SqlDialect> dialect = SqlDialect::from_name(chosen)) return *dialect;
  return std::unexpected(
      exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", fmt::format("unsupported SQL dialect `{}`", chosen))
          .with_hint(fmt::format("pass --dialect with one of: {}",
                                 fmt::join(nuv_provider_sqlparser::dialect::k_dialect_names, ", "))));
}

std::optional<NodeKind> kind_of(ResourceType type) {
  switch (type) {
    case ResourceType::Model: return NodeKind::Model;
    case ResourceType::Seed: return NodeKind::Seed;
    case ResourceType::Snapshot: return NodeKind::Snapshot;
    case ResourceType::Source: return NodeKind::Source;
    default: return std::nullopt;
  }
}

// A node becomes a lineage node when it builds a relation of its own; ephemeral models have no
// relation name and are inlined into their readers.
bool is_kept(const ManifestNode& node) {
  return kind_of(node.resource_type).has_value() && node.relation_name.has_value();
}

// The manifest keeps its nodes in ascending unique-id order, so a lookup is a binary search.
const ManifestNode* find_node(const std::vector<ManifestNode>& nodes, std::string_view unique_id) {
  auto found = std::lower_bound(nodes.begin(), nodes.end(), unique_id,
                                [](const ManifestNode& node, std::string_view id) { return node.unique_id < id; });
  return found != nodes.end() && found->unique_id == unique_id ? &*found : nullptr;
}

// The node's parents with every node that builds no relation replaced by its own parents, through
// any chain of them; an explicit stack and a seen set, so long or circular chains end.
std::vector<std::string> parents_of(const ManifestNode& node, const std::vector<ManifestNode>& nodes) {
  std::vector<std::string> parents;
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> pending(node.depends_on_nodes.begin(), node.depends_on_nodes.end());
  while (!pending.empty()) {
    const std::string_view id = pending.back();
    pending.pop_back();
    if (!seen.insert(id).second) continue;
    const ManifestNode* parent = find_node(nodes, id);
    if (parent == nullptr || is_kept(*parent)) {
      parents.emplace_back(id);
      continue;
    }
    pending.insert(pending.end(), parent->depends_on_nodes.begin(), parent->depends_on_nodes.end());
  }
  return parents;
}

// The catalog holds names as the warehouse stores them. Where the dialect keeps the case of
// quoted names, folding them again would make a quoted "CustomerID" untraceable, so they stay as
// they are; elsewhere names compare without case and take the dialect's lower case.
std::vector<std::string> catalog_columns(const std::vector<std::string>& stored, const SqlparserAnalyzer& analyzer) {
  if (analyzer.dialect().keeps_quoted_case()) return stored;
  std::vector<std::string> folded;
  folded.reserve(stored.size());
  for (const std::string& name : stored) folded.push_back(analyzer.column_name(name));
  return folded;
}

// dbt gives a source no checksum: what the manifest declares of it stands in, so that a source
// compares equal between two builds exactly when its relation, its declared columns and their
// types, and its freshness and loaded-at settings are the same. Descriptions, tags and meta don't
// count.
std::string source_declaration(const ManifestNode& node) {
  std::vector<std::string> texts;
  texts.reserve(4 + 2 * node.columns.size());
  auto add_optional = [&](const std::optional<std::string>& text) { texts.push_back(text ? "=" + *text : std::string()); };
  texts.emplace_back("source");
  add_optional(node.relation_name);
  add_optional(node.config.loaded_at_field);
  add_optional(node.config.loaded_at_query);
  if (node.config.freshness) {
    nuv_core::json::Writer out;
    out.value(*node.config.freshness);
    texts.push_back("=" + out.text());
  } else {
    texts.emplace_back();
  }
  for (const std::string& column : node.columns) {
    texts.push_back(column);
    const std::string* type = node.column_types.find(column);
    texts.push_back(type != nullptr ? "=" + *type : std::string());
  }
  std::vector<std::string_view> parts(texts.begin(), texts.end());
  return "declared:" + nuv_core::state::length_prefixed_sha256_hex(parts);
}

// The name a node is shown and asked for by: a versioned model's own name and version
// (`sales_summary.v2.1`, whatever the version's form), so each version has one; any other node's
// the end of its id.
std::string node_name(const ManifestNode& node) {
  if (node.version && node.name && !node.name->empty()) return fmt::format("{}.v{}", *node.name, *node.version);
  return nuv_state::failure::short_name(node.unique_id);
}

struct Inputs {
  std::vector<LineageNode> nodes;
  IdMap short_names;
  std::map<std::string, std::optional<std::string>, std::less<>> checksums;
  IdMap relations;
};

// One walk over the manifest in its node order. Compiled SQL and checksums are moved out of a
// manifest that is dropped after the load, and copied from one that others read too.
template <typename TheManifest>
std::expected<Inputs, exit::CliError> lineage_inputs(TheManifest& manifest, const std::optional<Catalog>& catalog,
                                                     const SqlparserAnalyzer& analyzer) {
  constexpr bool shared = std::is_const_v<TheManifest>;
  const auto take = [](auto& text) {
    if constexpr (shared) {
      return text;
    } else {
      return std::move(text);
    }
  };
  Inputs inputs;
  inputs.nodes.reserve(manifest.nodes.size());
  for (auto& node : manifest.nodes) {
    if (node.relation_name) inputs.relations.emplace_hint(inputs.relations.end(), node.unique_id, *node.relation_name);
    if (is_kept(node)) {
      auto relation = analyzer.relation_name(*node.relation_name);
      if (!relation) {
        return std::unexpected(exit::CliError::make(
            exit::ExitCode::Failure, "NUV-E0201",
            fmt::format("{}: {}", node.unique_id, nuv_sdk::error::to_string(relation.error()))));
      }
      LineageNode lineage_node{.name = node.unique_id, .relation = std::move(*relation), .parents = {}, .sql = {},
                               .columns = {}, .kind = *kind_of(node.resource_type)};
      lineage_node.with_parents(parents_of(node, manifest.nodes));
      const bool is_sql = !node.language || *node.language == "sql";
      if (node.resource_type == ResourceType::Model && is_sql && node.compiled_code) {
        lineage_node.sql = take(*node.compiled_code);
      }
      const std::vector<std::string>* listed = catalog ? catalog->column_order.find(node.unique_id) : nullptr;
      if (listed != nullptr) {
        lineage_node.columns = catalog_columns(*listed, analyzer);
      } else if (!node.columns.empty()) {
        lineage_node.with_columns(analyzer, node.columns);
        lineage_node.columns_declared = true;
      }
      inputs.short_names.emplace_hint(inputs.short_names.end(), node.unique_id, node_name(node));
      inputs.nodes.push_back(std::move(lineage_node));
    }
    if constexpr (shared) {
      std::optional<std::string> checksum = node.checksum;
      if (!checksum && node.resource_type == ResourceType::Source) checksum = source_declaration(node);
      inputs.checksums.emplace_hint(inputs.checksums.end(), node.unique_id, std::move(checksum));
    } else {
      if (!node.checksum && node.resource_type == ResourceType::Source) node.checksum = source_declaration(node);
      inputs.checksums.emplace_hint(inputs.checksums.end(), node.unique_id, std::move(node.checksum));
    }
  }
  return inputs;
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

struct Read {
  SqlparserAnalyzer analyzer;
  std::optional<std::string> adapter_type;
  Inputs inputs;
};

// Keeps only what the build and the commands need of the artifacts: moved out of artifacts of
// the load's own, copied from const ones.
template <typename TheArtifacts>
std::expected<Read, exit::CliError> read_artifacts(TheArtifacts& artifacts, const SourceArgs& source) {
  auto dialect = choose_dialect(source, artifacts.manifest);
  if (!dialect) return std::unexpected(std::move(dialect.error()));
  const SqlparserAnalyzer analyzer(*dialect);
  auto inputs = lineage_inputs(artifacts.manifest, artifacts.catalog, analyzer);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if constexpr (std::is_const_v<TheArtifacts>) {
    return Read{analyzer, artifacts.manifest.adapter_type, std::move(*inputs)};
  } else {
    return Read{analyzer, std::move(artifacts.manifest.adapter_type), std::move(*inputs)};
  }
}

// Reads the artifacts and keeps only what the build and the commands need; the manifest and the
// catalog are freed when this returns.
std::expected<Read, exit::CliError> read_project(const std::filesystem::path& target_dir, const SourceArgs& source) {
  auto artifacts = Artifacts::load_with(target_dir, artifact_source(source.artifacts));
  if (!artifacts) return std::unexpected(artifacts_error(artifacts.error()));
  return read_artifacts(*artifacts, source);
}

// Builds the graph of what was read, merges the observed lineage, and keeps the names.
std::expected<Loaded, exit::CliError> built_from(std::chrono::steady_clock::time_point start,
                                                 const std::filesystem::path& target_dir, Read read,
                                                 const SourceArgs& source,
                                                 const nuv_lineage::cache::MemoryCache& cache,
                                                 const nuv_lineage::graph::ColumnGraph* earlier) {
  const SqlparserAnalyzer& analyzer = read.analyzer;

  auto built = nuv_lineage::build::build(read.inputs.nodes, analyzer, cache, earlier);
  if (!built) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Failure, "NUV-E0202", nuv_lineage::build::to_string(built.error())));
  }
  read.inputs.nodes = {};
  const BuildStats stats{built->analyzed, built->cached, built->opaque, built->waves};

  std::optional<ObservedLoad> observed;
  nuv_lineage::graph::ColumnGraph graph = std::move(built->graph);
  if (source.observed) {
    auto lineage = read_observed(*source.observed, source.observed_max_bytes());
    if (!lineage) return std::unexpected(std::move(lineage.error()));
    Merged merged = merge_observed(std::move(graph), *lineage, *source.observed, source.trust_observed, analyzer);
    graph = std::move(merged.graph);
    observed = std::move(merged.load);
  }

  return Loaded{
      .analyzer = analyzer,
      .observed = std::move(observed),
      .graph = std::move(graph),
      .elapsed_ms = whole_ms_since(start),
      .target_dir = target_dir,
      .adapter_type = std::move(read.adapter_type),
      .short_names = std::move(read.inputs.short_names),
      .checksums = std::move(read.inputs.checksums),
      .stats = stats,
      .relations = std::move(read.inputs.relations),
  };
}

exit::CliError no_such_node(std::string_view text) {
  return exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                              fmt::format("no model, seed, snapshot or source is called `{}`", text));
}

}  // namespace

exit::CliError artifacts_error(const nuv_provider_dbt::artifacts::DbtError& error) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", nuv_provider_dbt::artifacts::to_string(error))
      .with_hint(artifacts_hint(error, "run `dbt compile` (and `dbt docs generate` for warehouse columns) first"));
}

ArtifactSource artifact_source(ArtifactsMode mode) {
  switch (mode) {
    case ArtifactsMode::Json: return ArtifactSource::Json;
    case ArtifactsMode::InfoSchema: return ArtifactSource::InfoSchema;
    case ArtifactsMode::Auto: break;
  }
  return ArtifactSource::Auto;
}

std::expected<Loaded, exit::CliError> Loaded::from_dir(const std::filesystem::path& target_dir,
                                                       const SourceArgs& source,
                                                       const nuv_lineage::cache::MemoryCache& cache,
                                                       const nuv_lineage::graph::ColumnGraph* earlier) {
  const auto start = std::chrono::steady_clock::now();
  auto read = read_project(target_dir, source);
  if (!read) return std::unexpected(std::move(read.error()));
  return built_from(start, target_dir, std::move(*read), source, cache, earlier);
}

std::expected<Loaded, exit::CliError> Loaded::from_artifacts(const std::filesystem::path& target_dir,
                                                             Artifacts& artifacts, const SourceArgs& source,
                                                             const nuv_lineage::cache::MemoryCache& cache) {
  const auto start = std::chrono::steady_clock::now();
  auto read = read_artifacts(artifacts, source);
  if (!read) return std::unexpected(std::move(read.error()));
  return built_from(start, target_dir, std::move(*read), source, cache, nullptr);
}

std::expected<Loaded, exit::CliError> Loaded::from_shared_artifacts(const std::filesystem::path& target_dir,
                                                                    const Artifacts& artifacts,
                                                                    const SourceArgs& source,
                                                                    const nuv_lineage::cache::MemoryCache& cache,
                                                                    const std::function<void()>& released,
                                                                    const nuv_lineage::graph::ColumnGraph* earlier) {
  const auto start = std::chrono::steady_clock::now();
  auto read = read_artifacts(artifacts, source);
  released();
  if (!read) return std::unexpected(std::move(read.error()));
  return built_from(start, target_dir, std::move(*read), source, cache, earlier);
}

Summary Loaded::summary() const {
  Summary summary{
      .target_dir = target_dir,
      .dialect = std::string(analyzer.dialect().name()),
      .analyzer = analyzer.analyzer_version(),
      .models_analyzed = stats.analyzed + stats.cached,
      .models_opaque = stats.opaque,
      .waves = stats.waves,
      .elapsed_ms = elapsed_ms,
      .observed = std::nullopt,
  };
  if (observed) summary.observed = ObservedSummary{observed->file, observed->stitched, observed->trusted};
  return summary;
}

std::string Loaded::short_name(std::string_view unique_id) const {
  const auto found = short_names.find(unique_id);
  return found != short_names.end() ? found->second : std::string(unique_id);
}

std::expected<std::string, exit::CliError> Loaded::resolve_node(std::string_view text) const {
  if (graph.node(text) != nullptr) return std::string(text);
  std::vector<std::string_view> matching;
  for (const auto& [unique_id, short_name] : short_names) {
    if (short_name == text) matching.push_back(unique_id);
  }
  if (matching.empty()) return std::unexpected(no_such_node(text));
  if (matching.size() == 1) return std::string(matching.front());
  return std::unexpected(
      exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203", fmt::format("`{}` is ambiguous", text))
          .with_hint(fmt::format("use a unique_id: {}", fmt::join(matching, ", "))));
}

std::string Loaded::column_of(const nuv_lineage::graph::NodeLineage& node, std::string_view typed) const {
  if (std::find(node.columns.begin(), node.columns.end(), typed) != node.columns.end()) return std::string(typed);
  return analyzer.column_name(typed);
}

std::expected<Focus, exit::CliError> Loaded::resolve_focus(std::string_view text) const {
  if (auto whole = resolve_node(text)) return Focus{std::move(*whole), std::nullopt};
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(no_such_node(text));
  const std::string_view model = text.substr(0, dot);
  auto unique_id = resolve_node(model);
  if (!unique_id) return std::unexpected(std::move(unique_id.error()));
  const nuv_lineage::graph::NodeLineage* node = graph.node(*unique_id);
  std::string column = node != nullptr ? column_of(*node, text.substr(dot + 1)) : analyzer.column_name(text.substr(dot + 1));
  if (node != nullptr && std::find(node->columns.begin(), node->columns.end(), column) != node->columns.end()) {
    return Focus{std::move(*unique_id), std::move(column)};
  }
  return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                                              fmt::format("`{}` has no column `{}`", model, column)));
}

const nuv_lineage::cache::MemoryCache& process_cache() {
  static const nuv_lineage::cache::MemoryCache cache;
  return cache;
}

}  // namespace nuv_cli::commands::lineage
