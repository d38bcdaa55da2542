#include <nuv_cli/side_files.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace nuv_cli {

namespace {

// Names already taken are tried again with new letters; this many clashes in a row means
// something else is wrong.
constexpr int k_name_attempts = 100;

std::string random_suffix(std::mt19937_64& random) {
  static constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, k_letters.size() - 1);
  std::string suffix(6, 'a');
  for (char& letter : suffix) letter = k_letters[pick(random)];
  return suffix;
}

std::expected<void, io::IoError> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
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
  std::mt19937_64 random(std::random_device{}());
  std::filesystem::path temporary;
  nuv_core::io::FileDescriptor file;
  for (int attempt = 0; attempt < k_name_attempts && !file.is_open(); ++attempt) {
    temporary = directory / (std::string(prefix) + random_suffix(random));
    file = nuv_core::io::FileDescriptor(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!file.is_open() && errno != EEXIST) return std::unexpected(io::from_errno(errno));
  }
  if (!file.is_open()) return std::unexpected(io::from_errno(EEXIST));
  auto written = ::fchmod(file.get(), mode) == 0 ? write_whole(file.get(), bytes)
                                                  : std::expected<void, io::IoError>(std::unexpected(io::from_errno(errno)));
  file.reset();
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(io::from_errno(errno));
  if (!written) ::unlink(temporary.c_str());
  return written;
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
