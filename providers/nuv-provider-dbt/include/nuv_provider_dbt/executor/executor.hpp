#pragma once
// The one record through which NUV runs the dbt program for one dbt project: which executable,
// with which project, profiles, profile and target, the extra environment dbt runs in, where
// dbt's own console output goes, the listeners told what dbt is doing, and the stop request that
// ends a run early. Every operation runs dbt synchronously on the caller's thread through the
// child-process layer (process.hpp); none starts a thread. A stop request ends dbt at once
// (SIGTERM to its process group, SIGKILL after a second's grace) and the operation fails with
// "dbt was stopped".

#include <nuv_provider_dbt/events/coverage.hpp>
#include <nuv_provider_dbt/events/dbt_line.hpp>
#include <nuv_provider_dbt/events/log_level.hpp>
#include <nuv_provider_dbt/executor/node_output.hpp>
#include <nuv_provider_dbt/executor/process.hpp>
#include <nuv_provider_dbt/executor/settings.hpp>
#include <nuv_provider_dbt/executor/version.hpp>
#include <nuv_provider_dbt/project/settings_files.hpp>
#include <nuv_provider_dbt/runs/run_results.hpp>
#include <nuv_provider_dbt/state_export/export.hpp>

#include <nuv_sdk/contracts/executor.hpp>
#include <nuv_sdk/contracts/probe.hpp>
#include <nuv_sdk/contracts/relations.hpp>
#include <nuv_sdk/error.hpp>
#include <nuv_sdk/provider.hpp>

#include <nuv_core/state/target_identity.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_provider_dbt::events {
class Bridge;
}  // namespace nuv_provider_dbt::events

namespace nuv_provider_dbt::executor {

using nuv_sdk::error::ProviderError;

// Where dbt's own console output goes.
enum class DbtOutput : std::uint8_t {
  Stderr = 0,   // shown while dbt runs, on this program's standard error
  Capture = 1,  // collected; its last lines become the detail of a failure
};

// "Stderr" or "Capture", as the log shows the mode.
[[nodiscard]] std::string_view to_string(DbtOutput output);

// What the executor is about to run, handed to the step listener once before each invocation.
struct DbtStep {
  struct SourceFreshness {
    friend bool operator==(const SourceFreshness&, const SourceFreshness&) = default;
  };
  struct Compile {
    bool after_build = false;  // the compile after a build, into its side directory
    friend bool operator==(const Compile&, const Compile&) = default;
  };
  struct Run {
    bool with_tests = false;     // the step also runs the nodes' own tests
    std::size_t nodes = 0;       // the nodes the request names
    std::size_t sources = 0;     // the sources whose tests run with them (0 otherwise)
    std::string_view command;    // the dbt sub-command, a literal such as "build"
    std::size_t tested = 0;      // the reused nodes whose tests run with them
    friend bool operator==(const Run&, const Run&) = default;
  };
  struct Test {
    std::size_t nodes = 0;
    std::size_t sources = 0;
    friend bool operator==(const Test&, const Test&) = default;
  };
  struct TargetCheck {
    friend bool operator==(const TargetCheck&, const TargetCheck&) = default;
  };
  struct RelationCheck {
    std::size_t nodes = 0;  // the entries asked about
    friend bool operator==(const RelationCheck&, const RelationCheck&) = default;
  };
  struct RelationProbe {
    std::size_t sources = 0;  // the sources asked about
    friend bool operator==(const RelationProbe&, const RelationProbe&) = default;
  };

