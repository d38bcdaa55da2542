#include <nuv_sdk/run_journal.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_sdk::run_journal {

namespace {

using nuv_core::io::FileDescriptor;

constexpr std::size_t k_max_run_id_bytes = 128;
constexpr std::size_t k_read_buffer_bytes = 8 * 1024;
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
  const auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
  return JournalFile{std::move(run_id), std::move(path),
                     std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)),
                     static_cast<std::uint64_t>(info.st_size)};
}

void take_line(std::string_view line, JournalRead& journal) {
  JournalLine read = read_line(line);
  if (read.status == JournalLine::Status::Unreadable) ++journal.unreadable_lines;
  if (read.status == JournalLine::Status::Event) journal.events.push_back(std::move(*read.event));
}

}  // namespace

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
  if (is_blank(line)) return {JournalLine::Status::Blank, std::nullopt};
  std::expected<RunEvent, nuv_core::json::ParseError> event =
      contracts::run_events::read_run_event(trim_trailing_whitespace(line));
  if (!event || !contracts::run_events::is_readable_version(event->schema_version)) {
    return {JournalLine::Status::Unreadable, std::nullopt};
  }
  return {JournalLine::Status::Event, std::move(*event).sanitized()};
}

std::expected<std::optional<JournalRead>, JournalError> read(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<JournalRead>();
    return std::unexpected(JournalError{JournalErrorKind::UnreadableFile, path, system_message(errno)});
  }
  JournalRead journal;
  std::string pending;  // the start of a line whose line feed has not been read yet
  std::array<char, k_read_buffer_bytes> buffer{};
  while (true) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(JournalError{JournalErrorKind::UnreadableFile, path, system_message(errno)});
    }
    if (count == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(count));
    for (std::size_t line_feed = chunk.find('\n'); line_feed != std::string_view::npos; line_feed = chunk.find('\n')) {
      if (pending.empty()) {
        take_line(chunk.substr(0, line_feed), journal);
      } else {
        pending.append(chunk.substr(0, line_feed));
        take_line(pending, journal);
        pending.clear();
      }
      chunk.remove_prefix(line_feed + 1);
    }
    pending.append(chunk);
  }
  take_line(pending, journal);
  return std::optional<JournalRead>(std::move(journal));
}

}  // namespace nuv_sdk::run_journal
