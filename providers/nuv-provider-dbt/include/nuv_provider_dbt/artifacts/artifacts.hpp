#pragma once
// Loading a dbt target directory: the manifest (with each seed's CSV header) and the catalog
// when there is one, or dbt's Information Schema when there is no manifest.

#include <nuv_provider_dbt/artifacts/catalog.hpp>
#include <nuv_provider_dbt/artifacts/error.hpp>
#include <nuv_provider_dbt/artifacts/manifest.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::artifacts {

// Where the artifacts are read from.
enum class ArtifactSource : std::uint8_t {
  Auto = 0,        // manifest.json when it is a regular file, else the Information Schema
  Json = 1,        // always manifest.json
  InfoSchema = 2,  // always the Information Schema
};

struct Artifacts {
  Manifest manifest;
  // On the manifest road: present exactly when catalog.json is a regular file and was read.
  std::optional<Catalog> catalog;

  // `load_with(target_dir, ArtifactSource::Auto)`.
  [[nodiscard]] static std::expected<Artifacts, DbtError> load(const std::filesystem::path& target_dir);
  // Reads the chosen source; the first failure is returned and nothing partial. Never writes.
  [[nodiscard]] static std::expected<Artifacts, DbtError> load_with(const std::filesystem::path& target_dir,
                                                                   ArtifactSource source);
};

// Where a seed's CSV file may be: its `root_path`, then up to four ancestors of the absolute
// target directory (the directory itself skipped), nearest first.
[[nodiscard]] std::vector<std::filesystem::path> seed_candidates(const ManifestNode& seed,
                                                                 const std::filesystem::path& target_dir);

// The bytes of the first candidate joined with `original_file_path` that is UTF-8 and whose
// text, trimmed of white space at both ends, has the SHA-256 `checksum`.
[[nodiscard]] std::optional<std::string> find_seed_file(const std::vector<std::filesystem::path>& candidates,
                                                        std::string_view original_file_path, std::string_view checksum);

// The column names of a seed CSV's header record (double-quote quoting, the given delimiter),
// cleaned by `seed_header_names`; absent when there is no header or a name is empty.
[[nodiscard]] std::optional<std::vector<std::string>> read_seed_header(std::string_view bytes, char delimiter);

}  // namespace nuv_provider_dbt::artifacts
