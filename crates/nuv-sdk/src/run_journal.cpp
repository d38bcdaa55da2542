#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
// Blocks of the file read at a time: their lines are parsed together.
constexpr std::size_t k_read_buffer_bytes = 4 * 1024 * 1024;
constexpr std::size_t k_min_read_bytes = 64 * 1024;
static_assert(k_max_line_bytes >= k_read_buffer_bytes);
// A reader thread gets at least this many lines, and there are at most this many readers.
constexpr std::size_t k_lines_per_reader = 2048;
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

// One block of a journal read at a time: its text, which starts with the unfinished line of the
// block before, its complete lines (the last one too at the end of the file), and one slot per
// line once they are read.
struct Block {
  std::string text;
  std::vector<std::string_view> lines;
  std::vector<JournalLine> slots;
  std::string_view rest;  // the end of `text` whose line feed is still to come
  bool at_end = false;
  std::uint64_t overlong = 0;  // lines over the bound that began in this block, dropped unread
};

// Reads up to `wanted` further bytes of the file into `block` after `carried`, the unfinished
// line of the block before (never the block's own text); an error is the system's errno. The
// block keeps its text's buffer from one use to the next, so a long journal is read through the
// same two buffers, whose pages are touched once.
//
// `skipping` is true while the reader is inside a line over the bound: its bytes up to its line
// feed are dropped as they come. A line that grows past the bound here starts such a skip and
// counts in `overlong`; so does a whole line over the bound, which is never parsed.
std::expected<void, int> fill(Block& block, int fd, std::string_view carried, std::size_t wanted, bool& skipping) {
  std::string& text = block.text;
  text.clear();
  text.reserve(carried.size() + wanted);
  text.append(carried);
  ssize_t count = 0;
  int error = 0;
  // The new bytes are read straight into the text, which is never filled with zeros first.
  text.resize_and_overwrite(carried.size() + wanted, [&](char* data, std::size_t) {
    do {
      count = ::read(fd, data + carried.size(), wanted);
    } while (count < 0 && errno == EINTR);
    if (count < 0) error = errno;
    return carried.size() + static_cast<std::size_t>(std::max<ssize_t>(count, 0));
  });
  if (count < 0) return std::unexpected(error);
  block.at_end = count == 0;
  block.lines.clear();
  block.overlong = 0;
  std::string_view rest(block.text);
  if (skipping) {
    const std::size_t line_feed = rest.find('\n');
    skipping = line_feed == std::string_view::npos && !block.at_end;
    rest.remove_prefix(line_feed == std::string_view::npos ? rest.size() : line_feed + 1);
  }
  for (std::size_t line_feed = rest.find('\n'); line_feed != std::string_view::npos; line_feed = rest.find('\n')) {
    if (line_feed > k_max_line_bytes) {
      ++block.overlong;
    } else {
      block.lines.push_back(rest.substr(0, line_feed));
    }
    rest.remove_prefix(line_feed + 1);
  }
  if (rest.size() > k_max_line_bytes) {
    // Too long to be read: the rest of it is dropped as it comes, never held whole.
    ++block.overlong;
    skipping = !block.at_end;
    rest = {};
  }
  if (block.at_end) {
    if (!rest.empty()) block.lines.push_back(rest);
    rest = {};
  }
  block.rest = rest;
  return {};
}

// Reads the block's lines into its slots, in order, on `workers` threads, each taking a stretch
// of consecutive lines (the lines of a journal don't depend on each other). The threads are
// returned running; the slots are complete once they are joined. A block that needs one reader
// only is read on the calling thread when `here` allows it.
std::vector<std::jthread> start_reading(Block& block, std::size_t workers, bool here) {
  block.slots.clear();
  block.slots.resize(block.lines.size());
  const std::size_t count = std::max<std::size_t>(1, std::min(workers, block.lines.size() / k_lines_per_reader + 1));
  const auto read_stretch = [&block, count](std::size_t worker) {
    const std::size_t end = block.lines.size() * (worker + 1) / count;
    for (std::size_t index = block.lines.size() * worker / count; index < end; ++index) {
      block.slots[index] = nuv_sdk::run_journal::read_line(block.lines[index]);
    }
  };
  std::vector<std::jthread> threads;
  if (count == 1 && here) {
    read_stretch(0);
    return threads;
  }
  threads.reserve(count);
  for (std::size_t worker = 0; worker < count; ++worker) threads.emplace_back(read_stretch, worker);
  return threads;
}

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
  // While the caller takes the events of one block, other threads already read the next one, one
  // per processor: taking the events is the smaller part, and the caller mostly waits for them.
  const std::size_t readers = std::min(k_max_readers, usable_processors());
  SkippedLines skipped;
  Block current;
  Block next;
  // Blocks are as big as what is left of the file, within bounds: a short journal is read with
  // small reads, a long one in blocks of 4 MiB.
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
  bool skipping = false;
  if (auto filled = fill(current, file.get(), {}, wanted(0), skipping); !filled) return failure(filled.error());
  start_reading(current, readers, true).clear();
  while (true) {
    std::vector<std::jthread> reading;
    if (!current.at_end) {
      if (auto filled = fill(next, file.get(), current.rest, wanted(current.rest.size()), skipping); !filled) {
        return failure(filled.error());
      }
      reading = start_reading(next, readers, false);
    }
    skipped.unreadable += current.overlong;
    skipped.overlong += current.overlong;
    for (JournalLine& slot : current.slots) {
      if (slot.status == JournalLine::Status::Unreadable) ++skipped.unreadable;
      if (slot.status == JournalLine::Status::Event) take(std::move(*slot.event));
    }
    if (current.at_end) break;
    reading.clear();  // joins: the next block's slots are complete
    std::swap(current, next);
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