  std::variant<SourceFreshness, Compile, Run, Test, TargetCheck, RelationCheck, RelationProbe> value;
  friend bool operator==(const DbtStep&, const DbtStep&) = default;
};

// The variant's name: "SourceFreshness", "Compile", "Run", "Test", "TargetCheck", "RelationCheck",
// "RelationProbe".
[[nodiscard]] std::string_view step_name(const DbtStep& step);

// Listeners are shared: a copy of the executor calls the same callbacks. They may be called from
// any thread, one call at a time, on the thread that runs the operation.
using StepListener = std::shared_ptr<const std::function<void(DbtStep)>>;
using LineListener = std::shared_ptr<const std::function<void(events::DbtLine)>>;

// One finished dbt invocation.
struct DbtRun {
  std::string stdout_text;  // decoded lossily; empty when standard output was not captured
  std::string tail;         // the last 20 line pieces of everything captured
  bool succeeded = false;   // a normal exit with status 0
};

// One build step's dbt command line, and what reading its results needs afterwards.
struct StepCommand {
  std::vector<std::string> args;  // without the program; the request's engine arguments last
  std::filesystem::path run_results_path;  // run_results.json in the absolute target directory
  // The invocation id run_results.json held before the step; none when it had none or was missing.
  std::optional<std::string> previous_invocation_id;
  DbtStep step;             // Run (build and run modes) or Test
  events::Coverage checks;  // the checks of the manifest dbt's selection was made from
};

// A step's report with the results it was read from, for the events bridge.
struct StepResult {
  nuv_sdk::contracts::executor::ExecutionReport report;
  runs::RunResults results;
};

// The relation check's answer: how many relations dbt looked at and which are missing.
struct RelationCheckAnswer {
  std::uint64_t checked = 0;
  std::set<std::string> missing;
  friend bool operator==(const RelationCheckAnswer&, const RelationCheckAnswer&) = default;
};

class DbtExecutor final : public nuv_sdk::provider::Provider,
                          public nuv_sdk::contracts::executor::Executor,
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
  StepListener on_step;
  LineListener on_line;
  DbtOutput output = DbtOutput::Capture;
  // A request on it ends a running dbt and fails the operation; an empty token never stops.
  std::stop_token stop;
  // In Stderr mode, the last 20 line pieces of what a failed collected invocation showed (its
  // output went to standard error, not into the error's text), for explaining the failure;
  // emptied when an invocation starts. Shared by clones.
  std::shared_ptr<std::string> shown_output = std::make_shared<std::string>();
  // In Capture mode, what dbt said of each failing node during the last build or test step (see
  // `NodeOutput`); emptied when such a step starts. Shared by clones.
  std::shared_ptr<NodeOutput> node_output = std::make_shared<NodeOutput>();
  // Set once a stop request has ended a running dbt; shared by clones. A stop requested while no
  // dbt ran (before one started, after it exited) leaves it clear.
  std::shared_ptr<std::atomic<bool>> stopped_dbt = std::make_shared<std::atomic<bool>>(false);
  [[nodiscard]] bool dbt_was_stopped() const { return stopped_dbt && stopped_dbt->load(); }

  [[nodiscard]] DbtExecutor with_project_dir(std::filesystem::path dir) &&;
  [[nodiscard]] DbtExecutor with_profiles_dir(std::filesystem::path dir) &&;
  [[nodiscard]] DbtExecutor with_step_listener(std::function<void(DbtStep)> listener) &&;
  [[nodiscard]] DbtExecutor with_line_listener(std::function<void(events::DbtLine)> listener) &&;

  // Kind "dbt", name "dbt", version "0.0.1"; relation_existence, relation_probe, run_events.
  [[nodiscard]] nuv_sdk::provider::ProviderInfo info() const override;

  // The relation check: one `dbt show` whose inline query asks dbt's adapter for every relation
  // the project builds, in the side directory `nuv-relation-check`. One answer per node, in
  // order; a node dbt didn't look at is Unknown ("dbt didn't check it").
  [[nodiscard]] std::expected<std::vector<nuv_sdk::contracts::relations::InspectedRelation>, ProviderError> inspect(
      const std::vector<nuv_sdk::contracts::executor::RequestedNode>& nodes) const override;

  // The relation probe: one `dbt show` whose inline query runs the request's statements against
  // every source of the project, in the side directory `nuv-relation-probe`. One answer per
  // requested source, in order. A kind, format or column that isn't a plain identifier fails
  // before dbt starts.
  [[nodiscard]] std::expected<std::vector<nuv_sdk::contracts::probe::ProbedSource>, ProviderError> probe(
      const nuv_sdk::contracts::probe::ProbeRequest& request,
      const std::vector<nuv_sdk::contracts::changes::RequestedSource>& sources) const override;

