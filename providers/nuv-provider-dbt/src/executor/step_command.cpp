// The build step's command line: exact selectors of the requested nodes and their sources'
// tests, the step's own flags, the arguments every invocation shares, then what the user passes
// through. Everything that could make dbt run other nodes than planned is refused first.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/executor/pass_through.hpp>
#include <nuv_provider_dbt/executor/quiet_filter.hpp>
#include <nuv_provider_dbt/executor/step_helpers.hpp>
#include <nuv_provider_dbt/fingerprint/fingerprint.hpp>
#include <nuv_provider_dbt/selection/exact.hpp>

#include "util/trim.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_provider_dbt::executor {
namespace {

using artifacts::ResourceType;
using nuv_sdk::contracts::executor::ExecutionMode;
using nuv_sdk::contracts::executor::ExecutionRequest;

// The dbt sub-command of a step. A run of only models, only seeds or only snapshots uses their
// own command; any mix is a build without tests.
std::string_view command_word(ExecutionMode mode, const std::vector<std::string>& node_ids, const NodeLookup& nodes) {
  if (mode == ExecutionMode::Build) return "build";
  if (mode == ExecutionMode::Test) return "test";
  // Only a run step gets this far. Ids that the lookup doesn't know add no type, so a request of
  // unknown ids alone leaves the set empty and falls back to "build", as does a model together
  // with a seed.
  const std::set<ResourceType> types = requested_resource_types(node_ids, nodes);
  if (types.size() != 1) return "build";
  switch (*types.begin()) {
    case ResourceType::Model: return "run";
    case ResourceType::Seed: return "seed";
    case ResourceType::Snapshot: return "snapshot";
    default: return "build";
  }
}

// The tests that run without what they test being built: those of the requested sources and of
// the nodes tested on the builds they have, sorted and each once. Unit tests never run here: dbt
// runs them only with a build of their model.
std::vector<std::string> check_test_ids(const std::vector<std::string>& ids, const fingerprint::CheckIndex& checks) {
  if (ids.empty()) return {};
  std::vector<std::string> tests = planned_test_ids(ids, checks);
  // A test can cover two of the ids and is then listed twice. Sorting puts equal ids side by side,
  // which `unique` needs: b, a, b becomes a, b.
  std::sort(tests.begin(), tests.end());
  tests.erase(std::unique(tests.begin(), tests.end()), tests.end());
  return tests;
}

// Works for the request's nodes, sources and tested nodes alike, as it needs nothing but a
// `unique_id`; order and duplicates are kept.
template <class Requested>
std::vector<std::string> ids_of(const std::vector<Requested>& requested) {
  std::vector<std::string> ids;
  ids.reserve(requested.size());
  for (const Requested& item : requested) ids.push_back(item.unique_id);
  return ids;
}

// " False " is trimmed and lowered to "false" and counts as no, and so does an empty value. Any
// other text counts as yes. Only ASCII letters are lowered, so the locale has no say.
bool is_no(std::string_view value) {
  std::string lowered(trim(value));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered.empty() || lowered == "0" || lowered == "no" || lowered == "false";
}

}  // namespace

// An unset variable means no full refresh, the same as a value that says no.
bool DbtExecutor::full_refresh_env() const {
  const std::optional<std::string> value = variable("DBT_FULL_REFRESH");
  return value && !is_no(*value);
}

// The first source that has a value decides: an explicit `--log-level` argument, then a quiet
// switch, then DBT_LOG_LEVEL, then Info. Only the level for echoing messages comes from here.
events::LogLevel DbtExecutor::echo_level(const std::vector<std::string>& engine_args) const {
  std::optional<std::string> value;
  // Stops at the first level found, so later `--log-level` arguments are ignored. A `--log-level`
  // that ends the list has no value and is passed over.
  for (std::size_t at = 0; at < engine_args.size() && !value; ++at) {
    const std::string& arg = engine_args[at];
    if (arg == "--log-level" && at + 1 < engine_args.size()) value = engine_args[at + 1];
    if (arg.starts_with("--log-level=")) value = arg.substr(std::string_view("--log-level=").size());
  }
  if (!value) {
    const bool quiet = std::any_of(engine_args.begin(), engine_args.end(),
                                   [](const std::string& arg) { return arg == "--quiet" || is_quiet_cluster(arg); });
    if (quiet) return events::LogLevel::Error;
    value = variable("DBT_LOG_LEVEL");
    // A value that isn't valid UTF-8 is dropped as if unset, unless `env` itself holds the
    // variable; then it goes on to the parser.
    if (value && !env.contains("DBT_LOG_LEVEL") && !nuv_core::text::is_valid_utf8(*value)) value.reset();
  }
  if (!value) return events::LogLevel::Info;
  // dbt's debug messages are never echoed: the step always makes dbt log at debug level.
  const std::optional<events::LogLevel> level = events::parse_log_level(*value);
  // An unknown level name ends at Info, just like debug.
  if (!level || *level == events::LogLevel::Debug) return events::LogLevel::Info;
  return *level;
}

