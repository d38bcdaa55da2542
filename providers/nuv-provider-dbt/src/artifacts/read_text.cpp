#include "artifacts/read_text.hpp"

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/text/utf8.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_provider_dbt::artifacts {

namespace {

// A large buffer filled once is faulted in far faster in huge pages; only a hint.
void advise_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
  if (size < 4 * k_huge_page) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + k_huge_page - 1) / k_huge_page * k_huge_page;
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / k_huge_page * k_huge_page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

IoError last_system_error() { return IoError::system(std::error_code(errno, std::system_category())); }

}  // namespace

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  const nuv_core::io::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_system_error());
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::unexpected(last_system_error());
  if (S_ISDIR(status.st_mode)) return std::unexpected(IoError::system(std::make_error_code(std::errc::is_a_directory)));
  std::string bytes;
  std::size_t filled = 0;
  // One byte more than the stated size, so the end of the file is seen without growing.
  std::size_t capacity = (status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 4095) + 1;
  while (true) {
    if (filled == capacity) capacity *= 2;  // the file grew since it was measured
    bool failed = false;
    bytes.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      advise_huge_pages(data + filled, size - filled);
      while (filled < size) {
        const ssize_t got = ::read(file.get(), data + filled, size - filled);
        if (got < 0) {
          if (errno == EINTR) continue;
          failed = true;
          break;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
      }
      return filled;
    });
    if (failed) return std::unexpected(last_system_error());
    if (filled < capacity) break;
  }
  return bytes;
}

bool is_utf8(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    while (pos + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
    if (pos >= size) break;
    const std::size_t length = nuv_core::text::valid_sequence_length(bytes.substr(pos));
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes)) {
    return std::unexpected(IoError::with_message(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace nuv_provider_dbt::artifacts
