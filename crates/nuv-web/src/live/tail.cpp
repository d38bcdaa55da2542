// The journal tail: open and identity checks, chunked reads of complete lines, and the three ends.

#include <nuv_web/live/tail.hpp>

#include "live/journal_chunk.hpp"

#include <nuv_sdk/run_journal.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_web::live {

namespace {

namespace run_events = nuv_sdk::contracts::run_events;
using nuv_sdk::run_journal::JournalLine;

// Follows a growing journal in bounded chunks and turns its complete lines into messages numbered
// by line. Tail::read opens the file on its first call, checks that the path still names the same
// file, fetches one chunk with read_chunk and hands it to read_lines. Once it has caught up with
// the measured size, it looks at whether the run finished or the file went quiet. consumed_ and
// lines_ carry the position from call to call, and a queued End sets stopped_, after which a read
// does nothing.
TailError tail_system_error(int error) {
  std::error_code code(error, std::generic_category());
  return TailError{code, code.message()};
}

// The run_finished outcome of an event of the given run, if it is one.
std::optional<RunOutcome> finish_of(const RunEvent& event, std::string_view run_id) {
  // The id is compared here because the caller that scans lines already sent doesn't compare it:
  // another run's finish must not end this one.
  if (event.run_id != run_id) return std::nullopt;
  if (const auto* finished = std::get_if<run_events::RunFinished>(&event.kind.value)) return finished->outcome;
  return std::nullopt;
}

constexpr std::string_view k_replaced_note =
    "The journal was replaced or got shorter, so this stream stopped. Reload to read it again.";

}  // namespace

// Reads `length` bytes at an absolute offset, so the descriptor's own position plays no part.
// pread may return less than was asked for, and the loop goes on until the count is full or the
// file ends.
std::expected<ChunkRead, TailError> read_chunk(int fd, std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  std::string bytes(length, '\0');
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t count = ::pread(fd, bytes.data() + got, length - got, static_cast<off_t>(at + got));
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(tail_system_error(errno));
    }
    if (count == 0) break;
    got += static_cast<std::uint64_t>(count);
  }
  if (got == length) return ChunkRead{std::move(bytes), false};
  // The file ended sooner than its size promised: truncated since it was measured, or broken.
  struct stat now {};
  if (::fstat(fd, &now) != 0) return std::unexpected(tail_system_error(errno));
  // Compared with the size the caller measured: if that was 900 and the file now has 500, it
  // shrank; if it still has 900, the short read is reported as an I/O error.
  if (static_cast<std::uint64_t>(now.st_size) < size) return ChunkRead{{}, true};
  return std::unexpected(tail_system_error(EIO));
}

// start_id is the last line the reader already has; messages begin with the line after it. The
// file isn't opened yet, and the quiet period is counted from now.
Tail::Tail(std::filesystem::path path, std::string_view run_id, std::uint64_t start_id)
    : path_(std::move(path)), run_id_(run_id), last_growth_(std::chrono::steady_clock::now()), start_id_(start_id) {}

