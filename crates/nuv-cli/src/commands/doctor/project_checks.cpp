// The project checks: the dbt project on disk and the artifacts in its target directory.

#include "commands/doctor/detail.hpp"

#include <nuv_core/state/timestamp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>

namespace nuv_cli::commands::doctor_checks::detail {

namespace {

using namespace std::string_literals;

// Hint shared by every unknown result that project_freshness builds itself, whether it is the
// manifest's time or a project file's time that can't be read.
constexpr std::string_view k_unknown_hint =
    "the manifest's age can't be compared with the project's files: dbt's Information Schema has no manifest.json, "
    "and some file systems keep no modification times; `dbt parse` writes it again";

// The defaulted comparison goes by member order, so seconds must stay first: {10, 5} is later than
// {9, 900}.
struct FileTime {
  std::int64_t seconds = 0;
  long nanos = 0;
  friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

// The fallback is the working directory, the same default that project_dbt_project reports in its
// evidence.
std::string project_dir_of(const DbtSettings& settings) {
  return settings.project_dir ? settings.project_dir->value : ".";
}

// Whole seconds since the epoch, capped at the latest representable time; none before the epoch.
std::optional<std::string> time_text(const FileTime& time) {
  if (time.seconds < 0) return std::nullopt;
  // The nanoseconds are dropped here, so two files written within the same second print the same
  // date even though project_freshness can still tell their order from the full FileTime.
  auto stamp = nuv_core::state::Timestamp::from_seconds(
      std::min<std::int64_t>(time.seconds, nuv_core::state::Timestamp::k_max_seconds));
  if (!stamp) return std::nullopt;
  return nuv_core::state::to_string(*stamp);
}

// Expects an operating system error number, either errno or the value of a failed filesystem
// call's error_code.
std::string os_error_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// The path made absolute and cleaned lexically, without resolving links.
std::optional<std::filesystem::path> absolute_form(const std::filesystem::path& path) {
  // Making a relative path absolute needs the working directory, which can fail; the error_code
  // overload turns that into an empty result instead of an exception.
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) return std::nullopt;
  std::filesystem::path cleaned;
  // A trailing slash leaves an empty last part after normalizing. Leaving it out makes `/p/build/`
  // equal to `/p/build`, which the target comparison in newest_project_file depends on.
  for (const auto& part : absolute.lexically_normal()) {
    if (!part.empty()) cleaned /= part;
  }
  return cleaned;
}

// Goes by name alone and at any depth, so `models/logs` is left out as well as `logs`. The root is
// never tested, so a project that itself lives in a hidden directory is still walked.
bool skipped_directory(const std::string& name) {
  static constexpr std::array<std::string_view, 7> k_names = {"target", "dbt_packages", "dbt_modules", "node_modules",
                                                              "logs",   "venv",         "__pycache__"};
  return name.starts_with('.') || std::find(k_names.begin(), k_names.end(), name) != k_names.end();
}

// The comparison is case-sensitive and sees only the last suffix: `a.sql` counts, `a.SQL` and
// `a.sql.bak` don't.
bool project_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".sql" || extension == ".yml" || extension == ".yaml" || extension == ".py" ||
         extension == ".csv";
}

// The path starts with the root as it was given, so it is relative when the project directory is.
struct Newest {
  std::filesystem::path path;
  FileTime time;
};

// The newest project file below the root, or the first error of the walk.
std::expected<std::optional<Newest>, std::string> newest_project_file(const std::filesystem::path& root,
                                                                      const std::optional<std::filesystem::path>& target,
                                                                      const std::string& target_name) {
  std::optional<Newest> newest;
  // Directories still to be read, used as a stack in place of recursion.
  std::vector<std::filesystem::path> pending = {root};
  while (!pending.empty()) {
    // Taken out before pop_back, which destroys the element.
    const std::filesystem::path directory = std::move(pending.back());
    pending.pop_back();
    std::error_code failed;
    std::filesystem::directory_iterator entries(directory, failed);
    // One unreadable directory ends the whole walk. A newer file could be hidden in it, so
    // project_freshness answers unknown rather than calling the manifest fresh.
    if (failed) return std::unexpected(fmt::format("`{}`: {}", path_text(directory), os_error_text(failed.value())));
    std::vector<std::filesystem::path> names;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(failed)) {
      if (failed) break;
      names.push_back(it->path());
    }
    // Tested again after the loop because a failed increment can also end the iteration, and a
    // partial listing must not pass for a full one.
    if (failed) return std::unexpected(fmt::format("`{}`: {}", path_text(directory), os_error_text(failed.value())));
    // Directory order is up to the file system; sorting makes the walk, and so the first error it
    // reports, the same on each run.
    std::sort(names.begin(), names.end(),
              [](const auto& left, const auto& right) { return left.filename() < right.filename(); });
    std::vector<std::filesystem::path> subdirectories;
    for (const std::filesystem::path& path : names) {
      struct stat info {};
      // lstat doesn't follow links, so a symbolic link is neither a directory nor a regular file
      // below and is passed over. This also keeps the walk from looping through a link to a parent
      // directory.
      if (::lstat(path.c_str(), &info) != 0)
        return std::unexpected(fmt::format("`{}`: {}", path_text(path), os_error_text(errno)));
      if (S_ISDIR(info.st_mode)) {
        const std::string name = path.filename().string();
        if (skipped_directory(name)) continue;
        // With an absolute target only that one directory is left out: for `/p/build`,
        // `/p/models/build` is still walked. Without one, only the name is left to go by, and each
        // directory that bears it is skipped.
        if (target) {
          if (auto absolute = absolute_form(path); absolute && *absolute == *target) continue;
        } else if (name == target_name) {
          continue;
        }
        subdirectories.push_back(path);
        continue;
      }
      if (!S_ISREG(info.st_mode) || !project_extension(path)) continue;
      FileTime time{static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
      // On equal times the greater path wins, so the file named doesn't depend on the order of the
      // walk: of `a.sql` and `b.sql` written at the same instant, `b.sql` is kept.
      if (!newest || time > newest->time || (time == newest->time && path > newest->path)) newest = Newest{path, time};
    }
    // Pushed in reverse because the stack gives back the last one first: for a, b, c the order
    // pushed is c, b, a, and a is read next.
    for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) pending.push_back(std::move(*it));
  }
  return newest;
}

}  // namespace

