#pragma once
// The one record through which NUV runs the dbt program for one dbt project: which executable,
// with which project, profiles, profile and target, the extra environment dbt runs in, and where
// dbt's own console output goes. Every operation runs dbt synchronously on the caller's thread
// through the child-process layer (process.hpp); none starts a thread.

#include <nuv_provider_dbt/settings.hpp>
#include <nuv_provider_dbt/version.hpp>

#include <nuv_sdk/contracts/probe.hpp>
#include <nuv_sdk/contracts/relations.hpp>
#include <nuv_sdk/error.hpp>
#include <nuv_sdk/provider.hpp>

#include <nuv_core/state/target_identity.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::executor {

using nuv_sdk::error::ProviderError;

// Where dbt's own console output goes.
enum class DbtOutput : std::uint8_t {
  Stderr = 0,   // shown while dbt runs, on this program's standard error
  Capture = 1,  // collected; its last lines become the detail of a failure
};

// One finished dbt invocation.
struct DbtRun {
  std::string stdout_text;  // decoded lossily; empty when standard output was not captured
  std::string tail;         // the last 20 line pieces of everything captured
  bool succeeded = false;   // a normal exit with status 0
};

// The relation check's answer: how many relations dbt looked at and which are missing.
struct RelationCheckAnswer {
  std::uint64_t checked = 0;
  std::set<std::string> missing;
  friend bool operator==(const RelationCheckAnswer&, const RelationCheckAnswer&) = default;
};

class DbtExecutor final : public nuv_sdk::provider::Provider,
                          public nuv_sdk::contracts::relations::RelationInspector,
                          public nuv_sdk::contracts::probe::RelationProbe {
 public:
  DbtExecutor(std::filesystem::path program, std::filesystem::path target_dir, DbtOutput output)
      : program(std::move(program)), target_dir(std::move(target_dir)), output(output) {}

  std::filesystem::path program;
  std::filesystem::path target_dir;
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> profiles_dir;
  std::optional<std::string> target;
  std::optional<std::string> profile;
  std::optional<std::string> vars;
  std::map<std::string, std::string> env;  // extra variables for dbt's environment
  DbtOutput output = DbtOutput::Capture;

  [[nodiscard]] DbtExecutor with_project_dir(std::filesystem::path dir) &&;
  [[nodiscard]] DbtExecutor with_profiles_dir(std::filesystem::path dir) &&;

  // Kind "dbt", name "dbt", version "0.0.1"; relation_existence, relation_probe, run_events.
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;

  // The relation check: one `dbt show` whose inline query asks dbt's adapter for every relation
  // the project builds. One answer per node, in order; a node dbt didn't look at is Unknown.
  [[nodiscard]] std::expected<std::vector<nuv_sdk::contracts::relations::InspectedRelation>, ProviderError> inspect(
      const std::vector<nuv_sdk::contracts::executor::RequestedNode>& nodes) const override;

  // The relation probe through dbt is not part of this executor yet: it always fails.
  [[nodiscard]] std::expected<std::vector<nuv_sdk::contracts::probe::ProbedSource>, ProviderError> probe(
      const nuv_sdk::contracts::probe::ProbeRequest& request,
      const std::vector<nuv_sdk::contracts::changes::RequestedSource>& sources) const override;

  // `dbt --version`, captured: the version, none when it prints none NUV can read, or a failure.
  [[nodiscard]] std::expected<std::optional<version::DbtVersion>, ProviderError> dbt_version() const;

  // The target check: `dbt compile --inline` of a snippet that prints the active target, in the
  // side directory `nuv-target-check`. Doesn't connect to the warehouse.
  [[nodiscard]] std::expected<nuv_core::state::TargetIdentity, ProviderError> target_identity() const;

  // The target directory made absolute without touching the file system; unchanged when the
  // current directory can't be read; empty for an empty target directory.
  [[nodiscard]] std::filesystem::path target_path() const;
  // `target_path` joined with a file name.
  [[nodiscard]] std::filesystem::path artifact(std::string_view file) const;
  // "{message}:\n{detail}", or "{message}; see dbt's output above" when the detail is blank.
  [[nodiscard]] static ProviderError failure(std::string_view message, std::string_view detail);
  // The command line as logs show it, the value of --vars withheld.
  [[nodiscard]] std::string display(const std::vector<std::string>& args) const;
  // The arguments every invocation shares: --target-path, project, profiles, profile, target,
  // --vars and the override flags.
  [[nodiscard]] std::vector<std::string> common_args_in(std::string_view command,
                                                        const std::filesystem::path& directory) const;
  // The DBT_* variables of the process environment with `env` over them.
  [[nodiscard]] settings::EnvReport env_report() const;
  // The refusal of a set refused variable, or none.
  [[nodiscard]] std::optional<ProviderError> refuse_env() const;
  // Runs dbt once to its end with the given arguments (the sub-command first).
  [[nodiscard]] std::expected<DbtRun, ProviderError> invoke_with(const std::vector<std::string>& args,
                                                                 bool capture_stdout) const;
  // The child's whole environment: this process's minus NUV's own options, then `env` over it.
  [[nodiscard]] std::vector<std::string> child_environment() const;
  // Prepares a side directory of the target directory for an auxiliary run.
  [[nodiscard]] std::expected<std::filesystem::path, ProviderError> side_directory(std::string_view name,
                                                                                   std::string_view label) const;
};

// The relation check's inline query.
extern const std::string_view k_relation_check_query;
// The target check's inline snippet.
extern const std::string_view k_target_check_snippet;

// The `checked` count and missing ids of the relation check's output, or a message.
[[nodiscard]] std::expected<RelationCheckAnswer, std::string> parse_relation_check(std::string_view output);

// The last 20 line pieces of a captured text, joined with line feeds.
[[nodiscard]] std::string output_tail(std::string_view captured);

}  // namespace nuv_provider_dbt::executor
