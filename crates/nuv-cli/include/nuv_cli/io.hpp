#pragma once
// Byte-stream writers of the shell: the process's standard streams, or in-memory buffers when a
// command runs in-process for another part of the program. Every write failure keeps its kind, so
// that a closed pipe can be told apart from a full disk.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_cli::io {

enum class IoKind : std::uint8_t { BrokenPipe, StorageFull, Interrupted, Other };

struct IoError {
  IoKind kind = IoKind::Other;
  int os_error = 0;     // errno, 0 when the failure did not come from the system
  std::string message;  // the system's own text, such as "No space left on device"
};

// The message: the system's own words for a system error ("No space left on device"), without
// its number.
std::string to_string(const IoError& error);

// An I/O error made from an errno value.
[[nodiscard]] IoError from_errno(int os_error);

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte or fails; a partial write followed by a failure leaves what was written.
  [[nodiscard]] virtual std::expected<void, IoError> write_all(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

// Writes straight to a file descriptor (no buffering: each report is written with one call).
// Interrupted writes are retried. The descriptor is not owned.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, IoError> flush() override;

 private:
  int fd_;
};

// Collects everything written in memory.
class BufferWriter final : public ByteWriter {
 public:
  [[nodiscard]] std::expected<void, IoError> write_all(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }
  [[nodiscard]] const std::string& text() const { return buffer_; }

 private:
  std::string buffer_;
};

}  // namespace nuv_cli::io
