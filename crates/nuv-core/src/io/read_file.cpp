/*
 * Reads a whole regular file into a string under a byte limit and words the failures for people.
 * open_bounded refuses a file already too large before anything is read, and read_regular_file
 * enforces the limit again as it reads, because the file may grow in between.
 */
#include <nuv_core/io/read_file.hpp>

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/open_regular.hpp>

#include "io/last_error.hpp"
#include "io/bounded_open.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace nuv_core::io {

namespace {

ReadError system_error() { return ReadError{ReadFailure::System, last_error(), {}, 0, 0}; }

// A large buffer filled once is faulted in far faster in huge pages; only a hint.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
  if (size < 4 * k_huge_page) return;
  // The start is rounded up and the end down, so the advice covers only whole huge pages inside
  // the buffer: one from 3 MiB to 13 MiB is advised from 4 MiB to 12 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + k_huge_page - 1) / k_huge_page * k_huge_page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / k_huge_page * k_huge_page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

ReadError too_large(std::uint64_t size, std::uint64_t limit) {
  return ReadError{ReadFailure::TooLarge, {}, {}, size, limit};
}

std::expected<OpenedFile, ReadError> open_bounded(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat status {};
  if (::fstat(file->get(), &status) != 0) return std::unexpected(system_error());
  // The size comes from the descriptor, so it belongs to the file that will be read even if the
  // path changes.
  const auto measured = static_cast<std::uint64_t>(status.st_size);
  if (measured > max_bytes) return std::unexpected(too_large(measured, max_bytes));
  return OpenedFile{std::move(*file), measured};
}

// Uses the largest unit that fits, with a decimal only when the division is not exact: 2048 is "2
// KiB" and 1536 is "1.5 KiB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t k_kib = std::uint64_t{1} << 10;
  constexpr std::uint64_t k_gib = std::uint64_t{1} << 30;
  const auto in = [bytes](std::uint64_t unit, std::string_view name) {
    if (bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
    return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit), name);
  };
  if (bytes >= k_gib) return in(k_gib, "GiB");
  if (bytes >= k_mib) return in(k_mib, "MiB");
  if (bytes >= k_kib) return in(k_kib, "KiB");
  return fmt::format("{} byte{}", bytes, bytes == 1 ? "" : "s");
}

std::string to_string(const ReadError& error) {
  switch (error.failure) {
    case ReadFailure::NotRegular:
      return fmt::format("it is {}, not a regular file", error.file_type);
    case ReadFailure::TooLarge:
      // Size 0 stands for growth during the read. A measured size cannot clash with it, since it
      // is reported only when above the limit and so is at least 1.
      if (error.size == 0) return fmt::format("it grew past the {} allowed while it was read", size_text(error.limit));
      return fmt::format("it holds {}, more than the {} allowed", size_text(error.size), size_text(error.limit));
    case ReadFailure::System:
      break;
  }
  return error.code.message();
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto opened = open_bounded(path, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  const FileDescriptor file = std::move(opened->file);
  const std::uint64_t measured = opened->size;

  // One byte past what may be read, so the end of the file is seen without growing, and a file
  // that grew past the bound is noticed without reading more of it.
  const std::uint64_t most = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string bytes;
  std::size_t filled = 0;
  // The extra byte lets an unchanged file finish in one pass: 100 measured bytes give a capacity
  // of 101, and the read that returns 0 leaves filled below it. A reported size of 0 is not taken
  // as empty, as files under /proc report 0 yet have content.
  auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(measured > 0 ? measured + 1 : 4096, most));
  while (true) {
    int failed = 0;
    // Keeps the bytes already read when the buffer grows, and spares clearing the new part before
    // read fills it. The value the callback returns becomes the string's length, so it must count
    // only bytes really written.
    bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      advise_huge_pages(data + filled, size - filled);
      while (filled < size) {
        const ssize_t got = ::read(file.get(), data + filled, size - filled);
        if (got < 0) {
          if (errno == EINTR) continue;
          // Saved at once, because errno may be changed by later calls before the error is built
          // outside the callback.
          failed = errno;
          break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
      }
      return filled;
    });
    if (failed != 0) return std::unexpected(ReadError{ReadFailure::System, {failed, std::generic_category()}, {}, 0, 0});
    // Without a failure, the callback stops short of the capacity only at the end of the file.
    if (filled < capacity) break;
    // With a limit of 10, most is 11, so an eleventh byte proves the file too long. The exact size
    // is unknown by then, hence the 0.
    if (filled >= most) return std::unexpected(too_large(0, max_bytes));
    capacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{capacity} * 2, most));  // it grew
  }
  return bytes;
}

}  // namespace nuv_core::io
