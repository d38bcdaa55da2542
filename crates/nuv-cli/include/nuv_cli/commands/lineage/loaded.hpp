#pragma once
// The one way a command loads a project for column lineage: read the dbt artifacts of a target
// directory, choose the SQL dialect, turn the manifest's nodes into the engine's input records,
// build the column graph, optionally merge lineage the warehouse observed, and keep what the
// commands need to answer questions by node name. Also the lineage source options shared by the
// commands that load this way, the load summary every lineage report carries, and the lookup of a
// node (or a node and column) from what a user typed.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_provider_sqlparser/analyzer.hpp>

#include <nuv_lineage/cache/lineage_cache.hpp>
#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_sdk/contracts/observed_lineage.hpp>

#include <nuv_core/json/writer.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {
struct Artifacts;
enum class ArtifactSource : std::uint8_t;
}  // namespace nuv_provider_dbt::artifacts

namespace nuv_cli::commands::lineage {

// Which dbt artifacts to read, in option order.
enum class ArtifactsMode : std::uint8_t { Auto = 0, Json = 1, InfoSchema = 2 };

// "auto", "json", "info-schema".
[[nodiscard]] std::string_view to_string(ArtifactsMode mode);

// The mode as `Artifacts::load_with` takes it.
[[nodiscard]] nuv_provider_dbt::artifacts::ArtifactSource artifact_source(ArtifactsMode mode);

// The lineage source options of `lineage`, `mcp` and `serve`.
struct SourceArgs {
  static constexpr std::uint64_t k_default_observed_mib = 256;

  std::optional<std::string> dialect;
  std::optional<std::filesystem::path> observed;
  bool trust_observed = false;
  ArtifactsMode artifacts = ArtifactsMode::Auto;
  // The largest observed-lineage export read, in MiB, when --observed-max-mib gave one.
  std::optional<std::uint64_t> observed_max_mib;

  // Adds --project-dir, --target-dir, --artifacts, --dialect, --observed and --trust-observed
  // (which needs --observed), in this order, and the hidden --observed-max-mib that the refusal
  // of a larger export names.
  [[nodiscard]] static cli::Command augment_args(cli::Command command);
  // Reads them back; an artifacts text other than "json" and "info-schema" is auto.
  [[nodiscard]] static SourceArgs from_arg_matches(const cli::Matches& matches);
  // The bound on the observed-lineage export, in bytes: the option's, else 256 MiB.
  [[nodiscard]] std::uint64_t observed_max_bytes() const;
};

// The counts of one lineage build.
struct BuildStats {
  std::uint64_t analyzed = 0;  // models analysed afresh
  std::uint64_t cached = 0;    // models whose analysis came from the cache
  std::uint64_t opaque = 0;
  std::uint64_t waves = 0;
  friend bool operator==(const BuildStats&, const BuildStats&) = default;
};

struct ObservedSummary {
  std::filesystem::path file;
  std::vector<std::string> stitched;
  bool trusted = false;
};

// What every lineage report carries under `summary`.
struct Summary {
  std::filesystem::path target_dir;
  std::string dialect;   // the dialect's canonical name
  std::string analyzer;  // the analyzer's version text
  std::uint64_t models_analyzed = 0;
  std::uint64_t models_opaque = 0;
  std::uint64_t waves = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<ObservedSummary> observed;  // left out of the JSON when absent