Tail::~Tail() {
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor has one owner: the source is left with -1, so its destructor closes nothing.
Tail::Tail(Tail&& other) noexcept
    : identity_(other.identity_),
      path_(std::move(other.path_)),
      run_id_(std::move(other.run_id_)),
      last_growth_(other.last_growth_),
      consumed_(other.consumed_),
      largest_(other.largest_),
      lines_(other.lines_),
      start_id_(other.start_id_),
      fd_(std::exchange(other.fd_, -1)),
      skipping_(other.skipping_),
      stopped_(other.stopped_),
      outcome_(other.outcome_),
      start_offset_(other.start_offset_) {}

// Closes the descriptor held so far before taking the other one. The self check comes first, since
// without it the object would close its own file.
Tail& Tail::operator=(Tail&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  identity_ = other.identity_;
  path_ = std::move(other.path_);
  run_id_ = std::move(other.run_id_);
  last_growth_ = other.last_growth_;
  consumed_ = other.consumed_;
  largest_ = other.largest_;
  lines_ = other.lines_;
  start_id_ = other.start_id_;
  fd_ = std::exchange(other.fd_, -1);
  skipping_ = other.skipping_;
  stopped_ = other.stopped_;
  outcome_ = other.outcome_;
  start_offset_ = other.start_offset_;
  return *this;
}

// Ends the Tail for good, so anything else that is to be sent must be queued before this.
void Tail::end(End value, MessageQueue& queue) {
  queue.push_back(Message{std::move(value)});
  stopped_ = true;
}

void Tail::end_replaced(MessageQueue& queue) { end(End{std::string(k_replaced_note), "replaced", false, {}}, queue); }

// Does one step and appends its messages to `queue`. True means there is more to take at once;
// false means it has caught up or has ended, which stopped() tells apart.
std::expected<bool, TailError> Tail::read(std::chrono::seconds stale, std::uint64_t budget, MessageQueue& queue) {
  if (stopped_) return false;
  if (fd_ < 0) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from hanging on a FIFO before the file type is checked.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(tail_system_error(errno));
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      // Saved first, because close() may change errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(tail_system_error(error));
    }
    if (!S_ISREG(opened.st_mode)) {
      ::close(fd);
      return std::unexpected(TailError{std::make_error_code(std::errc::invalid_argument), "not a regular file"});
    }
    identity_.emplace(static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino));
    // Set after the checks have passed, so a failed open leaves -1 and the next read tries again.
    fd_ = fd;
  }

  struct stat file {};
  if (::fstat(fd_, &file) != 0) return std::unexpected(tail_system_error(errno));
  const auto size = static_cast<std::uint64_t>(file.st_size);
  struct stat at_path {};
  // lstat sees a link put in the journal's place as a link, not as its target. A missing path,
  // another inode, or a size of 4000 when 4096 bytes were consumed all count as replaced.
  const bool same = ::lstat(path_.c_str(), &at_path) == 0 && S_ISREG(at_path.st_mode) &&
                    std::pair(static_cast<std::uint64_t>(at_path.st_dev), static_cast<std::uint64_t>(at_path.st_ino)) ==
                        *identity_ &&
                    size >= consumed_;
  if (!same) {
    end_replaced(queue);
    return false;
  }

  // Growth is measured against the largest size seen, not against consumed_, so the bytes of an
  // unfinished line count as a sign of life.
  if (size > largest_) {
    largest_ = size;
    last_growth_ = std::chrono::steady_clock::now();
  }

  if (size > consumed_) {
    const std::uint64_t before = consumed_;
    std::expected<ChunkRead, TailError> chunk = read_chunk(fd_, before, std::min(size - before, k_tail_chunk), size);
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (chunk->shrank) {
      end_replaced(queue);
      return false;
    }
    const bool left_over = read_lines(chunk->bytes, budget, queue);
    // Compares the end of the chunk, not consumed_, with the size. An unfinished last line keeps
    // consumed_ behind, and comparing that would ask for another read at once, again and again.
    if (left_over || before + chunk->bytes.size() < size) return true;
  }

  // Looked at after catching up, so lines written after run_finished are sent before the End.
  if (outcome_) {
    close_partial_line(size > consumed_, queue);
    end(End{"The run finished.", "finished", false, outcome_}, queue);
    return false;
  }

  // Quiet when either clock reaches the stale period: the file's own modification time, or the
  // time since this Tail last saw it grow. A time that can't be read or lies ahead counts as now.
  const auto modified = nuv_sdk::run_journal::clock_time(file.st_mtim);
  // With a stale period of 5 minutes, a file last written 10 minutes ago is silent on the first
  // read, without waiting for this Tail's own clock.
  const bool silent = modified <= std::chrono::system_clock::now() - stale;
  const auto still = std::chrono::steady_clock::now() - last_growth_;
  if (!silent && still < stale) return false;
  close_partial_line(size > consumed_, queue);
  end(End{fmt::format("Probably stopped: its journal doesn't say the run finished, and nothing was written for {} "
                      "or more. A node that runs longer writes nothing meanwhile, so it may still be running.",
                      duration_words(static_cast<std::uint64_t>(stale.count()))),
          "stopped", true, std::nullopt},
      queue);
  return false;
}

