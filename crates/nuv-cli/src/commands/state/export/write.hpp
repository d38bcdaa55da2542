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

// Creates `dir` (and its parents) when missing, takes the lock (trying every 100 ms for up to
// `lock_wait_seconds`; once with 0), writes every file to a temporary, then renames them in order.
// Returns the names replaced, in order. Every failure is "NUV-E0406", status 1, and says what the
// directory now holds.
[[nodiscard]] std::expected<std::vector<std::string>, exit::CliError> write_export(
    const std::filesystem::path& dir, const std::vector<ExportFile>& files, std::uint64_t lock_wait_seconds);

}  // namespace nuv_cli::commands::state_export
