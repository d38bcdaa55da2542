#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_sdk::run_journal {

namespace {

using nuv_core::io::FileDescriptor;

constexpr std::size_t k_max_run_id_bytes = 128;
// Blocks of the file read at a time, a few read ahead of the one whose events are being taken:
// small enough that a block's text and events are still in the processor's caches when they are
// taken, and that the buffers, used again block after block, are few.
constexpr std::size_t k_read_buffer_bytes = 1024 * 1024;
constexpr std::size_t k_min_read_bytes = 64 * 1024;
static_assert(k_max_line_bytes >= k_read_buffer_bytes);
constexpr std::size_t k_blocks_in_flight = 4;
// A block's lines are parsed in stretches of at least this many bytes, at most this many to a
// block; as many threads parse them, the caller's included.
constexpr std::size_t k_min_stretch_bytes = 128 * 1024;
constexpr std::size_t k_max_readers = 8;
constexpr std::string_view k_extension = ".jsonl";

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// CON, PRN, AUX and NUL, and COM or LPT followed by one digit, in any case: names some systems
// reserve for devices whatever extension follows.
bool is_device_name(std::string_view stem) {
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' && upper[3] <= '9';
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

std::string_view trim_trailing_whitespace(std::string_view line) {
  const std::size_t end = line.find_last_not_of(" \t\n\f\r");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

std::string system_message(int error_number) { return std::generic_category().message(error_number); }

// The journal entry of a path whose metadata says it is a regular file (links not followed).
std::optional<JournalFile> regular_journal(std::string run_id, std::filesystem::path path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return JournalFile{std::move(run_id), std::move(path), clock_time(info.st_mtim),
                     static_cast<std::uint64_t>(info.st_size)};
}

// The processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

// Consecutive whole lines of one block and what they gave, in file order.
struct Stretch {
  std::string_view text;  // lines each ended by a line feed, but the last one at the file's end
  std::vector<RunEvent> events;
  std::uint64_t unreadable = 0;
  std::uint64_t overlong = 0;  // of the unreadable lines, those over the bound
};

// One block of a journal: its text, which starts with the unfinished line of the block before,
// the stretches its complete lines (the last one too at the end of the file) are parsed in, and
// the end of the text whose line feed is still to come. A block is used again and again, keeping
// its buffers' room.
struct Block {
  std::string text;
  std::string_view rest;
  bool at_end = false;
  std::uint64_t overlong = 0;  // lines over the bound that began in this block, dropped unread
  std::vector<Stretch> stretches;
  std::size_t stretch_count = 0;  // the stretches in use
  std::size_t unread = 0;         // stretches not yet parsed; guarded by the readers' mutex
};

// Parses the stretch's lines into its events and counts. Blank lines count nowhere.
void read_stretch(Stretch& stretch) {
  stretch.events.clear();
  stretch.unreadable = 0;
  stretch.overlong = 0;
  std::string_view rest = stretch.text;
  while (!rest.empty()) {
    const std::size_t line_feed = rest.find('\n');
    const std::string_view line = rest.substr(0, line_feed);
    rest.remove_prefix(line_feed == std::string_view::npos ? rest.size() : line_feed + 1);
    if (line.size() > k_max_line_bytes) {
      ++stretch.overlong;
      ++stretch.unreadable;
      continue;
    }
    JournalLine read = nuv_sdk::run_journal::read_line(line);
    if (read.status == JournalLine::Status::Unreadable) ++stretch.unreadable;
    if (read.status == JournalLine::Status::Event) stretch.events.push_back(std::move(*read.event));
  }
}

// Reads up to `wanted` further bytes of the file into `block` after `carried`, the unfinished
// line of the block before (never the block's own text); an error is the system's errno. The new
// bytes are read straight into the text's buffer, which is never filled with zeros first and
// keeps its room from one use to the next, so its pages are touched once.
//
// `skipping` is true while the reader is inside a line over the bound: its bytes up to its line
// feed are dropped as they come. An unfinished line that grows past the bound here starts such a
// skip and counts in `overlong`; complete lines over the bound are counted when parsed.
std::expected<void, int> fill(Block& block, int fd, std::string_view carried, std::size_t wanted, bool& skipping) {
  std::string& text = block.text;
  text.clear();
  // Room for a block and a usual unfinished line at once, so the buffer grows only for long lines.
  text.reserve(std::max(carried.size() + wanted, k_read_buffer_bytes + k_min_read_bytes));
  text.append(carried);
  ssize_t count = 0;
  int error = 0;
  text.resize_and_overwrite(carried.size() + wanted, [&](char* data, std::size_t) {
    do {
      count = ::read(fd, data + carried.size(), wanted);
    } while (count < 0 && errno == EINTR);
    if (count < 0) error = errno;
    return carried.size() + static_cast<std::size_t>(std::max<ssize_t>(count, 0));
  });
  if (count < 0) return std::unexpected(error);
  block.at_end = count == 0;
  block.overlong = 0;
  std::string_view lines(block.text);
  if (skipping) {
    const std::size_t line_feed = lines.find('\n');
    skipping = line_feed == std::string_view::npos && !block.at_end;
    lines.remove_prefix(line_feed == std::string_view::npos ? lines.size() : line_feed + 1);
  }
  const std::size_t last_line_feed = lines.rfind('\n');
  std::string_view rest = lines.substr(last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1);
  lines.remove_suffix(rest.size());
  if (rest.size() > k_max_line_bytes) {
    // Too long to be read: the rest of it is dropped as it comes, never held whole.
    ++block.overlong;
    skipping = !block.at_end;
    rest = {};
  }
  if (block.at_end) {
    lines = std::string_view(lines.data(), lines.size() + rest.size());
    rest = {};
  }
  block.rest = rest;
  // Stretches of about equal size, each ending after a line feed (or at the file's end).
  const std::size_t count_wanted = std::clamp<std::size_t>(lines.size() / k_min_stretch_bytes, 1, k_max_readers);
  if (block.stretches.size() < count_wanted) block.stretches.resize(count_wanted);
  block.stretch_count = 0;
  std::size_t begin = 0;
  for (std::size_t index = 1; index <= count_wanted && begin < lines.size(); ++index) {
    std::size_t end = lines.size();
    if (index < count_wanted) {
      const std::size_t line_feed = lines.find('\n', std::max(begin, lines.size() * index / count_wanted));
      if (line_feed != std::string_view::npos) end = line_feed + 1;
    }
    block.stretches[block.stretch_count++].text = lines.substr(begin, end - begin);
    begin = end;
  }
  return {};
}

// The threads that parse the stretches of the blocks read ahead, in the order they were added.
// The caller waiting for a block parses waiting stretches too, so with no thread of its own (one
// processor) everything is still read, and with some, no processor is left idle by a waiting
// caller. The threads start with the first block that needs them.
class Readers {
 public:
  explicit Readers(std::size_t threads) : wanted_threads_(threads) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    threads_.clear();  // joins
  }

  // Queues the block's stretches.
  void add(Block& block) {
    bool more_than_one = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      block.unread = block.stretch_count;
      for (std::size_t index = 0; index < block.stretch_count; ++index) queue_.push_back({&block, index});
      more_than_one = queue_.size() > 1;
    }
    if (threads_.empty() && more_than_one) start();
    work_.notify_all();
  }

  // Returns once every stretch of the block is parsed.
  void wait(Block& block) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (block.unread > 0) {
      if (queue_.empty()) {
        done_.wait(lock);
        continue;
      }
      parse_next(lock);
    }
  }