// Takes complete lines until the budget is used up and returns true if some are left. consumed_
// moves past whole lines, so an unfinished line is read again from its start next time.
bool Tail::read_lines(std::string_view chunk, std::uint64_t budget, MessageQueue& queue) {
  const std::size_t last_feed = chunk.rfind('\n');
  const std::string_view complete = last_feed == std::string_view::npos ? std::string_view() : chunk.substr(0, last_feed + 1);
  const bool was_skipping = skipping_;
  std::uint64_t added = 0;
  std::size_t used = 0;
  bool first = true;
  // The budget counts messages: blank lines and lines already sent cost nothing.
  while (used < complete.size() && added < budget) {
    const std::size_t feed = complete.find('\n', used);
    const std::string_view line = complete.substr(used, feed + 1 - used);
    // Marks where the first line after start_id_ begins: with a start id of 3, it is set when
    // three lines are counted and the fourth is next.
    if (!start_offset_ && lines_ == start_id_) start_offset_ = consumed_ + used;
    used = feed + 1;
    ++lines_;
    skipping_ = false;
    const bool first_line = std::exchange(first, false);
    if (first_line && was_skipping) {
      // The tail of an overlong line whose start was dropped unread.
      if (lines_ > start_id_) {
        queue.push_back(Message{Message::Unreadable{lines_}});
        ++added;
      }
      continue;
    }
    if (lines_ <= start_id_) {
      // Already sent; only the run's end matters here.
      if (line.size() >= 12 && line.find("run_finished") != std::string_view::npos) {
        JournalLine read = nuv_sdk::run_journal::read_line(line);
        if (read.event) {
          if (auto outcome = finish_of(*read.event, run_id_)) outcome_ = outcome;
        }
      }
      continue;
    }
    JournalLine read = nuv_sdk::run_journal::read_line(line);
    switch (read.status) {
      case JournalLine::Status::Blank:
        // A blank line gives no message but keeps its number, so the ids a client sees can have
        // gaps.
        break;
      case JournalLine::Status::Unreadable:
        queue.push_back(Message{Message::Unreadable{lines_}});
        ++added;
        break;
      case JournalLine::Status::Event:
        // Another run's event is reported as unreadable, not passed on.
        if (read.event->run_id != run_id_) {
          queue.push_back(Message{Message::Unreadable{lines_}});
        } else {
          if (auto outcome = finish_of(*read.event, run_id_)) outcome_ = outcome;
          queue.push_back(Message{Message::Event{std::move(*read.event), lines_}});
        }
        ++added;
        break;
    }
  }
  if (used == complete.size()) {
    consumed_ += complete.size();
    // A full chunk without a line feed is part of an overlong line. It is dropped and consumed_
    // moves past it, as the same bytes would otherwise be read for ever.
    if (complete.empty() && chunk.size() >= k_tail_chunk) {
      if (!skipping_ && !start_offset_ && lines_ == start_id_) start_offset_ = consumed_;
      skipping_ = true;
      consumed_ += chunk.size();
    }
    return false;
  }
  consumed_ += used;
  return true;
}

// Reports a last line that has no line feed as one unreadable line, however many of its chunks
// were skipped. It is called just before an End, so the line isn't read again.
void Tail::close_partial_line(bool pending, MessageQueue& queue) {
  if (!pending && !skipping_) return;
  if (!start_offset_ && lines_ == start_id_) start_offset_ = consumed_;
  ++lines_;
  if (lines_ > start_id_) queue.push_back(Message{Message::Unreadable{lines_}});
}

// Whole minutes are rounded down: 59 gives "59 seconds", 119 gives "1 minute" and 150 gives "2
// minutes".
std::string duration_words(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
  return fmt::format("{} minute{}", seconds / 60, seconds >= 120 ? "s" : "");
}

}  // namespace nuv_web::live