  // Preparation before planning: `dbt source freshness` when asked, then `dbt compile`.
  [[nodiscard]] std::expected<nuv_sdk::contracts::executor::Preparation, ProviderError> prepare(
      nuv_sdk::contracts::executor::PrepareOptions options) const override;
  // `dbt compile` once a build is done, of exactly the given nodes (exact selectors judged on
  // `manifest`), or of the whole project when none are given, in the side directory
  // `nuv-compiled`: their code as dbt compiles it from now on (an incremental model whose table
  // now exists compiles its incremental branch). The manifest it writes holds compiled code only
  // for what it compiled. Gives its path.
  [[nodiscard]] std::expected<std::filesystem::path, ProviderError> compile_after_build(
      const artifacts::Manifest& manifest, const std::optional<std::vector<std::string>>& nodes) const;
  // The settings files dbt reads with this executor's settings: dbt_project.yml of the project
  // (--project-dir or DBT_PROJECT_DIR, else the working directory) and of its packages, and
  // profiles.yml in --profiles-dir or DBT_PROFILES_DIR, else in each place dbt may look (the
  // working directory, the project, ~/.dbt).
  [[nodiscard]] settings_files::SettingsFiles settings_files() const;

  // The build step: one dbt invocation of exactly the request's nodes (and its sources' tests),
  // dbt's JSON log lines turned into run events as dbt prints them, and the report read from its
  // results. Fails before dbt starts when the request can't be run exactly (see
  // `step_command`); a dbt that fails to start, to finish or to write results ends the run's
  // events with outcome `unknown`. A stop request kills dbt and sends no closing event.
  [[nodiscard]] std::expected<nuv_sdk::contracts::executor::ExecutionReport, ProviderError> execute_with_events(
      const nuv_sdk::contracts::executor::ExecutionRequest& request,
      nuv_sdk::contracts::run_events::RunEventSink& sink) const override;

  // The step's dbt arguments and facts, or why it can't run: nothing to execute, an unreadable
  // manifest, nodes that can't be selected exactly, a refused pass-through option or a refused
  // environment variable. Reads the target directory's manifest and run results; starts nothing.
  [[nodiscard]] std::expected<StepCommand, ProviderError> step_command(
      const nuv_sdk::contracts::executor::ExecutionRequest& request) const;
  // The report of a step whose dbt has exited, from its fresh run_results.json and (for the
  // checks each node passed) the run's own manifest; fails when dbt wrote no new results.
  [[nodiscard]] std::expected<StepResult, ProviderError> step_result(
      const nuv_sdk::contracts::executor::ExecutionRequest& request, const StepCommand& command,
      std::string_view display, bool succeeded, std::string_view tail) const;
  // Whether DBT_FULL_REFRESH asks for a full refresh: its value in `env`, else in the process
  // environment; unset, blank, "0", "no" and "false" (any case) don't.
  [[nodiscard]] bool full_refresh_env() const;
  // The lowest level of dbt's own messages shown during a step: the engine arguments' log level,
  // else `error` for a quiet switch, else DBT_LOG_LEVEL; never below `info`.
  [[nodiscard]] events::LogLevel echo_level(const std::vector<std::string>& engine_args) const;

  // `dbt --version`, captured: the version, none when it prints none NUV can read, or a failure.
  [[nodiscard]] std::expected<std::optional<version::DbtVersion>, ProviderError> dbt_version() const;

  // The target check: `dbt compile --inline` of a snippet that prints the active target, in the
  // side directory `nuv-target-check`. Doesn't connect to the warehouse.
  [[nodiscard]] std::expected<nuv_core::state::TargetIdentity, ProviderError> target_identity() const;

  // The relations as dbt resolved them in the last relation check's run (its side directory's
  // manifest), by unique id; only meaningful after a relation check in the same target directory.
  [[nodiscard]] std::expected<std::map<std::string, exporting::RelationFields, std::less<>>, ProviderError>
  checked_relations() const;