 private:
  struct Work {
    Block* block;
    std::size_t stretch;
  };

  void start() {
    threads_.reserve(wanted_threads_);
    for (std::size_t thread = 0; thread < wanted_threads_; ++thread) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
          work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
          if (stopping_) return;
          parse_next(lock);
        }
      });
    }
  }

  // Takes the oldest waiting stretch and parses it with the mutex released.
  void parse_next(std::unique_lock<std::mutex>& lock) {
    const Work next = queue_.front();
    queue_.pop_front();
    lock.unlock();
    read_stretch(next.block->stretches[next.stretch]);
    lock.lock();
    if (--next.block->unread == 0) done_.notify_one();
  }

  const std::size_t wanted_threads_;
  std::mutex mutex_;
  std::condition_variable work_;  // for the threads: a stretch is waiting, or they are to stop
  std::condition_variable done_;  // for the caller: a block is parsed
  std::deque<Work> queue_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

std::chrono::system_clock::time_point clock_time(const timespec& time) {
  // The clock counts nanoseconds in 64 bits, about 292 years each side of 1970: a time past
  // either end is that end, not a time wrapped round to the other side.
  using Duration = std::chrono::system_clock::duration;
  constexpr std::int64_t k_last_second = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  constexpr std::int64_t k_first_second = std::chrono::duration_cast<std::chrono::seconds>(Duration::min()).count() + 1;
  const auto seconds = static_cast<std::int64_t>(time.tv_sec);
  if (seconds > k_last_second) return std::chrono::system_clock::time_point::max();
  if (seconds < k_first_second) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(time.tv_nsec)));
}

