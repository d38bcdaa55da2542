#pragma once
// Run journals: one file per run beside the state database, holding the run's events one compact
// JSON object per line in the order they happened. The directory is the database path's text with
// ".runs" appended (for `.nuv/state.db`, `.nuv/state.db.runs`); each file is the run id with
// ".jsonl" appended, and only ids that pass `usable_run_id` name files, so no run id can form a
// path outside the directory.
//
// Reading never fails on damaged content: a line that does not parse, one written by a newer
// version, a line over `k_max_line_bytes` and a last line cut short are counted in
// `unreadable_lines` and the other lines are still read. Readers take no lock; a line the writer
// has only partly written counts as unreadable and reads whole the next time.

#include <nuv_sdk/contracts/run_events.hpp>

#include <chrono>
#include <ctime>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::run_journal {

using contracts::run_events::RunEvent;

// The longest line a journal reader parses, its line feed not counted. A longer line is an
// unreadable one: `read_each` drops its bytes as it reads them, never holding it whole, and
// `read_line` refuses it unparsed. The writer's longest line, the start of a run of 20,000
// nodes, is about 1 MiB.
inline constexpr std::size_t k_max_line_bytes = 8 * 1024 * 1024;

enum class JournalErrorKind : std::uint8_t {
  UnreadableDirectory,  // listing the journal directory failed
  UnreadableFile,       // opening or reading a journal failed
};

struct JournalError {
  JournalErrorKind kind = JournalErrorKind::UnreadableFile;
  std::filesystem::path path;  // the directory or file concerned
  std::string detail;          // the system's description of the failure
};

// "can't list the run journals in {path}: {detail}" / "can't read the run journal {path}: {detail}".
[[nodiscard]] std::string to_string(const JournalError& error);

// Whether the id may name a journal file: 1 to 128 bytes of ASCII letters, digits, "-", "." and
// "_", neither beginning nor ending with ".", and a stem (the text before the first ".") that is
// no device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 in any case).
[[nodiscard]] bool usable_run_id(std::string_view run_id);

// The journal directory beside a state database: its path's text followed by ".runs".
[[nodiscard]] std::filesystem::path dir_for(const std::filesystem::path& state_db);
// The journal of one run, or none when the run id may not name a file.
[[nodiscard]] std::optional<std::filesystem::path> path_for(const std::filesystem::path& state_db,
                                                            std::string_view run_id);

// A file time on the system clock; a time beyond what the clock holds (before 1678 or after 2262)
// is the clock's first or last time.
[[nodiscard]] std::chrono::system_clock::time_point clock_time(const timespec& time);

// One journal found on disk.
struct JournalFile {
  std::string run_id;  // the file name without ".jsonl"
  std::filesystem::path path;
  std::chrono::system_clock::time_point modified;  // the epoch when the system gives none
  std::uint64_t size = 0;                          // bytes
  friend bool operator==(const JournalFile&, const JournalFile&) = default;
};

// The journals beside one state database.
struct Journals {
  std::filesystem::path dir;

  [[nodiscard]] static Journals beside(const std::filesystem::path& state_db);
  // Every regular file named by a usable run id and ".jsonl" (symbolic links are not followed),
  // newest first and, at equal times, by run id in byte order. A missing directory is an empty
  // list; any other failure to read it is an error.
  [[nodiscard]] std::expected<std::vector<JournalFile>, JournalError> list() const;
  // The journal of that run when it exists as a regular file; none otherwise.
  [[nodiscard]] std::optional<JournalFile> file(std::string_view run_id) const;
};

// One journal read back.
struct JournalRead {
  std::vector<RunEvent> events;        // sanitized, in file order
  std::uint64_t unreadable_lines = 0;  // non-blank lines that were not taken
  std::uint64_t overlong_lines = 0;    // of those, the lines over `k_max_line_bytes`
  friend bool operator==(const JournalRead&, const JournalRead&) = default;
};

// What one line of a journal gives: nothing (a blank line), an unreadable line, or an event.
struct JournalLine {
  enum class Status : std::uint8_t { Blank, Unreadable, Event } status = Status::Blank;
  std::optional<RunEvent> event;  // sanitized; present exactly when status is Event
};

// Reads one line (with or without its line feed). Lines of only ASCII whitespace are blank; a line
// over `k_max_line_bytes`, one that does not parse, or one that holds an event of a version this
// program cannot read is unreadable.
[[nodiscard]] JournalLine read_line(std::string_view line);

// Reads a whole journal: none when the file does not exist; an error when it cannot be opened or a
// read fails part-way (the events read so far are dropped).
[[nodiscard]] std::expected<std::optional<JournalRead>, JournalError> read(const std::filesystem::path& path);

// The lines of one journal that were not taken.
struct SkippedLines {
  std::uint64_t unreadable = 0;  // every non-blank line not taken
  std::uint64_t overlong = 0;    // of those, the lines over `k_max_line_bytes`
  friend bool operator==(const SkippedLines&, const SkippedLines&) = default;
};

// Reads a journal as `read` does, handing each event to `take` in file order as soon as its line
// is read, so a caller that folds the events never holds them all; returns the lines it skipped,
// none when the file does not exist. After an error part-way the events already handed over stay
// handed over.
[[nodiscard]] std::expected<std::optional<SkippedLines>, JournalError> read_each(
    const std::filesystem::path& path, const std::function<void(RunEvent&&)>& take);

}  // namespace nuv_sdk::run_journal
