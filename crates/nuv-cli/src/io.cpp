#include <nuv_cli/io.hpp>

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace nuv_cli::io {

std::string to_string(const IoError& error) {
  return error.message;
}

IoError from_errno(int os_error) {
  IoKind kind = IoKind::Other;
  if (os_error == EPIPE) kind = IoKind::BrokenPipe;
  if (os_error == ENOSPC || os_error == EDQUOT) kind = IoKind::StorageFull;
  if (os_error == EINTR) kind = IoKind::Interrupted;
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  return IoError{kind, os_error, text};
}

std::expected<void, IoError> FdWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, IoError> FdWriter::flush() {
  // Nothing is buffered here; a descriptor that cannot be written shows up on the write itself.
  return {};
}

std::expected<void, IoError> BufferWriter::write_all(std::string_view bytes) {
  buffer_.append(bytes);
  return {};
}

}  // namespace nuv_cli::io
