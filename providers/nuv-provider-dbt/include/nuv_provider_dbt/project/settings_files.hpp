#pragma once
// The files dbt reads while it parses a project that no manifest records: dbt_project.yml of the
// project and of each installed package (their vars, dispatch orders and other settings) and the
// profiles.yml that holds the target. Two equal readings, one before dbt's compiles began and one
// after they ended, show that every compile between them read the same settings: a file saved
// meanwhile changes its modification time even when its bytes end up the same again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::settings_files {

struct SettingsFile {
  std::filesystem::path path;
  std::optional<std::string> digest;  // SHA-256 of the content; none when there is no such file
  std::int64_t modified_ns = 0;       // the file's modification time, 0 when there is no file
  friend bool operator==(const SettingsFile&, const SettingsFile&) = default;
};

struct SettingsFiles {
  // The project's dbt_project.yml, each installed package's in path order, then every place of
  // profiles.yml that was given, in that order.
  std::vector<SettingsFile> files;
  // Why a place dbt reads couldn't be read: a packages-install-path NUV can't resolve (rendered
  // by Jinja), or a file that isn't a regular file of at most 16 MiB. Such a reading shows nothing.
  std::optional<std::string> unreadable;
  friend bool operator==(const SettingsFiles&, const SettingsFiles&) = default;
};

// Reads the settings files of the project in `project_dir`, with each of `profiles` (paths of
// profiles.yml) that dbt may read. Missing files are noted as missing; nothing fails.
[[nodiscard]] SettingsFiles read_settings_files(const std::filesystem::path& project_dir,
                                                const std::vector<std::filesystem::path>& profiles);

// Whether the settings stayed the same from the first reading to the second: both readable and
// equal.
[[nodiscard]] bool unchanged(const SettingsFiles& before, const SettingsFiles& after);

// The packages-install-path of a dbt_project.yml text: "dbt_packages" when it sets none, none when
// its value is rendered by Jinja.
[[nodiscard]] std::optional<std::string> packages_install_path(std::string_view project_yml);

}  // namespace nuv_provider_dbt::settings_files
