#include <nuv_core/io/streamed_file.hpp>

#include "io/last_error.hpp"
#include "io/bounded_open.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

namespace nuv_core::io {

namespace {

constexpr std::size_t k_huge_page = std::size_t{2} << 20;
// Read at a time: far more than one token takes, little enough to stay in the cache until it is parsed.
constexpr std::size_t k_chunk = std::size_t{4} << 20;

std::size_t round_up(std::size_t value, std::size_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

std::expected<StreamedFile, ReadError> StreamedFile::open(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto opened = open_bounded(path, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  // Address space for the most that may be read, without memory behind it until it is filled:
  // the text never moves, so views into it stay valid however long it grows.
  const std::uint64_t most = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  if (most > std::uint64_t{1} << 47) {
    return std::unexpected(ReadError{ReadFailure::System, std::make_error_code(std::errc::not_enough_memory), {}, 0, 0});
  }
  const std::size_t reserved = round_up(static_cast<std::size_t>(most), k_chunk);
  void* held = ::mmap(nullptr, reserved + k_huge_page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (held == MAP_FAILED) return std::unexpected(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
  // Aligned to a huge page, the text can be held in huge pages, and pages handed back move whole.
  const auto start = reinterpret_cast<std::uintptr_t>(held);
  const std::uintptr_t aligned = round_up(start, k_huge_page);
  if (aligned > start) ::munmap(held, aligned - start);
  if (const std::uintptr_t tail = start + k_huge_page - aligned; tail > 0) {
    ::munmap(reinterpret_cast<void*>(aligned + reserved), tail);
  }
  char* base = reinterpret_cast<char*>(aligned);
  ::madvise(base, reserved, MADV_HUGEPAGE);
  StreamedFile streamed(std::move(opened->file), max_bytes, base, reserved);
  streamed.most_ = static_cast<std::size_t>(most);
  streamed.measured_ = static_cast<std::size_t>(opened->size);
  return streamed;
}

StreamedFile::StreamedFile(FileDescriptor file, std::uint64_t max_bytes, char* base, std::size_t reserved)
    : file_(std::move(file)), max_bytes_(max_bytes), base_(base), reserved_(reserved) {}

StreamedFile::StreamedFile(StreamedFile&& other) noexcept
    : json::TextSource(other),
      file_(std::move(other.file_)),
      max_bytes_(other.max_bytes_),
      measured_(other.measured_),
      base_(std::exchange(other.base_, nullptr)),
      reserved_(std::exchange(other.reserved_, 0)),
      most_(other.most_),
      writable_(other.writable_),
      ready_(other.ready_),
      passed_(other.passed_),
      spare_(other.spare_),
      ended_(other.ended_),
      failure_(std::move(other.failure_)) {}

StreamedFile::~StreamedFile() {
  if (base_ != nullptr) ::munmap(base_, reserved_);
}

std::string_view StreamedFile::more(std::size_t wanted) {
  const std::size_t target = ready_ + wanted;
  while (!ended_ && ready_ < target) fill();
  return {base_, ready_};
}

// Reads up to the end of the chunk the text has reached, or to the end of the file.
void StreamedFile::fill() {
  const std::size_t end = std::min(round_up(ready_ + 1, k_chunk), most_);
  const auto fail = [this](ReadError error) {
    failure_ = std::move(error);
    ended_ = true;
  };
  if (end > writable_) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t upto = std::min(round_up(end, page), reserved_);
    if (::mprotect(base_ + writable_, upto - writable_, PROT_READ | PROT_WRITE) != 0) {
      return fail(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
    }
    writable_ = upto;
  }
  while (ready_ < end) {
    const ssize_t got = ::read(file_.get(), base_ + ready_, end - ready_);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(ReadError{ReadFailure::System, last_error(), {}, 0, 0});
    }
    if (got == 0) {
      ended_ = true;
      return;
    }
    ready_ += static_cast<std::size_t>(got);
  }
  if (ready_ >= most_) fail(too_large(0, max_bytes_));
}

void StreamedFile::passed(std::size_t from, std::size_t to) {
  if (to <= from || to > ready_) return;
  passed_ = std::max(passed_, to);
  // Moved ahead of the text, the pages take what is read next as they are: no fault, nothing
  // cleared. The place they leave stays held, empty.
  const std::size_t length = to - from;
  const std::size_t spare = std::max(spare_, round_up(ready_, k_huge_page));
  if (!ended_ && from % k_huge_page == 0 && length % k_huge_page == 0 && spare + length <= reserved_) {
    void* moved = ::mremap(base_ + from, length, length, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                           base_ + spare);
    if (moved != MAP_FAILED) {
      spare_ = spare + length;
      return;
    }
  }
  ::madvise(base_ + from, length, MADV_DONTNEED);
}

}  // namespace nuv_core::io