CheckResult project_dbt_project(CheckContext& context) {
  // A failed gate's outcome becomes this check's result. Both gates must come before the settings
  // are dereferenced.
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  const DbtSettings& settings = *context.settings;
  const std::string directory = project_dir_of(settings);
  const Evidence evidence =
      settings.project_dir ? setting_item("project_dir", *settings.project_dir) : item("project_dir", ".", "default");
  const std::filesystem::path file = std::filesystem::path(directory) / "dbt_project.yml";
  std::error_code failed;
  CheckResult result;
  // With the error_code overload a path that can't be examined doesn't throw; it counts as a
  // missing file and gets the same error.
  if (std::filesystem::is_regular_file(file, failed)) {
    result = outcome(Status::Ok, std::nullopt, fmt::format("found `{}`", path_text(file)));
  } else {
    result = outcome(Status::Error, "NUV-E0204",
                     fmt::format("no dbt project in `{}`: `dbt_project.yml` isn't there", directory));
    result.hint =
        "run NUV in your dbt project, or name it with --project-dir, DBT_PROJECT_DIR or the dbt provider's "
        "`project_dir` setting";
  }
  result.evidence.push_back(evidence);
  return result;
}

CheckResult project_manifest(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  const Evidence target_dir = setting_item("target_dir", context.settings->target_dir);
  // Tests the load itself instead of calling gate_manifest, because this is the check that reports
  // the load error with its message and hint; project_name and project_freshness only gate on it.
  const auto& loaded = context.manifest();
  if (!loaded) {
    CheckResult result = outcome(Status::Error, "NUV-E0201", loaded.error().message);
    result.hint = loaded.error().hint;
    result.evidence.push_back(target_dir);
    return result;
  }
  const auto& manifest = loaded->manifest;
  const std::string format = manifest.from_info_schema ? "info_schema" : "manifest.json";
  CheckResult result = outcome(Status::Ok, std::nullopt,
                               fmt::format("{} schema v{}, written by dbt {}", format, manifest.schema_version,
                                           manifest.dbt_version.value_or("(unknown)")));
  result.evidence.push_back(target_dir);
  result.evidence.push_back(item("format", format));
  result.evidence.push_back(item("schema_version", std::to_string(manifest.schema_version)));
  result.evidence.push_back(item("dbt_version", manifest.dbt_version.value_or("unknown")));
  result.evidence.push_back(item("nodes", std::to_string(manifest.nodes.size())));
  return result;
}

