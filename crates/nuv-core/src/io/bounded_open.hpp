#pragma once
// Opening a file someone else named for reading, as every bounded read of one does.

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/read_file.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

namespace nuv_core::io {

struct OpenedFile {
  FileDescriptor file;
  std::uint64_t size = 0;  // measured on the open descriptor
};

// The regular file at `path` (links followed) of at most `max_bytes`, open for reading: judged
// before it is opened and again on the descriptor, which opens without waiting.
[[nodiscard]] std::expected<OpenedFile, ReadError> open_bounded(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes);

[[nodiscard]] ReadError too_large(std::uint64_t size, std::uint64_t limit);

}  // namespace nuv_core::io
