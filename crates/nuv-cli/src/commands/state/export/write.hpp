#pragma once
// Writing an exported dbt state directory: the files are replaced whole, in order, while an
// exclusive lock on the directory's `.nuv-export.lock` keeps other exports to it out. Each file is
// first written complete and flushed to disk under a temporary name; only when all of them are
// ready are they renamed over the old ones, so no failure leaves a half-written file, and only a
// failure between two renames leaves new and old files side by side (its message says which).

#include <nuv_cli/exit.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::commands::state_export {

inline constexpr std::string_view k_lock_file = ".nuv-export.lock";
inline constexpr std::string_view k_temporary_prefix = ".nuv-export-";
// How often a held lock is tried again, and a rename refused with permission denied (a virus
// scanner or indexer may hold the old file open for a moment).
inline constexpr std::chrono::milliseconds k_retry_pause{100};
inline constexpr int k_rename_retries = 20;

// One file to replace: its name in the directory and its bytes.
using ExportFile = std::pair<std::string, std::string>;

// The export lock of `dir` in `lock_dir`, for a directory whose file system can't lock files: a
// file named by the directory's name and a digest of its resolved path, so every export to it that
// passes the same lock directory meets the same lock.
[[nodiscard]] std::filesystem::path export_lock_elsewhere(const std::filesystem::path& dir,
                                                          const std::filesystem::path& lock_dir);

// Whether the export lock of an existing `dir` can be taken at all, before anything is run: the
// lock file is a regular file (made when missing), and its file system can lock it, or `lock_dir`
// can. A lock another export holds right now is no refusal. Nothing is checked, and nothing made,
// when `dir` doesn't exist yet. Fails as `write_export` would.
[[nodiscard]] std::expected<void, exit::CliError> check_export_lock(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& lock_dir);

// Creates `dir` (and its parents) when missing, takes the lock (trying every 100 ms for up to
// `lock_wait_seconds`; once with 0) on `.nuv-export.lock` in it, or, where its file system can't
// lock files, in `lock_dir`; writes every file to a temporary, then renames them in order.
// Returns the names replaced, in order. Every failure is "NUV-E0406", status 1, and says what the
// directory now holds.
[[nodiscard]] std::expected<std::vector<std::string>, exit::CliError> write_export(
    const std::filesystem::path& dir, const std::vector<ExportFile>& files, std::uint64_t lock_wait_seconds,
    const std::optional<std::filesystem::path>& lock_dir = std::nullopt);

}  // namespace nuv_cli::commands::state_export
