#include <nuv_provider_dbt/project/settings_files.hpp>

#include "util/trim.hpp"

#include <nuv_core/io/read_file.hpp>
#include <nuv_core/state/digest.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace nuv_provider_dbt::settings_files {

namespace {

constexpr std::uint64_t k_max_settings_bytes = 16 * nuv_core::io::k_mib;

// The file at `path` as it is now: missing, or its digest and time; a file that can't be read
// makes the reading unreadable. Gives the content for a caller that reads it too.
std::optional<std::string> read_one(const std::filesystem::path& path, SettingsFiles& reading) {
  SettingsFile file{path, std::nullopt, 0};
  auto content = nuv_core::io::read_regular_file(path, k_max_settings_bytes);
  if (!content) {
    const nuv_core::io::ReadError& error = content.error();
    const bool missing =
        error.failure == nuv_core::io::ReadFailure::System &&
        (error.code == std::errc::no_such_file_or_directory || error.code == std::errc::not_a_directory);
    if (!missing && !reading.unreadable) {
      reading.unreadable = fmt::format("`{}`: {}", path.string(), nuv_core::io::to_string(error));
    }
    reading.files.push_back(std::move(file));
    return std::nullopt;
  }
  std::error_code failed;
  const auto modified = std::filesystem::last_write_time(path, failed);
  if (failed && !reading.unreadable) reading.unreadable = fmt::format("`{}`: {}", path.string(), failed.message());
  if (!failed) {
    file.modified_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
  }
  file.digest = nuv_core::state::sha256_hex(*content);
  reading.files.push_back(std::move(file));
  return std::move(*content);
}

// dbt_project.yml of every package installed in `directory`, in path order.
std::vector<std::filesystem::path> package_projects(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> projects;
  std::error_code failed;
  std::filesystem::directory_iterator entries(directory, failed);
  if (failed) return projects;
  for (const std::filesystem::directory_entry& entry : entries) {
    if (entry.is_directory(failed)) projects.push_back(entry.path() / "dbt_project.yml");
  }
  std::sort(projects.begin(), projects.end());
  return projects;
}

}  // namespace

std::optional<std::string> packages_install_path(std::string_view project_yml) {
  constexpr std::string_view k_key = "packages-install-path:";
  std::size_t start = 0;
  while (start < project_yml.size()) {
    std::size_t end = project_yml.find('\n', start);
    if (end == std::string_view::npos) end = project_yml.size();
    const std::string_view line = project_yml.substr(start, end - start);
    start = end + 1;
    // A top-level key starts its line.
    if (!line.starts_with(k_key)) continue;
    std::string_view value = line.substr(k_key.size());
    if (const std::size_t comment = value.find(" #"); comment != std::string_view::npos)
      value = value.substr(0, comment);
    value = trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.find("{{") != std::string_view::npos || value.find("{%") != std::string_view::npos) return std::nullopt;
    if (!value.empty()) return std::string(value);
  }
  return std::string("dbt_packages");
}

SettingsFiles read_settings_files(const std::filesystem::path& project_dir,
                                  const std::vector<std::filesystem::path>& profiles) {
  SettingsFiles reading;
  const std::optional<std::string> project = read_one(project_dir / "dbt_project.yml", reading);
  if (project) {
    if (const std::optional<std::string> packages = packages_install_path(*project)) {
      for (const std::filesystem::path& package : package_projects(project_dir / *packages)) read_one(package, reading);
    } else if (!reading.unreadable) {
      reading.unreadable = "dbt_project.yml renders its packages-install-path, so NUV can't tell where packages are";
    }
  }
  for (const std::filesystem::path& profile : profiles) read_one(profile, reading);
  return reading;
}

bool unchanged(const SettingsFiles& before, const SettingsFiles& after) {
  return !before.unreadable && !after.unreadable && before == after;
}

}  // namespace nuv_provider_dbt::settings_files
