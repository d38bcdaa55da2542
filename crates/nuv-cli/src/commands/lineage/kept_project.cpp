// The kept project: one project at a time, with the stamps of the files it was read from, checked
// at every use.

#include <nuv_cli/commands/lineage/kept_project.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nuv_cli::commands::lineage {

namespace {

using nuv_provider_dbt::artifacts::Artifacts;
using nuv_provider_dbt::artifacts::DbtError;

// What tells one state of a file from another without reading it; a file that can't be looked
// at (absent, unreadable directory) has the empty stamp.
struct FileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {};
  return FileStamp{
      .present = true,
      .device = static_cast<std::uint64_t>(status.st_dev),
      .inode = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::int64_t>(status.st_size),
      .modified_s = static_cast<std::int64_t>(status.st_mtim.tv_sec),
      .modified_ns = static_cast<std::int64_t>(status.st_mtim.tv_nsec),
      .changed_s = static_cast<std::int64_t>(status.st_ctim.tv_sec),
      .changed_ns = static_cast<std::int64_t>(status.st_ctim.tv_nsec),
  };
}

std::vector<FileStamp> stamps_of(const std::vector<std::filesystem::path>& files) {
  std::vector<FileStamp> stamps;
  stamps.reserve(files.size());
  for (const std::filesystem::path& file : files) stamps.push_back(stamp_of(file));
  return stamps;
}

// Everything a load depends on besides the files.
struct LoadKey {
  std::string target_dir;
  ArtifactsMode artifacts = ArtifactsMode::Auto;
  std::optional<std::string> dialect;
  std::optional<std::string> observed;
  bool trust_observed = false;
  std::optional<std::uint64_t> observed_max_mib;
  friend bool operator==(const LoadKey&, const LoadKey&) = default;
};

LoadKey key_of(const std::filesystem::path& target_dir, const SourceArgs& source) {
  return LoadKey{
      .target_dir = target_dir.string(),
      .artifacts = source.artifacts,
      .dialect = source.dialect,
      .observed = source.observed ? std::optional<std::string>(source.observed->string()) : std::nullopt,
      .trust_observed = source.trust_observed,
      .observed_max_mib = source.observed_max_mib,
  };
}

// The files a load on the manifest road reads, in a fixed order; none on the Information Schema
// road, which is not kept.
std::optional<std::vector<std::filesystem::path>> files_read(const std::filesystem::path& target_dir,
                                                              const SourceArgs& source) {
  const std::filesystem::path manifest = target_dir / "manifest.json";
  if (source.artifacts == ArtifactsMode::InfoSchema) return std::nullopt;
  if (source.artifacts == ArtifactsMode::Auto) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(manifest, ignored)) return std::nullopt;
  }
  std::vector<std::filesystem::path> files = {manifest, target_dir / "catalog.json"};
  if (source.observed) files.push_back(*source.observed);
  return files;
}

struct Keeper {
  std::mutex mutex;
  bool on = false;
  std::optional<LoadKey> key;
  std::vector<std::filesystem::path> files;
  std::vector<FileStamp> stamps;
  std::shared_ptr<const KeptProject> project;
};

Keeper& keeper() {
  static Keeper kept;
  return kept;
}

std::expected<std::shared_ptr<const KeptProject>, DbtError> read_now(const std::filesystem::path& target_dir,
                                                                      const SourceArgs& source) {
  auto artifacts = Artifacts::load_with(target_dir, artifact_source(source.artifacts));
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  auto loaded = Loaded::from_artifacts(target_dir, *artifacts, source, process_cache());
  return std::make_shared<const KeptProject>(KeptProject{std::move(*artifacts), std::move(loaded)});
}

}  // namespace

void keep_loaded_projects(bool on) {
  Keeper& kept = keeper();
  std::shared_ptr<const KeptProject> dropped;
  const std::lock_guard lock(kept.mutex);
  kept.on = on;
  if (!on) {
    dropped = std::move(kept.project);
    kept.key.reset();
  }
}

bool keeping_loaded_projects() {
  Keeper& kept = keeper();
  const std::lock_guard lock(kept.mutex);
  return kept.on;
}

std::expected<std::shared_ptr<const KeptProject>, DbtError> kept_project(const std::filesystem::path& target_dir,
                                                                          const SourceArgs& source) {
  Keeper& kept = keeper();
  const LoadKey key = key_of(target_dir, source);
  std::optional<std::vector<std::filesystem::path>> files;
  std::vector<FileStamp> before;
  {
    const std::lock_guard lock(kept.mutex);
    if (!kept.on) return read_now(target_dir, source);
    files = files_read(target_dir, source);
    if (!files) return read_now(target_dir, source);
    before = stamps_of(*files);
    if (kept.project && kept.key == key && kept.files == *files && kept.stamps == before) return kept.project;
    // What is kept no longer answers: let it go before the new read, so the two are never held together.
    kept.project.reset();
    kept.key.reset();
  }
  auto project = read_now(target_dir, source);
  if (!project) return project;
  // A file that moved while it was read may have been read half old, half new: use what was
  // read this once, and read again next time.
  if (stamps_of(*files) != before) return project;
  const std::lock_guard lock(kept.mutex);
  kept.key = key;
  kept.files = std::move(*files);
  kept.stamps = std::move(before);
  kept.project = *project;
  return project;
}

std::expected<std::shared_ptr<const Loaded>, exit::CliError> shared_load(const std::filesystem::path& target_dir,
                                                                          const SourceArgs& source) {
  if (!keeping_loaded_projects()) {
    auto loaded = Loaded::from_dir(target_dir, source, process_cache());
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return std::make_shared<const Loaded>(std::move(*loaded));
  }
  auto project = kept_project(target_dir, source);
  if (!project) return std::unexpected(artifacts_error(project.error()));
  const std::shared_ptr<const KeptProject>& held = *project;
  if (!held->loaded) return std::unexpected(held->loaded.error());
  return std::shared_ptr<const Loaded>(held, &*held->loaded);
}

}  // namespace nuv_cli::commands::lineage
