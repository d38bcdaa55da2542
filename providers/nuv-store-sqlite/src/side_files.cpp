// Files beside the database: consistent copies and set-aside moves. None of them ever replaces an
// existing file: names are fresh (time, process id and a process-wide counter), the copy's file is
// created exclusively before SQLite writes into it, and moves refuse an existing destination.
// Names are built from the path's bytes; display text is only for messages.

#include <nuv_store_sqlite/store.hpp>

#include "connection.hpp"
#include "exclusive_use.hpp"
#include "pool.hpp"

#include <nuv_core/state/timestamp.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv_store_sqlite {

namespace {

bool exists(const std::string& name) {
  struct stat info {};
  return ::stat(name.c_str(), &info) == 0;
}

// Renames without ever replacing the destination: renameat2 with RENAME_NOREPLACE, or where the
// file system lacks it, a hard link (which fails on an existing name) and removing the source.
int rename_no_replace(const std::string& source, const std::string& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(source.c_str(), destination.c_str()) != 0) return errno;
  if (::unlink(source.c_str()) != 0) return errno;
  return 0;
}

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace

std::filesystem::path unique_side_path(const std::filesystem::path& file, std::string_view suffix,
                                       std::string_view extension, std::span<const std::string_view> companions) {
  // One counter for the whole process, as the names promise: concurrent callers get different
  // starting values.
  static std::atomic<std::uint32_t> counter{0};
  const std::uint32_t start = counter.fetch_add(1);

  std::string stem = file.native();
  stem += suffix;
  stem += fmt::format("-{}-{}", nuv_core::state::Timestamp::now().seconds(), static_cast<long long>(::getpid()));
  const std::uint32_t limit = start > std::numeric_limits<std::uint32_t>::max() - 10'000
                                  ? std::numeric_limits<std::uint32_t>::max()
                                  : start + 10'000;
  for (std::uint32_t n = start; n < limit; ++n) {
    std::string name = stem;
    if (n != 0) name += fmt::format("-{}", n);
    name += extension;
    bool taken = false;
    for (std::string_view companion : companions) {
      if (exists(name + std::string(companion))) {
        taken = true;
        break;
      }
    }
    if (!taken) return std::filesystem::path(std::move(name));
  }
  return std::filesystem::path(stem + std::string(extension));
}

std::filesystem::path backup_path(const std::filesystem::path& file, std::int64_t version) {
  static constexpr std::string_view k_self[] = {""};
  return unique_side_path(file, fmt::format(".v{}", version), ".bak", k_self);
}

std::expected<void, ProviderError> SqliteStateStore::backup(const std::filesystem::path& target) const {
  const std::string& name = target.native();
  auto already = [&] { return ProviderError::failed(fmt::format("`{}` already exists", display_path(target))); };
  if (exists(name)) return std::unexpected(already());
  // Claim the name first: SQLite writes into an empty file but would also take one that another
  // process created after the test above. When the claim fails otherwise (no such directory, say),
  // SQLite's own attempt reports the reason.
  bool claimed = false;
  int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor >= 0) {
    ::close(descriptor);
    claimed = true;
  } else if (errno == EEXIST) {
    return std::unexpected(already());
  }

  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = (*lease)->connection().prepare("VACUUM INTO ?");
  DbResult<void> done = statement ? statement->bind_text(1, name) : DbResult<void>(std::unexpected(statement.error()));
  if (done) {
    auto step = statement->step();
    if (!step) done = std::unexpected(step.error());
  }
  if (!done) {
    // Take back only the empty file this call created.
    struct stat info {};
    if (claimed && ::stat(name.c_str(), &info) == 0 && info.st_size == 0) ::unlink(name.c_str());
    return std::unexpected(db_error(done.error()));
  }
  return {};
}

std::expected<std::vector<std::filesystem::path>, ProviderError> SqliteStateStore::set_aside(
    const std::filesystem::path& file) {
  static constexpr std::string_view k_suffixes[] = {"", "-wal", "-shm"};
  // A process that has the database open would go on committing into the moved file, and
  // SQLite's clean-up by path could then touch a new database at the old name: move nothing
  // while one has it open, and keep newcomers waiting until the files are moved.
  auto in_use = claim_exclusive_use(file);
  if (!in_use) return std::unexpected(std::move(in_use.error()));
  const std::string target = unique_side_path(file, "", ".set-aside", k_suffixes).native();
  std::vector<std::filesystem::path> moved;
  for (std::string_view suffix : k_suffixes) {
    const std::string source = file.native() + std::string(suffix);
    const std::string destination = target + std::string(suffix);
    if (!exists(source)) continue;
    if (int failure = rename_no_replace(source, destination); failure != 0) {
      std::string note;
      for (std::size_t index = 0; index < moved.size(); ++index) {
        note += index == 0 ? " (already moved: " : ", ";
        note += display_path(moved[index]);
      }
      if (!note.empty()) note += ')';
      return std::unexpected(ProviderError::failed(
          fmt::format("can't move `{}` aside: {}{}", display_path(source), os_error_text(failure), note)));
    }
    moved.emplace_back(destination);
  }
  return moved;
}

}  // namespace nuv_store_sqlite