CheckResult project_name(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  // Dereferenced without a test, which holds only because gate_manifest has passed.
  const auto& name = context.manifest()->manifest.project_name;
  if (!name) {
    CheckResult result =
        outcome(Status::Warning, "NUV-W0205", "the manifest names no project, so NUV can't tell it from another project's");
    result.hint = "write it again with dbt 1.7 or later: `dbt parse`";
    return result;
  }
  CheckResult result = outcome(Status::Ok, std::nullopt, fmt::format("project `{}`", *name));
  result.evidence.push_back(item("project_name", *name));
  return result;
}

CheckResult project_freshness(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  const DbtSettings& settings = *context.settings;
  const std::filesystem::path manifest = std::filesystem::path(settings.target_dir.value) / "manifest.json";
  const std::string manifest_text = path_text(manifest);
  // Every early exit below goes through this, so an unknown result carries the manifest's path as
  // its only evidence and drops what was gathered so far.
  auto unknown = [&](std::string message) {
    CheckResult result = outcome(Status::Unknown, "NUV-U0207", std::move(message));
    result.evidence.push_back(item("manifest", manifest_text));
    result.hint = std::string(k_unknown_hint);
    return result;
  };

  struct stat info {};
  // stat follows links, unlike the walk's lstat: a linked manifest is dated by the file it points
  // to.
  if (::stat(manifest.c_str(), &info) != 0) {
    return unknown(fmt::format("can't tell when `{}` was written: {}", manifest_text, os_error_text(errno)));
  }
  const FileTime manifest_time{static_cast<std::int64_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec};
  const auto manifest_stamp = time_text(manifest_time);
  // Settled before the walk, so the project isn't read when there is nothing to compare it with.
  if (!manifest_stamp) return unknown(fmt::format("`{}`'s modification time can't be read as a date", manifest_text));

  const std::filesystem::path root = project_dir_of(settings);
  const std::filesystem::path target_dir = settings.target_dir.value;
  // The bare directory name is the fallback for when absolute_form gives none.
  auto newest = newest_project_file(root, absolute_form(target_dir), target_dir.filename().string());
  if (!newest) return unknown(fmt::format("can't tell whether a project file is newer than the manifest: {}", newest.error()));

  CheckResult result;
  std::vector<Evidence> evidence = {item("manifest", manifest_text), item("manifest_modified", *manifest_stamp)};
  if (!newest->has_value()) {
    result = outcome(Status::Ok, std::nullopt, "no project file is newer than the manifest");
  } else {
    const Newest& file = **newest;
    const auto file_stamp = time_text(file.time);
    if (!file_stamp) return unknown(fmt::format("`{}`'s modification time can't be read as a date", path_text(file.path)));
    // Compared to the nanosecond, and only a strictly later file warns. A manifest at 100 s 5 ns
    // and a file at 100 s 6 ns give a warning although both dates print alike; equal times give
    // Ok.
    if (file.time > manifest_time) {
      result = outcome(Status::Warning, "NUV-W0206",
                       fmt::format("the manifest is older than `{}`: plans would describe code that isn't what runs",
                                   path_text(file.path)));
      result.hint = "parse the project again: `dbt parse`, or any `nuv state` command that compiles (not with --no-compile)";
    } else {
      result = outcome(Status::Ok, std::nullopt, "the manifest is newer than every project file");
    }
    evidence.push_back(item("newest_project_file", path_text(file.path)));
    evidence.push_back(item("newest_project_file_modified", *file_stamp));
  }
  result.evidence = std::move(evidence);
  return result;
}

}  // namespace nuv_cli::commands::doctor_checks::detail
