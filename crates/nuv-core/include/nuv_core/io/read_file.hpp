#pragma once
// Reading a file someone else named (an agent's argument, a command line, a target directory)
// whole into memory, safely: only a regular file is read, and only up to a bound, so a name
// that leads to a FIFO, a device or a huge sparse file fails at once instead of blocking or
// filling memory.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace nuv_core::io {

inline constexpr std::uint64_t k_mib = std::uint64_t{1} << 20;

enum class ReadFailure : std::uint8_t {
  System,      // the system refused: missing, no permission, an I/O error
  NotRegular,  // a directory, FIFO, socket or device
  TooLarge,    // more bytes than the bound
};

struct ReadError {
  ReadFailure failure = ReadFailure::System;
  std::error_code code;          // System: the system's error
  std::string_view file_type;    // NotRegular: "a directory", "a FIFO", "a character device", ...
  std::uint64_t size = 0;        // TooLarge: the size measured, 0 when it grew past the bound while read
  std::uint64_t limit = 0;       // TooLarge: the bound
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// System: the system's text ("No such file or directory"); NotRegular: "it is a FIFO, not a
// regular file"; TooLarge: "it holds 300 MiB, more than the 256 MiB allowed" (or "it grew past the
// 256 MiB allowed while it was read"). Callers say what to do about it.
[[nodiscard]] std::string to_string(const ReadError& error);

// A byte count as a reader says it: "512 bytes", "1.5 KiB", "256 MiB", "4.2 GiB".
[[nodiscard]] std::string size_text(std::uint64_t bytes);

// The whole file at `path` (links followed), when it is a regular file of at most `max_bytes`.
// The kind is judged before the file is opened, so no device or FIFO is opened only to be refused
// (opening some has effects of its own), and again on the opened descriptor, which opens without
// waiting, so a FIFO swapped in meanwhile can't block the caller. Reading stops one byte past the
// bound, so a file that grows while it is read fails too.
[[nodiscard]] std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes);

}  // namespace nuv_core::io