  // The target directory made absolute without touching the file system; unchanged when the
  // current directory can't be read; empty for an empty target directory.
  [[nodiscard]] std::filesystem::path target_path() const;
  // `target_path` joined with a file name.
  [[nodiscard]] std::filesystem::path artifact(std::string_view file) const;
  // "{message}:\n{detail}", or "{message}; see dbt's output above" when the detail is blank.
  [[nodiscard]] static ProviderError failure(std::string_view message, std::string_view detail);
  // Hands the step to the step listener, when there is one.
  void step(const DbtStep& report) const;
  // The command line as logs show it, the value of --vars withheld.
  [[nodiscard]] std::string display(const std::vector<std::string>& args) const;
  // The child for these arguments (the sub-command first), not started: the program, the
  // arguments and the child's environment; both output streams are left to the caller.
  [[nodiscard]] process::Spawn command(const std::vector<std::string>& args) const;
  // The arguments every invocation shares: --target-path, project, profiles, profile, target,
  // --vars and the override flags.
  [[nodiscard]] std::vector<std::string> common_args_in(std::string_view command,
                                                        const std::filesystem::path& directory) const;
  // A dbt setting variable: its value in `env` (where an empty value counts as unset and hides
  // the process environment), else in the process environment when not empty.
  [[nodiscard]] std::optional<std::string> variable(const std::string& name) const;
  // The DBT_* variables of the process environment with `env` over them.
  [[nodiscard]] settings::EnvReport env_report() const;
  // The refusal of a set refused variable, or none.
  [[nodiscard]] std::optional<ProviderError> refuse_env() const;
  // "{name} is set: NUV passes {flag} to dbt, so it has no effect on this run", one per set
  // variable NUV overrides, in name order.
  [[nodiscard]] std::vector<std::string> env_warnings() const;
  // Runs dbt once to its end with the given arguments (the sub-command first), standard output
  // kept whole when `capture_stdout`; the tail is kept however much dbt prints.
  [[nodiscard]] std::expected<DbtRun, ProviderError> invoke_with(const std::vector<std::string>& args,
                                                                 bool capture_stdout) const;
  // `invoke_with` without keeping standard output: only `succeeded` and `tail` are filled, and
  // the memory used stays bounded by the tail.
  [[nodiscard]] std::expected<DbtRun, ProviderError> invoke(const std::vector<std::string>& args) const;
  // The child's whole environment: this process's minus NUV's own options, then `env` over it.
  [[nodiscard]] std::vector<std::string> child_environment() const;
  // Prepares a side directory of the target directory for an auxiliary run.
  [[nodiscard]] std::expected<std::filesystem::path, ProviderError> side_directory(std::string_view name,
                                                                                   std::string_view label) const;

 private:
  [[nodiscard]] std::expected<DbtRun, ProviderError> run_dbt(const std::vector<std::string>& args, bool pipe_stdout,
                                                             bool keep_stdout) const;
  // dbt with its standard output read line by line into the bridge; `tail` holds the last shown
  // lines and standard error (in Capture mode).
  [[nodiscard]] std::expected<DbtRun, ProviderError> invoke_streaming(const std::vector<std::string>& args,
                                                                      events::Bridge& bridge) const;
};

// The relation check's inline query.
extern const std::string_view k_relation_check_query;
// The target check's inline snippet.
extern const std::string_view k_target_check_snippet;
// The relation probe's query template, with its markers @STATEMENTS@, @KINDS@, @FORMAT@ and
// @PLACEHOLDER@.
extern const std::string_view k_probe_template;

// The `checked` count and missing ids (percent-decoded) of the relation check's output, or a
// message.
[[nodiscard]] std::expected<RelationCheckAnswer, std::string> parse_relation_check(std::string_view output);

// The probe's inline query for the request, or the invalid-probe error of the first kind, format
// or column that isn't a plain identifier.
[[nodiscard]] std::expected<std::string, nuv_sdk::contracts::probe::InvalidProbe> fill_template(
    const nuv_sdk::contracts::probe::ProbeRequest& request);

}  // namespace nuv_provider_dbt::executor
