#include "exclusive_use.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include <fcntl.h>

namespace nuv_store_sqlite {

namespace {

// SQLite's lock bytes on Unix: the database file's pending, reserved and shared-lock range
// starts at 0x40000000 and spans 512 bytes; the "-shm" file's write, checkpoint, recovery and
// reader locks are bytes 120 to 127, and its dead man switch byte 128.
struct LockRange {
  std::string_view suffix;
  off_t start = 0;
  off_t length = 0;
};
constexpr LockRange k_ranges[] = {{"", 0x40000000, 512}, {"-shm", 120, 9}};

enum class Claim : std::uint8_t { Held, Free, Busy, Missing };

struct Outcome {
  Claim claim = Claim::Free;
  nuv_core::io::FileDescriptor descriptor;
  int error = 0;
};

struct flock write_lock(const LockRange& range) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = range.start;
  lock.l_len = range.length;
  return lock;
}

// Takes the range for writing; a file this process may only read is tested instead, which tells
// the same without holding it.
Outcome claim(const std::string& name, const LockRange& range) {
  Outcome outcome;
  nuv_core::io::FileDescriptor writable(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (writable.is_open()) {
    struct flock lock = write_lock(range);
    if (::fcntl(writable.get(), F_SETLK, &lock) == 0) {
      outcome.claim = Claim::Held;
      outcome.descriptor = std::move(writable);
      return outcome;
    }
    outcome.error = errno;
    outcome.claim = (errno == EAGAIN || errno == EACCES) ? Claim::Busy : Claim::Free;
    return outcome;
  }
  if (errno == ENOENT) {
    outcome.claim = Claim::Missing;
    return outcome;
  }
  nuv_core::io::FileDescriptor readable(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!readable.is_open()) {
    outcome.claim = errno == ENOENT ? Claim::Missing : Claim::Free;
    outcome.error = errno;
    return outcome;
  }
  struct flock lock = write_lock(range);
  if (::fcntl(readable.get(), F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) outcome.claim = Claim::Busy;
  return outcome;
}

}  // namespace

std::expected<ExclusiveUse, ProviderError> claim_exclusive_use(const std::filesystem::path& file) {
  ExclusiveUse use;
  for (const LockRange& range : k_ranges) {
    Outcome outcome = claim(file.native() + std::string(range.suffix), range);
    // A file that can't be opened or locked at all (another file system's rules) gives no
    // answer; the move itself then says what is wrong.
    if (outcome.claim == Claim::Busy) {
      return std::unexpected(ProviderError::unavailable(
          fmt::format("the state database is busy: another process has `{}` open", display_path(file))));
    }
    if (outcome.claim == Claim::Held) use.held.push_back(std::move(outcome.descriptor));
  }
  return use;
}

}  // namespace nuv_store_sqlite
