#pragma once
// Writing bytes to files with the system's calls, so that every failure keeps its error code.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuv_core::io {

// Writes every byte to an open descriptor, retrying interrupted and partial writes.
[[nodiscard]] std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Creates the file, or empties it when it exists, with `mode` before the umask, and writes the
// bytes. Parent directories are not created. A failure to open, write or close is the error; a
// file that could not be written whole may be left with part of the bytes.
[[nodiscard]] std::expected<void, std::error_code> write_file(const std::filesystem::path& path, std::string_view bytes,
                                                              mode_t mode = 0666);

// The system's text of an error, such as "Permission denied".
[[nodiscard]] std::string error_text(const std::error_code& error);

}  // namespace nuv_core::io
