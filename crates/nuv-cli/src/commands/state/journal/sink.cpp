#include "commands/state/journal/journal.hpp"

#include <nuv_cli/io.hpp>

#include <nuv_sdk/contracts/state_store.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>

namespace nuv_cli::commands::run_journal {

namespace {

namespace events = nuv_sdk::contracts::run_events;

std::string system_message(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace

void JournalSink::emit(events::RunEvent event) {
  const std::lock_guard lock(mutex_);
  if (warning_) return;  // a stopped sink stays stopped
  if (!file_.is_open() && std::holds_alternative<events::RunStarted>(event.kind.value)) open(event.run_id);
  if (file_.is_open()) write(event);
}

void JournalSink::open(const std::string& run_id) {
  std::optional<std::filesystem::path> path = nuv_sdk::run_journal::path_for(state_db_, run_id);
  if (!path) {
    warning_ = fmt::format("the run id `{}` can't name a file, so this run has no journal",
                           nuv_sdk::contracts::state_store::escape_name(run_id));
    return;
  }
  const std::filesystem::path dir = nuv_sdk::run_journal::dir_for(state_db_);
  std::error_code error;
  // Permission bits 0o777 before the process's mask, as for any directory the user makes.
  std::filesystem::create_directories(dir, error);
  if (error) {
    warning_ = fmt::format("can't create `{}` for run journals: {}", dir.string(), error.message());
    return;
  }
  prune_journals(dir, std::chrono::system_clock::now());
  // O_EXCL: a journal is never truncated or appended to, so a second run with the same id leaves
  // the first one's journal as it was.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    warning_ = fmt::format("can't create the run journal `{}`: {}", path->string(), system_message(errno));
    return;
  }
  file_ = nuv_core::io::FileDescriptor(fd);
  journal_ = std::move(*path);
}

void JournalSink::write(const events::RunEvent& event) {
  std::string line = events::to_json_line(event);
  line.push_back('\n');  // the line and its end in one write: a reader never sees half a line end
  io::FdWriter writer(file_.get());
  auto written = writer.write_all(line);
  if (!written) {
    warning_ = fmt::format("the run journal `{}` couldn't be written, so it stops here: {}", journal_->string(),
                           written.error().message);
    file_.reset();
  }
}

std::optional<std::filesystem::path> JournalSink::journal_path() const {
  const std::lock_guard lock(mutex_);
  return journal_;
}

std::optional<std::string> JournalSink::warning() const {
  const std::lock_guard lock(mutex_);
  return warning_;
}

std::expected<std::optional<nuv_sdk::run_journal::JournalRead>, std::string> read_journal(
    const std::filesystem::path& path) {
  auto read = nuv_sdk::run_journal::read(path);
  if (!read) return std::unexpected(read_failure(path, read.error()));
  return std::move(*read);
}

std::string read_failure(const std::filesystem::path& path, const nuv_sdk::run_journal::JournalError& error) {
  return fmt::format("can't read `{}`: {}", path.string(), error.detail);
}

}  // namespace nuv_cli::commands::run_journal
