#pragma once
// A long-lived process (`nuv mcp`) keeps the project it loaded between questions: the artifacts
// as read, less what the lineage load took out of them, and the lineage load itself. Each use
// looks at the files the load read (their device, inode, size, modification and change times),
// and a project whose files moved is read again; a one-shot command keeps nothing and loads as
// before. The Information Schema road reads many files and is never kept.

#include <nuv_cli/commands/lineage/loaded.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <expected>
#include <filesystem>
#include <memory>

namespace nuv_cli::commands::lineage {

struct KeptProject {
  // What the lineage load leaves of the artifacts: everything but the models' compiled SQL, the
  // checksums and the adapter type (those are in `loaded`).
  nuv_provider_dbt::artifacts::Artifacts artifacts;
  // The lineage load of those artifacts, or why it failed.
  std::expected<Loaded, exit::CliError> loaded;
};

// From now on, projects are kept between loads (`nuv mcp` turns it on for good); off lets the
// kept project go.
void keep_loaded_projects(bool on = true);
[[nodiscard]] bool keeping_loaded_projects();

// The project of `target_dir` read with `source`: the kept one when keeping is on and the files
// it was read from are as they were, else read now (and kept when keeping is on and the files
// did not change while they were read). Fails only when the artifacts can't be read.
[[nodiscard]] std::expected<std::shared_ptr<const KeptProject>, nuv_provider_dbt::artifacts::DbtError> kept_project(
    const std::filesystem::path& target_dir, const SourceArgs& source);

// The lineage load of `target_dir`: from the kept project when keeping is on, else
// `Loaded::from_dir` with the process cache. The same errors as `Loaded::from_dir`.
[[nodiscard]] std::expected<std::shared_ptr<const Loaded>, exit::CliError> shared_load(
    const std::filesystem::path& target_dir, const SourceArgs& source);

// The NUV-E0201 error `Loaded::from_dir` gives for artifacts that can't be read.
[[nodiscard]] exit::CliError artifacts_error(const nuv_provider_dbt::artifacts::DbtError& error);

}  // namespace nuv_cli::commands::lineage
