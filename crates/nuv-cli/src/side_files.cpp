#include <nuv_cli/side_files.hpp>

#include <nuv_cli/commands/shared/atomic_file.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuv_cli {

namespace {

io::IoError io_error(const std::error_code& error) {
  return io::from_errno(error.value());
}

}  // namespace

std::expected<void, io::IoError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                              std::string_view prefix, mode_t mode) {
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code failed;
    std::filesystem::create_directories(parent, failed);
    if (failed) return std::unexpected(io::from_errno(failed.value()));
  }
  const std::filesystem::path directory = parent.empty() ? std::filesystem::path(".") : parent;
  auto temporary = commands::atomic_file::Temporary::create(directory, prefix, mode);
  if (!temporary) return std::unexpected(io_error(temporary.error()));
  if (auto moded = temporary->set_mode(mode); !moded) return std::unexpected(io_error(moded.error()));
  if (auto written = temporary->write_all(bytes); !written) return std::unexpected(io_error(written.error()));
  // The temporary is removed when dropped unless the rename moved it into place.
  if (auto replaced = temporary->replace(path); !replaced) return std::unexpected(io_error(replaced.error()));
  return {};
}

std::expected<std::optional<std::string>, io::IoError> read_file(const std::filesystem::path& path) {
  nuv_core::io::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(io::from_errno(errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::from_errno(errno));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace nuv_cli
