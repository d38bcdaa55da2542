// The change signature of the watched files and the two-poll debounce over it.

#include <nuv_web/server/watch.hpp>

#include <sys/stat.h>

namespace nuv_web::server {

// Each path gets one entry, in the order given. A path stat can't read gets an empty entry instead
// of being left out, so a file that goes away or comes back changes the signature too.
Signature signature(std::span<const std::filesystem::path> paths) {
  Signature entries;
  entries.reserve(paths.size());
  for (const std::filesystem::path& path : paths) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      entries.emplace_back(std::nullopt);
      continue;
    }
    entries.emplace_back(FileStamp{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                                   static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                                   static_cast<std::uint64_t>(status.st_size)});
  }
  return entries;
}

DebounceStep debounce(const Debounce& state, const Signature& now) {
  if (now == state.last) return {Debounce{state.last, std::nullopt}, false};
  // With A as last, polls of B and B fire on the second; B and then C just makes C the new
  // candidate.
  if (!state.pending || *state.pending != now) return {Debounce{state.last, now}, false};
  return {Debounce{now, std::nullopt}, true};
}

}  // namespace nuv_web::server
