#pragma once
// What the reload loop compares: the change signature of the watched files, and the debounce
// that turns one signature per poll into a decision to reload.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace nuv_web::server {

// A file's modification time and size; absent when its metadata can't be read.
struct FileStamp {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  std::uint64_t size = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

using Signature = std::vector<std::optional<FileStamp>>;

// One entry per path, in order, symbolic links followed; nothing but metadata is read.
[[nodiscard]] Signature signature(std::span<const std::filesystem::path> paths);

// The two signatures the loop keeps between polls.
struct Debounce {
  Signature last;                    // the last one acted on
  std::optional<Signature> pending;  // a change seen on one poll, waiting for the next
  friend bool operator==(const Debounce&, const Debounce&) = default;
};

struct DebounceStep {
  Debounce next;
  bool reload = false;
};

// One poll: back at `last` forgets the pending change; a new or still changing signature becomes
// pending; the same changed signature on two polls in a row becomes `last` and reloads.
[[nodiscard]] DebounceStep debounce(const Debounce& state, const Signature& now);

}  // namespace nuv_web::server
