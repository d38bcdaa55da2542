/*
 * Writes a whole byte range to a descriptor, or to a path that is created or truncated in place,
 * and returns the first failure as an error code.
 */
#include <nuv_core/io/write_file.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include "io/last_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nuv_core::io {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A call may take fewer bytes than asked: if 4 of 10 are written, the next pass sends the
    // remaining 6.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
  // The mode applies only when the file is created; an existing one keeps its permissions.
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file.is_open()) return std::unexpected(last_error());
  std::expected<void, std::error_code> written = write_all(file.get(), bytes);
  if (!written) return written;
  // A full disk on a network or delayed-allocation file system may show only when the file closes.
  if (::close(file.release()) != 0) return std::unexpected(last_error());
  return {};
}

std::string error_text(const std::error_code& error) {
  return error.message();
}

}  // namespace nuv_core::io
