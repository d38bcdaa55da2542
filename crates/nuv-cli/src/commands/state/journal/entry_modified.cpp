#include "commands/state/journal/entry_modified.hpp"

#include <sys/stat.h>

#include <chrono>

namespace nuv_cli::commands {

std::optional<std::pair<std::filesystem::path, std::filesystem::file_time_type>> entry_modified(
    const std::filesystem::directory_entry& entry) {
  // lstat: the age of a link is the link's own, never its target's.
  struct stat status {};
  if (::lstat(entry.path().c_str(), &status) != 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  const auto system_time = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return std::pair{entry.path(), std::filesystem::file_time_type::clock::from_sys(system_time)};
}

}  // namespace nuv_cli::commands
