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
  // The three cases without an id look the same to the caller, which needs to know just whether
  // the id changed.
  auto freshness = runs::SourceFreshness::read(path);
  if (!freshness) return std::nullopt;
  return std::move(freshness->invocation_id);
}

}  // namespace

// Freshness is advisory: if dbt runs but reports a failure, that becomes a note and the compile
// still follows. A failed compile ends the preparation, as does a dbt that can't be started or is
// stopped in either step.
std::expected<contract::Preparation, ProviderError> DbtExecutor::prepare(contract::PrepareOptions options) const {
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  contract::Preparation preparation;
  if (options.measure_sources) {
    const std::filesystem::path sources = artifact("sources.json");
    // Has to be read before the run, because dbt writes its new results to the same path.
    const std::optional<std::string> before = freshness_invocation(sources);
    std::vector<std::string> args = {"source", "freshness"};
    for (std::string& arg : common_args_in("source", target_path())) args.push_back(std::move(arg));
    // Reported before the run, so a listener hears of the step when it begins.
    step(DbtStep{DbtStep::SourceFreshness{}});
    auto run = invoke(args);
    if (!run) return std::unexpected(std::move(run.error()));
    // Results count only when this run wrote them: a new invocation id, not the one found before.
    const std::optional<std::string> after = freshness_invocation(sources);
    // With `a` before and `a` after, the file is left over from an earlier run; with none before
    // and `b` after, it is new. The exit status can't decide this, since dbt also fails when it
    // has measured a stale source.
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

// Compiles into a side directory and returns the path of the manifest there, so the main target's
// manifest stays as the build left it.
std::expected<std::filesystem::path, ProviderError> DbtExecutor::compile_after_build(
    const artifacts::Manifest& manifest, const std::optional<std::vector<std::string>>& nodes) const {
  // No list means the whole project, while an empty list is an error: it must not turn into a
  // compile without a selection, which would cover everything.
  if (nodes && nodes->empty()) {
    return std::unexpected(ProviderError::failed("nothing was built, so there is nothing to compile"));
  }
  if (auto refused = refuse_env()) return std::unexpected(std::move(*refused));
  std::vector<std::string> args = {"compile"};
  if (nodes) {
    // The selectors have to match the given nodes and no others; when that can't be expressed, the
    // call fails rather than compile a different set.
    auto selectors = selection::exact_selectors(manifest, *nodes);
    if (!selectors) {
      return std::unexpected(
          ProviderError::failed(fmt::format("can't select exactly the nodes to compile: {}", selectors.error())));
    }
    args.emplace_back("--select");
    args.insert(args.end(), selectors->begin(), selectors->end());
  }
  // Comes after the checks above, because it deletes the previous side manifest; a refused call
  // leaves that one in place.
  auto directory = side_directory("nuv-compiled", "compile after the build");
  if (!directory) return std::unexpected(std::move(directory.error()));
  for (std::string& arg : common_args_in("compile", *directory)) args.push_back(std::move(arg));
  step(DbtStep{DbtStep::Compile{.after_build = true}});
  auto run = invoke(args);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->succeeded) return std::unexpected(failure(fmt::format("`{}` failed", display(args)), run->tail));
  // side_directory removed any older manifest, so one found at this path was written after that.
  return *directory / "manifest.json";
}

// Looks for the directories in the same order as common_args_in, field first and then variable, so
// that the files read here belong to the project and profiles that dbt is told to use.
settings_files::SettingsFiles DbtExecutor::settings_files() const {
  std::error_code failed;
  const std::filesystem::path here = std::filesystem::current_path(failed);  // empty when it is gone
  std::filesystem::path project = here;
  if (project_dir) {
    project = *project_dir;
  } else if (std::optional<std::string> variable_dir = variable("DBT_PROJECT_DIR")) {
    project = *variable_dir;
  }
  std::vector<std::filesystem::path> profiles;
  // A directory that was set explicitly is the sole candidate; the fallbacks below aren't added to
  // it.
  if (profiles_dir) {
    profiles.push_back(*profiles_dir / "profiles.yml");
  } else if (std::optional<std::string> variable_dir = variable("DBT_PROFILES_DIR")) {
    profiles.push_back(std::filesystem::path(*variable_dir) / "profiles.yml");
  } else {
    // Candidates run from the current directory through the project to the home directory. When no
    // project directory is set, the first two are the same path.
    profiles.push_back(here / "profiles.yml");
    profiles.push_back(project / "profiles.yml");
    if (std::optional<std::string> home = variable("HOME")) {
      profiles.push_back(std::filesystem::path(*home) / ".dbt/profiles.yml");
    }
  }
  return settings_files::read_settings_files(project, profiles);
}

}  // namespace nuv_provider_dbt::executor