std::string to_string(const JournalError& error) {
  switch (error.kind) {
    case JournalErrorKind::UnreadableDirectory:
      return fmt::format("can't list the run journals in {}: {}", error.path.string(), error.detail);
    case JournalErrorKind::UnreadableFile:
      return fmt::format("can't read the run journal {}: {}", error.path.string(), error.detail);
  }
  return error.detail;
}

bool usable_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > k_max_run_id_bytes) return false;
  if (!std::all_of(run_id.begin(), run_id.end(), is_id_char)) return false;
  if (run_id.front() == '.' || run_id.back() == '.') return false;
  return !is_device_name(run_id.substr(0, run_id.find('.')));
}

std::filesystem::path dir_for(const std::filesystem::path& state_db) {
  return std::filesystem::path(state_db.native() + ".runs");
}

std::optional<std::filesystem::path> path_for(const std::filesystem::path& state_db, std::string_view run_id) {
  if (!usable_run_id(run_id)) return std::nullopt;
  return dir_for(state_db) / (std::string(run_id) + std::string(k_extension));
}

Journals Journals::beside(const std::filesystem::path& state_db) { return Journals{dir_for(state_db)}; }

std::expected<std::vector<JournalFile>, JournalError> Journals::list() const {
  std::vector<JournalFile> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  if (error == std::errc::no_such_file_or_directory) return found;
  auto failure = [&] {
    return std::unexpected(JournalError{JournalErrorKind::UnreadableDirectory, dir, error.message()});
  };
  if (error) return failure();
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return failure();
    const std::string name = entries->path().filename().native();
    if (!nuv_core::text::is_valid_utf8(name) || !name.ends_with(k_extension)) continue;
    std::string run_id = name.substr(0, name.size() - k_extension.size());
    if (!usable_run_id(run_id)) continue;
    if (std::optional<JournalFile> journal = regular_journal(std::move(run_id), entries->path())) {
      found.push_back(std::move(*journal));
    }
  }
  if (error) return failure();
  std::sort(found.begin(), found.end(), [](const JournalFile& left, const JournalFile& right) {
    if (left.modified != right.modified) return left.modified > right.modified;
    return left.run_id < right.run_id;
  });
  return found;
}

std::optional<JournalFile> Journals::file(std::string_view run_id) const {
  if (!usable_run_id(run_id)) return std::nullopt;
  return regular_journal(std::string(run_id), dir / (std::string(run_id) + std::string(k_extension)));
}

