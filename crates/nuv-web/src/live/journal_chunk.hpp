#pragma once
// Reading one stretch of a followed journal, and what a short read means.

#include <nuv_web/live/tail.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace nuv_web::live {

// What one chunk read gives: the bytes, or word that the file got shorter while it was read.
struct ChunkRead {
  std::string bytes;
  bool shrank = false;  // the file now holds fewer bytes than `size`; nothing was kept
};

// Reads exactly `length` bytes at `at` from the open journal whose size was `size` a moment ago.
// When the file ends sooner, it is checked again: a file that got shorter meanwhile gives
// `shrank`; one that didn't is an I/O error.
[[nodiscard]] std::expected<ChunkRead, TailError> read_chunk(int fd, std::uint64_t at, std::uint64_t length,
                                                             std::uint64_t size);

}  // namespace nuv_web::live