// Checks the request, works out the exact selection, refuses what must not be passed on, and only
// then assembles the arguments. The last part records what `step_result` needs to judge the run.
// Nothing is started here.
std::expected<StepCommand, ProviderError> DbtExecutor::step_command(const ExecutionRequest& request) const {
  // Sources and tested nodes contribute only tests, and a run step has none, so without nodes such
  // a request is as empty as one that names nothing.
  if (request.nodes.empty() &&
      ((request.sources.empty() && request.tested.empty()) || request.mode == ExecutionMode::Run)) {
    return std::unexpected(ProviderError::failed("nothing to execute: the request names no nodes"));
  }
  auto manifest = artifacts::Manifest::read(artifact("manifest.json"));
  if (!manifest) {
    return std::unexpected(ProviderError::failed(
        fmt::format("can't read the manifest to select nodes exactly: {}", artifacts::to_string(manifest.error()))));
  }
  const std::vector<std::string> node_ids = ids_of(request.nodes);
  std::vector<std::string> test_ids;
  std::vector<std::string> tested_ids;
  // The index is built only when there are tests to look up. In a run step both lists stay empty,
  // whatever sources the request names.
  if (request.mode != ExecutionMode::Run && (!request.sources.empty() || !request.tested.empty())) {
    const fingerprint::CheckIndex checks(*manifest);
    test_ids = check_test_ids(ids_of(request.sources), checks);
    tested_ids = check_test_ids(ids_of(request.tested), checks);
  }
  // Each list has no duplicates of its own tests, but a test that covers both a requested source
  // and a tested node is in both lists and so appears twice here.
  std::vector<std::string> selection = node_ids;
  selection.insert(selection.end(), test_ids.begin(), test_ids.end());
  selection.insert(selection.end(), tested_ids.begin(), tested_ids.end());
  // Any requested node makes the selection non-empty, so this is reached only when sources or
  // tested nodes were asked for and no test covers them.
  if (selection.empty()) {
    return std::unexpected(ProviderError::failed(request.tested.empty()
                                                     ? "nothing to execute: the requested sources have no tests"
                                                     : "nothing to execute: the requested sources and nodes have no "
                                                       "tests"));
  }

  auto selectors = selection::exact_selectors(*manifest, selection);
  if (!selectors) {
    return std::unexpected(
        ProviderError::failed(fmt::format("can't select exactly the planned nodes: {}", selectors.error())));
  }
  // These arguments are appended unchanged to the command line further down, so they have to be
  // refused before that.
  if (std::optional<std::string> refusal = pass_through_refusal(request.engine_args)) {
    return std::unexpected(ProviderError::failed(std::move(*refusal)));
  }
  if (std::optional<ProviderError> refused = refuse_env()) return std::unexpected(std::move(*refused));

  const std::string_view command = command_word(request.mode, node_ids, NodeLookup(manifest->nodes));
  StepCommand step;
  step.args = {std::string(command), "--select"};
  step.args.insert(step.args.end(), selectors->begin(), selectors->end());
  // Either the request or the environment is enough to ask for a full refresh; snapshot and test
  // steps never get the flag.
  if ((request.full_refresh || full_refresh_env()) && command != "snapshot" && command != "test") {
    step.args.emplace_back("--full-refresh");
  }
  // A run of mixed types has to use `build`, which would also run the tests of the selected nodes.
  // For a model and a seed the command becomes `build --select ... --exclude-resource-type test
  // --exclude-resource-type unit_test`.
  if (request.mode == ExecutionMode::Run && command == "build") {
    for (const char* type : {"test", "unit_test"}) {
      step.args.emplace_back("--exclude-resource-type");
      step.args.emplace_back(type);
    }
  }
  for (std::string& arg : common_args_in(command, target_path())) step.args.push_back(std::move(arg));
  step.args.insert(step.args.end(), request.engine_args.begin(), request.engine_args.end());

  step.run_results_path = artifact("run_results.json");
  // Has to be read before dbt starts, because the run replaces the file. `step_result` compares
  // this id with the new one to tell fresh results from leftovers; without a readable earlier file
  // it isn't set.
  if (auto previous = runs::RunResults::read(step.run_results_path)) step.previous_invocation_id = previous->invocation_id;
  // The count is all or nothing: with three requested sources, it is 3 as soon as one of them has
  // a test, and 0 when none has. The tested nodes below are counted the same way.
  const std::size_t sources = test_ids.empty() ? 0 : request.sources.size();
  if (request.mode == ExecutionMode::Test) {
    step.step = DbtStep{DbtStep::Test{request.nodes.size(), sources}};
  } else {
    const std::size_t tested = tested_ids.empty() ? 0 : request.tested.size();
    step.step =
        DbtStep{DbtStep::Run{request.mode == ExecutionMode::Build, request.nodes.size(), sources, command, tested}};
  }
  // Taken from the manifest as it was before the run, the same one the selection was made from.
  step.checks = events::coverage(*manifest);
  return step;
}

}  // namespace nuv_provider_dbt::executor
