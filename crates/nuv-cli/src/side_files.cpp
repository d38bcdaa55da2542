/*
 * Replaces and reads small files whole, turning failures into io::IoError values. replace_file
 * writes the new bytes to a temporary file and renames it over the target, so a failed write
 * leaves the old content in place. read_file treats a missing file as an ordinary answer and not
 * as a failure.
 */
#include <nuv_cli/side_files.hpp>

#include <nuv_cli/commands/shared/atomic_file.hpp>

#include <nuv_core/io/read_file.hpp>

#include <string>
#include <system_error>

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
  // A bare file name has an empty parent, so "." stands in. The temporary must sit beside the
  // target because a rename cannot cross file systems.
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
  auto bytes = nuv_core::io::read_regular_file(path, k_side_file_bytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const nuv_core::io::ReadError& failed = bytes.error();
  if (failed.failure == nuv_core::io::ReadFailure::System) {
    // Absent gives success holding an empty optional, while an empty file gives an empty string.
    if (failed.code == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(io::from_errno(failed.code.value()));
  }
  // Failures without a system error carry errno 0 and only the reader's text.
  return std::unexpected(io::IoError{io::IoKind::Other, 0, nuv_core::io::to_string(failed)});
}

}  // namespace nuv_cli