JournalLine read_line(std::string_view line) {
  if (line.size() - (line.ends_with('\n') ? 1 : 0) > k_max_line_bytes) {
    return {JournalLine::Status::Unreadable, std::nullopt};
  }
  if (is_blank(line)) return {JournalLine::Status::Blank, std::nullopt};
  std::expected<RunEvent, nuv_core::json::ParseError> event =
      contracts::run_events::read_run_event(trim_trailing_whitespace(line));
  if (!event || !contracts::run_events::is_readable_version(event->schema_version)) {
    return {JournalLine::Status::Unreadable, std::nullopt};
  }
  return {JournalLine::Status::Event, std::move(*event).sanitized()};
}

std::expected<std::optional<SkippedLines>, JournalError> read_each(const std::filesystem::path& path,
                                                                   const std::function<void(RunEvent&&)>& take) {
  // Opened without blocking and judged by what was opened: a FIFO or device put at the path
  // after it was listed is refused rather than waited on.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<SkippedLines>();
    return std::unexpected(JournalError{JournalErrorKind::UnreadableFile, path, system_message(errno)});
  }
  const auto failure = [&](int error) {
    return std::unexpected(JournalError{JournalErrorKind::UnreadableFile, path, system_message(error)});
  };
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return failure(errno);
  if (S_ISDIR(info.st_mode)) return failure(EISDIR);
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(JournalError{JournalErrorKind::UnreadableFile, path, "not a regular file"});
  }
  SkippedLines skipped;
  // Blocks are as big as what is left of the file, within bounds: a short journal is read with
  // small reads, a long one in blocks of 1 MiB.
  std::uint64_t left = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  // A line longer than a block is carried into the next one whole: reading at least as much as is
  // carried makes the blocks of such a line grow geometrically, so it is copied a bounded number
  // of times, never once per block. The growth stops a block past the bound on a line, where the
  // line is dropped.
  const auto wanted = [&](std::size_t carried) {
    const std::size_t block = std::clamp<std::uint64_t>(left + 1, k_min_read_bytes, k_read_buffer_bytes);
    const std::size_t size = std::max(block, std::min(carried, k_max_line_bytes + block - carried));
    left -= std::min<std::uint64_t>(left, size);
    return size;
  };
  // While the caller takes the events of one block, the next ones are read and parsed, one thread
  // per processor: taking the events is the smaller part. The readers are destroyed (joined)
  // before the blocks they parse.
  std::array<Block, k_blocks_in_flight> blocks;
  Readers readers(std::min(k_max_readers, usable_processors()) - 1);
  bool skipping = false;
  bool ended = false;
  std::size_t filled = 0;
  for (std::size_t taken = 0; !ended || taken < filled; ++taken) {
    // The block taken last is free again: read ahead into every free block.
    while (!ended && filled - taken < blocks.size()) {
      Block& block = blocks[filled % blocks.size()];
      const std::string_view carried = filled > 0 ? blocks[(filled - 1) % blocks.size()].rest : std::string_view();
      if (auto read = fill(block, file.get(), carried, wanted(carried.size()), skipping); !read) {
        return failure(read.error());
      }
      readers.add(block);
      ended = block.at_end;
      ++filled;
    }
    Block& block = blocks[taken % blocks.size()];
    readers.wait(block);
    skipped.unreadable += block.overlong;
    skipped.overlong += block.overlong;
    for (std::size_t index = 0; index < block.stretch_count; ++index) {
      Stretch& stretch = block.stretches[index];
      skipped.unreadable += stretch.unreadable;
      skipped.overlong += stretch.overlong;
      for (RunEvent& event : stretch.events) take(std::move(event));
    }
  }
  return std::optional<SkippedLines>(skipped);
}

std::expected<std::optional<JournalRead>, JournalError> read(const std::filesystem::path& path) {
  JournalRead journal;
  auto skipped = read_each(path, [&](RunEvent&& event) { journal.events.push_back(std::move(event)); });
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  if (!*skipped) return std::optional<JournalRead>();
  journal.unreadable_lines = (*skipped)->unreadable;
  journal.overlong_lines = (*skipped)->overlong;
  return std::optional<JournalRead>(std::move(journal));
}

}  // namespace nuv_sdk::run_journal
