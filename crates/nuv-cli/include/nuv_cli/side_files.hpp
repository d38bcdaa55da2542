#pragma once
// Small files kept beside the state database (the retry record, the export marker): read whole,
// within a bound, and replaced whole, so a reader sees the old file or the new one, never a part, and a failed
// write leaves the old file as it was.

#include <nuv_cli/io.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli {

// Writes `bytes` to a new file in `path`'s directory named `prefix` and six random letters or
// digits, created exclusively with permission `mode` (exactly, whatever the umask), then moves it
// over `path` with one rename. The directory and its missing ancestors are created first. On
// failure the temporary file is removed and the error returned.
[[nodiscard]] std::expected<void, io::IoError> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                                            std::string_view prefix, mode_t mode);

// The most a side file may hold: none comes near it, and a file someone made vast is refused, not
// read into memory.
inline constexpr std::uint64_t k_side_file_bytes = std::uint64_t{16} << 20;

// The file's bytes; none when it doesn't exist. Only a regular file of at most
// `k_side_file_bytes` is read, and its opening never waits: a FIFO or device put at the path
// fails at once ("it is a FIFO, not a regular file"), as does a larger file.
[[nodiscard]] std::expected<std::optional<std::string>, io::IoError> read_file(const std::filesystem::path& path);

}  // namespace nuv_cli
