#pragma once
// The age of a file found while listing a directory, for pruning old journals.

#include <filesystem>
#include <optional>
#include <utility>

namespace nuv_cli::commands {

// The entry's path with its last-modification time, read without following a link; none when
// the metadata or the time cannot be read, so the caller leaves the entry out.
[[nodiscard]] std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> entry_modified(
    const std::filesystem::directory_entry& entry);

}  // namespace nuv_cli::commands