  // {target_dir, dialect, analyzer, models_analyzed, models_opaque, waves, elapsed_ms[, observed]};
  // paths as their text (callers refuse non-UTF-8 paths before writing JSON).
  void write_json(nuv_core::json::Writer& out) const;
  // The paths the summary names, for the JSON check of the reports that carry it.
  [[nodiscard]] std::vector<std::filesystem::path> paths() const;
};

// The rows "artifacts", "dialect", "models" and, with observed lineage, "observed" that open
// every lineage text view.
[[nodiscard]] present::view::ViewNode summary_lines(const Summary& summary);

// What was merged from observed lineage.
struct ObservedLoad {
  std::filesystem::path file;
  std::vector<std::string> stitched;  // the opaque models observed lineage filled in
  bool trusted = false;
  nuv_sdk::contracts::observed_lineage::ObservedLineage lineage;  // normalised
  nuv_lineage::graph::ColumnGraph static_graph;  // the graph from SQL alone, before the merge
};

// A MODEL or MODEL.COLUMN a user named.
struct Focus {
  std::string node;                   // a unique id
  std::optional<std::string> column;  // one of the node's columns
  friend bool operator==(const Focus&, const Focus&) = default;
};

using IdMap = std::map<std::string, std::string, std::less<>>;

// One loaded project; nothing changes it after loading, so it may be shared between threads.
struct Loaded {
  nuv_provider_sqlparser::SqlparserAnalyzer analyzer;
  std::optional<ObservedLoad> observed;
  nuv_lineage::graph::ColumnGraph graph;  // the merged graph when observed lineage was read
  std::uint64_t elapsed_ms = 0;
  std::filesystem::path target_dir;
  std::optional<std::string> adapter_type;
  // Every node of the graph: the text after the last "." of its id, or "{name}.v{N}" for a
  // versioned model, so that each version can be named.
  IdMap short_names;
  // Every manifest node, of any resource type: its checksum, when it has one; for a source, which
  // dbt gives none, a digest of what the manifest declares of it.
  std::map<std::string, std::optional<std::string>, std::less<>> checksums;
  BuildStats stats;
  // Every manifest node that has a relation name: that name as written in the manifest.
  IdMap relations;

  // Loads the target directory; `cache` keeps analyses between loads, and `earlier`, when given,
  // is the graph of an earlier load over that cache, whose indexes the new graph shares where its
  // nodes are as they were (the same graph either way). Fails with NUV-E0201 for artifacts or an
  // observed-lineage file that can't be read and for a relation name that doesn't parse,
  // NUV-E0203 for an unknown dialect, NUV-E0202 for a failed build.
  [[nodiscard]] static std::expected<Loaded, exit::CliError> from_dir(
      const std::filesystem::path& target_dir, const SourceArgs& source, const nuv_lineage::cache::MemoryCache& cache,
      const nuv_lineage::graph::ColumnGraph* earlier = nullptr);
  // The same from the artifacts of `target_dir` read already (in `source`'s artifacts mode), for
  // a command that needs them too: their compiled SQL, checksums and adapter type are moved out,
  // the rest is left as it is. The time taken counts from this call.
  [[nodiscard]] static std::expected<Loaded, exit::CliError> from_artifacts(
      const std::filesystem::path& target_dir, nuv_provider_dbt::artifacts::Artifacts& artifacts,
      const SourceArgs& source, const nuv_lineage::cache::MemoryCache& cache);

  // The same from artifacts that another part of the command reads at the same time: nothing of
  // them is changed (what the load keeps is copied), and `released` is called, on every road,
  // once the load reads them no more, before the build.
  [[nodiscard]] static std::expected<Loaded, exit::CliError> from_shared_artifacts(
      const std::filesystem::path& target_dir, const nuv_provider_dbt::artifacts::Artifacts& artifacts,
      const SourceArgs& source, const nuv_lineage::cache::MemoryCache& cache, const std::function<void()>& released,
      const nuv_lineage::graph::ColumnGraph* earlier = nullptr);

  [[nodiscard]] Summary summary() const;
  // The node's short name, or the id itself for one that has none.
  [[nodiscard]] std::string short_name(std::string_view unique_id) const;
  // A unique id of the graph, or the one node whose short name is the text. Fails (NUV-E0203)
  // when nothing or more than one node has that name.
  [[nodiscard]] std::expected<std::string, exit::CliError> resolve_node(std::string_view text) const;
  // A node named whole, else MODEL.COLUMN split at the last "."; the column as the node has it
  // (as typed when it matches exactly, else folded to the dialect's case). Fails with NUV-E0203.
  [[nodiscard]] std::expected<Focus, exit::CliError> resolve_focus(std::string_view text) const;
  // One of the node's known columns under the name as typed, else folded to the dialect's case;
  // the folded name when neither is one of them.
  [[nodiscard]] std::string column_of(const nuv_lineage::graph::NodeLineage& node, std::string_view typed) const;
};

// The lineage cache of the whole process: created empty on first use, kept until the process
// ends, so repeated loads in one process reuse earlier analyses.
[[nodiscard]] const nuv_lineage::cache::MemoryCache& process_cache();

// "--target-dir={dir}" and "--artifacts={mode}", for the command lines the MCP tools suggest.
[[nodiscard]] std::vector<std::string> target_cli_args(const std::filesystem::path& target_dir,
                                                       std::string_view artifacts);

}  // namespace nuv_cli::commands::lineage
