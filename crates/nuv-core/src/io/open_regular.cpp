/*
 * Opens a path only when it leads to a regular file, and otherwise reports the kind of thing found
 * or the system's error. The kind is checked by path before opening, so that a device or FIFO is
 * normally never opened, and again on the descriptor.
 */
#include <nuv_core/io/open_regular.hpp>

#include "io/last_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nuv_core::io {

namespace {

std::string_view kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

ReadError refused_kind(mode_t mode) {
  return ReadError{ReadFailure::NotRegular, {}, kind_of_file(mode), 0, 0};
}

}  // namespace

std::expected<FileDescriptor, ReadError> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
  struct stat status {};
  // A missing path passes only when the flags hold O_CREAT, since the open below may then create
  // it.
  if (::stat(path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) return std::unexpected(refused_kind(status.st_mode));
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return std::unexpected(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
  }
  // Without waiting: a FIFO put in its place since would otherwise block here.
  FileDescriptor file(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!file.is_open()) return std::unexpected(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
  // The path may have come to name something else after the first check; the descriptor stays with
  // what was actually opened.
  if (::fstat(file.get(), &status) != 0) return std::unexpected(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
  if (!S_ISREG(status.st_mode)) return std::unexpected(refused_kind(status.st_mode));
  return file;
}

}  // namespace nuv_core::io
