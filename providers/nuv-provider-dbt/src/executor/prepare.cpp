// The preparation before planning: `dbt source freshness` when asked, so the planner sees how new
// each source's data is, then `dbt compile`, so the manifest describes the current code.

#include <nuv_provider_dbt/executor/executor.hpp>

#include <nuv_provider_dbt/runs/run_results.hpp>
#include <nuv_provider_dbt/selection/exact.hpp>

#include <fmt/format.h>

namespace nuv_provider_dbt::executor {

namespace {

namespace contract = nuv_sdk::contracts::executor;

// The invocation id in sources.json; none when the file is missing, unreadable or has none.
std::optional<std::string> freshness_invocation(const std::filesystem::path& path) {
  auto freshness = runs::SourceFreshness::read(path);
  if (!freshness) return std::nullopt;
  return std::move(freshness->invocation_id);
}

}  // namespace

std::expected<contract::Preparation, ProviderError> DbtExecutor::prepare(contract::PrepareOptions options) const {
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  contract::Preparation preparation;
  if (options.measure_sources) {
    const std::filesystem::path sources = artifact("sources.json");
    const std::optional<std::string> before = freshness_invocation(sources);
    std::vector<std::string> args = {"source", "freshness"};
    for (std::string& arg : common_args_in("source", target_path())) args.push_back(std::move(arg));
    step(DbtStep{DbtStep::SourceFreshness{}});
    auto run = invoke(args);
    if (!run) return std::unexpected(std::move(run.error()));
    // Results count only when this run wrote them: a new invocation id, not the one found before.
    const std::optional<std::string> after = freshness_invocation(sources);
    if (!after || after == before) {
      preparation.notes.emplace_back("`dbt source freshness` wrote no results: nodes reading sources are built");
    } else {
      preparation.source_results_new = true;
      if (!run->succeeded)
        preparation.notes.emplace_back("`dbt source freshness` reported stale or unmeasurable sources");
    }
  }
  std::vector<std::string> args = {"compile"};
  for (std::string& arg : common_args_in("compile", target_path())) args.push_back(std::move(arg));
  step(DbtStep{DbtStep::Compile{}});
  auto run = invoke(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded) return std::unexpected(failure(fmt::format("`{}` failed", display(args)), run->tail));
  return preparation;
}

std::expected<std::filesystem::path, ProviderError> DbtExecutor::compile_after_build(
    const artifacts::Manifest& manifest, const std::vector<std::string>& built) const {
  if (built.empty()) return std::unexpected(ProviderError::failed("nothing was built, so there is nothing to compile"));
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  auto selectors = selection::exact_selectors(manifest, built);
  if (!selectors) {
    return std::unexpected(
        ProviderError::failed(fmt::format("can't select exactly the nodes that were built: {}", selectors.error())));
  }
  auto directory = side_directory("nuv-compiled", "compile after the build");
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::vector<std::string> args = {"compile", "--select"};
  args.insert(args.end(), selectors->begin(), selectors->end());
  for (std::string& arg : common_args_in("compile", *directory)) args.push_back(std::move(arg));
  step(DbtStep{DbtStep::Compile{.after_build = true}});
  auto run = invoke(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded) return std::unexpected(failure(fmt::format("`{}` failed", display(args)), run->tail));
  return *directory / "manifest.json";
}

}  // namespace nuv_provider_dbt::executor
