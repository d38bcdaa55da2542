#pragma once
// Replacing a file whole: the new bytes go to a private file in the directory where the file
// lives, and one rename moves it over the old name, so a reader sees either the old file or the
// complete new one, never a half-written one. Each caller words its own failures.

#include <nuv_core/io/file_descriptor.hpp>
#include <nuv_core/io/write_file.hpp>

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuv_core::io {

// The six random letters and digits after the prefix of a temporary name.
inline constexpr std::size_t k_random_letters = 6;

// A new file under a temporary name, removed when dropped unless it was moved into place.
class Temporary {
 public:
  // Creates "{dir}/{prefix}" followed by six random letters and digits, exclusively (never over an
  // existing file: a taken name is tried again with other letters), open for writing, with `mode`
  // before the umask.
  [[nodiscard]] static std::expected<Temporary, std::error_code> create(const std::filesystem::path& dir,
                                                                        std::string_view prefix, mode_t mode);

  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&& other) noexcept;
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary();

  // Gives the file exactly these permission bits, whatever the umask.
  [[nodiscard]] std::expected<void, std::error_code> set_mode(mode_t mode);
  // Writes every byte, retrying interrupted and partial writes.
  [[nodiscard]] std::expected<void, std::error_code> write_all(std::string_view bytes);
  // Flushes what was written to the disk, so that a crash after the rename can't leave an empty
  // or partial file under the final name.
  [[nodiscard]] std::expected<void, std::error_code> sync();
  // Closes the file and renames it over `target`, replacing what is there. On success nothing is
  // left to remove; on failure the temporary stays (and goes when dropped).
  [[nodiscard]] std::expected<void, std::error_code> replace(const std::filesystem::path& target);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  Temporary(std::filesystem::path path, FileDescriptor file) : path_(std::move(path)), file_(std::move(file)) {}
  void discard();

  std::filesystem::path path_;  // empty once moved into place or moved from
  FileDescriptor file_;
};

}  // namespace nuv_core::io
