/*
 * Opens a SQLite state store, brings its schema up to date and runs write transactions on it.
 * Opening for writing reads the stored version, keeps a copy of a database that already has one,
 * and applies the missing migrations inside a WriteTx. Opening an existing file changes no schema;
 * it notes in schema_refusal_ why reads must be refused. Connections are borrowed from the pool as
 * leases, and a lease whose transaction may still be open is detached instead of given back.
 * Driver failures are turned into provider errors by db_error.
 */
#include <nuv_store_sqlite/store.hpp>

#include "connection.hpp"
#include "pool.hpp"

#include <nuv_core/state/timestamp.hpp>
#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

namespace nuv_store_sqlite {

namespace {

constexpr std::string_view k_create_migrations_table =
    "CREATE TABLE IF NOT EXISTS nuv_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)";
// MAX gives NULL on an empty table; COALESCE makes that 0, the version of a database with no
// migration recorded.
constexpr std::string_view k_read_schema_version = "SELECT COALESCE(MAX(version), 0) FROM nuv_migrations";

// Takes the last entry as the newest, so the list must be in ascending version order. An empty
// list counts as version 0.
std::int64_t newest_of(std::span<const Migration> migrations) {
  return migrations.empty() ? 0 : migrations.back().version;
}

// Runs one statement on a connection, ignoring its rows.
std::expected<void, ProviderError> execute(Connection& connection, std::string_view sql) {
  if (auto done = connection.execute(sql); !done) return std::unexpected(db_error(done.error()));
  return {};
}

// The aggregate query yields one row even on an empty table, so a missing row is an error here and
// is not read as version 0.
std::expected<std::int64_t, ProviderError> read_schema_version(Connection& connection) {
  auto statement = connection.prepare(k_read_schema_version);
  if (!statement) return std::unexpected(db_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) {
    return std::unexpected(db_error(driver_error("the schema version query returned no row", connection.path())));
  }
  auto version = statement->int64(0, "version");
  if (!version) return std::unexpected(db_error(version.error()));
  return *version;
}

// Whether something stands at `file` followed by `suffix`; a name that can't be examined counts as
// taken.
bool exists_beside(const std::filesystem::path& file, std::string_view suffix) {
  // The suffix is added to the name itself, not joined as a path element: `state.db` and `-wal`
  // give `state.db-wal`.
  std::filesystem::path companion = file;
  companion += suffix;
  struct stat info {};
  return ::stat(companion.c_str(), &info) == 0 || errno != ENOENT;
}

// Whether an inspection must read the file as immutable. SQLite opens a database in
// write-ahead-log mode read-only only when its "-wal" and "-shm" files exist or can be created;
// in a directory this process can't write, a cleanly closed database (nothing beside it) could not
// be opened at all. With no log or journal beside it, the file alone holds the whole database.
bool inspect_as_immutable(const std::filesystem::path& file) {
  if (exists_beside(file, "-wal") || exists_beside(file, "-journal")) return false;
  const std::filesystem::path directory = file.parent_path().empty() ? "." : file.parent_path();
  // AT_EACCESS tests with the effective ids, the ones that opening a file uses. Any failure of the
  // call counts as a directory that can't be written.
  return ::faccessat(AT_FDCWD, directory.c_str(), W_OK, AT_EACCESS) != 0;
}

}  // namespace

std::string display_path(const std::filesystem::path& file) {
  return nuv_core::text::lossy_utf8(file.native());
}

// Sorts a driver failure into an error kind, and the first match wins: busy, damaged, disk full,
// another system error, then the plain message. An error that didn't come from the database goes
// straight to the plain message.
ProviderError db_error(const DriverError& error) {
  const std::string named = error.path.empty() ? std::string() : fmt::format(" `{}`", error.path);
  if (error.from_database) {
    const auto unreadable = [&] {
      return ProviderError::damaged(fmt::format("the state database{} can't be read: {}", named, error.message));
    };
    if (error.message.find("locked") != std::string::npos || error.message.find("busy") != std::string::npos) {
      return ProviderError::unavailable(fmt::format("the state database{} is busy: {}", named, error.message));
    }
    std::int32_t primary = 0;
    if (error.code) {
      std::int32_t code = 0;
      const char* end = error.code->data() + error.code->size();
      auto [stop, failure] = std::from_chars(error.code->data(), end, code);
      // The low byte of an extended SQLite code is its primary code: 266 & 0xFF is 10, an I/O
      // error. Text that isn't a number through to its end leaves primary at 0, and the message
      // decides.
      if (failure == std::errc{} && stop == end) primary = code & 0xFF;
      if (primary == 11 || primary == 26) return unreadable();
    }
    if (error.message.find("malformed") != std::string::npos ||
        error.message.find("not a database") != std::string::npos) {
      return unreadable();
    }
    // SQLite's "full", or a read or write that failed for want of room.
    constexpr std::int32_t k_full = 13;
    constexpr std::int32_t k_io_error = 10;
    // An I/O error counts as a full disk when the system reports no space or an exhausted quota.
    // Other I/O errors fall through to the branch that adds the system's own text.
    if (primary == k_full || (primary == k_io_error && (error.system_code == ENOSPC || error.system_code == EDQUOT))) {
      return ProviderError::failed(fmt::format("the disk of the state database{} is full", named));
    }
    if (error.system_code != 0) {
      return ProviderError::failed(fmt::format("state database{}: {} ({})", named, error.message,
                                               std::error_code(error.system_code, std::generic_category()).message()));
    }
  }
  return ProviderError::failed(fmt::format("state database{}: {}", named, error.message));
}

ProviderError newer_schema(std::string_view path, std::int64_t stored, std::int64_t newest) {
  return ProviderError::failed(fmt::format(
      "the state database `{}` has schema version {}, but this NUV knows up to {}; upgrade NUV", path, stored, newest));
}

SqliteStateStore::SqliteStateStore(std::string path, std::unique_ptr<Pool> pool)
    : path_(std::move(path)), pool_(std::move(pool)) {}
SqliteStateStore::SqliteStateStore(SqliteStateStore&& other) noexcept = default;
SqliteStateStore& SqliteStateStore::operator=(SqliteStateStore&& other) noexcept = default;
// Defined here, where pool.hpp makes Pool a complete type, which destroying the unique_ptr needs.
SqliteStateStore::~SqliteStateStore() = default;

// Leaves latest_version_ to the caller; both openers set it on the result.
std::expected<SqliteStateStore, ProviderError> connect(const ConnectSettings& settings,
                                                       const std::filesystem::path& file) {
  auto pool = Pool::create(file, settings);
  if (!pool) return std::unexpected(db_error(pool.error()));
  return SqliteStateStore(display_path(file), std::move(*pool));
}

std::expected<SqliteStateStore, ProviderError> SqliteStateStore::open(const std::filesystem::path& file,
                                                                      std::stop_token stop) {
  // A bare file name has an empty parent, and then there is no directory to create.
  std::filesystem::path parent = file.parent_path();
  if (!parent.empty()) {
    std::error_code failure;
    std::filesystem::create_directories(parent, failure);
    if (failure) {
      return std::unexpected(
          ProviderError::failed(fmt::format("can't create `{}`: {}", display_path(parent), failure.message())));
    }
  }
  return open_with(file, MIGRATIONS, std::move(stop));
}

// The version is read first without the write lock and again by migrate under it, so two processes
// that open an old file at once don't both apply the same migration.
std::expected<SqliteStateStore, ProviderError> SqliteStateStore::open_with(const std::filesystem::path& file,
                                                                           std::span<const Migration> migrations,
                                                                           std::stop_token stop) {
  ConnectSettings settings = ConnectSettings::for_writing();
  settings.stop = std::move(stop);
  auto store = connect(settings, file);
  if (!store) return store;
  const std::int64_t newest = newest_of(migrations);
  store->latest_version_ = newest;
  {
    // The block gives this lease back before schema_version() below acquires one of its own.
    auto lease = store->pool_->acquire();
    if (!lease) return std::unexpected(db_error(lease.error()));
    if (auto created = execute((*lease)->connection(), k_create_migrations_table); !created) {
      return std::unexpected(created.error());
    }
  }
  auto current = store->schema_version();
  if (!current) return std::unexpected(current.error());
  if (*current > newest) return std::unexpected(newer_schema(store->path_, *current, newest));
  if (*current == newest) return store;

  std::optional<std::filesystem::path> copy;
  // At version 0 no migration has been recorded, so no copy is kept.
  if (*current > 0) {
    std::filesystem::path target = backup_path(file, *current);
    if (auto kept = store->backup(target); !kept) {
      // The copy may have failed while another process was migrating the same file. If the version
      // has reached the newest by now, the store is usable as it is; if not, the migration is
      // given up instead of run without a copy.
      auto again = store->schema_version();
      if (!again) return std::unexpected(again.error());
      if (*again == newest) return store;
      return std::unexpected(ProviderError::failed(fmt::format(
          "the state database `{}` needs migrating from schema version {} to {}, but a copy couldn't be kept first, "
          "so it was left as it is: {}",
          store->path_, *current, newest, to_string(kept.error()))));
    }
    copy = std::move(target);
  }

  auto tx = WriteTx::begin(*store->pool_);
  if (!tx) return std::unexpected(tx.error());
  // The lambda collects the outcome, so that a failure in conn() or migrate() also reaches
  // finish() instead of returning past it.
  std::expected<void, ProviderError> work = [&]() -> std::expected<void, ProviderError> {
    auto connection = tx->conn();
    if (!connection) return std::unexpected(connection.error());
    return migrate(**connection, store->path_, migrations);
  }();
  auto migrated = std::move(*tx).finish(std::move(work));
  if (!migrated) {
    std::string note = copy ? fmt::format("; a copy from before is at `{}`", display_path(*copy)) : std::string();
    return std::unexpected(ProviderError::failed(fmt::format(
        "migrating the state database `{}` from schema version {} to {} failed, and nothing was changed{}: {}",
        store->path_, *current, newest, note, to_string(migrated.error()))));
  }
  return store;
}

// Neither creates nor migrates anything. A version that is newer or can't be read still gives a
// store, so that check() can report on it, while readable_schema() returns the refusal.
std::expected<SqliteStateStore, ProviderError> SqliteStateStore::open_existing(const std::filesystem::path& file,
                                                                               Reading reading) {
  std::error_code failure;
  // The error_code overload doesn't throw: a missing file and one that can't be examined both give
  // false and get the same message.
  if (!std::filesystem::is_regular_file(file, failure)) {
    return std::unexpected(
        ProviderError::failed(fmt::format("there is no state database at `{}`", display_path(file))));
  }
  const bool immutable = inspect_as_immutable(file);
  // An immutable file gets the inspection settings whichever reading was asked for.
  ConnectSettings settings =
      reading == Reading::Read && !immutable ? ConnectSettings::for_reading() : ConnectSettings::for_inspection();
  settings.immutable = immutable;
  auto store = connect(settings, file);
  if (!store) return store;
  store->latest_version_ = newest_of(MIGRATIONS);
  {
    auto lease = store->pool_->acquire();
    if (!lease) return std::unexpected(db_error(lease.error()));
    // The probe: whether the schema table is there, which reads the file's schema.
    Connection& connection = (*lease)->connection();
    auto probe = connection.prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'nuv_migrations'");
    if (!probe) return std::unexpected(db_error(probe.error()));
    auto row = probe->step();
    if (!row) return std::unexpected(db_error(row.error()));
    auto tables = *row ? probe->int64(0, "count") : std::expected<std::int64_t, DriverError>(0);
    if (!tables) return std::unexpected(db_error(tables.error()));
    // A database without it is no state database: its reads fail on their own, its check says so.
    // A version that can't be read leaves the check to say why; only the reads refuse it.
    if (*tables > 0) {
      auto version = read_schema_version(connection);
      if (!version) {
        store->schema_refusal_ = std::move(version.error());
      } else if (*version > store->latest_version_) {
        store->schema_refusal_ = newer_schema(store->path_, *version, store->latest_version_);
      }
    }
  }
  return store;
}

std::expected<void, ProviderError> SqliteStateStore::readable_schema() const {
  if (schema_refusal_) return std::unexpected(*schema_refusal_);
  return {};
}

std::expected<std::int64_t, ProviderError> SqliteStateStore::schema_version() const {
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  return read_schema_version((*lease)->connection());
}

// A store that was moved from has a null pool_, and closing it does nothing. Afterwards no method
// that acquires a lease may be called.
void SqliteStateStore::close() && {
  if (pool_ != nullptr) pool_->close();
  pool_.reset();
}

// Applies the migrations above the stored version in list order: with 1 stored and 1, 2, 3 given,
// 2 and 3 run. It begins and ends no transaction, so the caller must hold one, or a failure
// halfway would leave the earlier statements applied.
std::expected<void, ProviderError> migrate(Connection& connection, std::string_view path,
                                           std::span<const Migration> migrations) {
  auto current = read_schema_version(connection);
  if (!current) return std::unexpected(current.error());
  const std::int64_t newest = newest_of(migrations);
  if (*current > newest) return std::unexpected(newer_schema(path, *current, newest));
  for (const Migration& migration : migrations) {
    if (migration.version <= *current) continue;
    std::string_view rest = migration.sql;
    while (!rest.empty()) {
      // The text is cut at every semicolon, so a migration must not have one inside a string, a
      // comment or a trigger body. `A; B;` and a line feed give `A`, then `B` trimmed, then a
      // blank piece that is skipped.
      std::size_t end = rest.find(';');
      std::string_view statement_text = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const std::string_view space = " \t\n\r\f\v";
      std::size_t first = statement_text.find_first_not_of(space);
      if (first == std::string_view::npos) continue;
      statement_text = statement_text.substr(first, statement_text.find_last_not_of(space) - first + 1);
      if (auto done = execute(connection, statement_text); !done) return done;
    }
    // Recorded on the same connection as the statements above, so one transaction carries both and
    // the version can't run ahead of the schema.
    auto insert = connection.prepare("INSERT INTO nuv_migrations (version, applied_at) VALUES (?, ?)");
    if (!insert) return std::unexpected(db_error(insert.error()));
    std::string applied_at = nuv_core::state::to_string(nuv_core::state::Timestamp::now());
    if (auto bound = insert->bind_int64(1, migration.version); !bound) return std::unexpected(db_error(bound.error()));
    if (auto bound = insert->bind_text(2, applied_at); !bound) return std::unexpected(db_error(bound.error()));
    if (auto row = insert->step(); !row) return std::unexpected(db_error(row.error()));
  }
  return {};
}

WriteTx::WriteTx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
// The move leaves the source's lease_ null, so the source's destructor detaches nothing.
WriteTx::WriteTx(WriteTx&& other) noexcept = default;

WriteTx::~WriteTx() {
  // Abandoned before finish: closing the connection rolls its transaction back.
  if (lease_ != nullptr) lease_->detach();
}

// IMMEDIATE takes the write lock here and not at the first write. A competing writer shows up as
// busy before any work is done, and no other writer can change what the transaction reads.
std::expected<WriteTx, ProviderError> WriteTx::begin(Pool& pool) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  if (auto begun = (*lease)->connection().execute("BEGIN IMMEDIATE"); !begun) {
    return std::unexpected(db_error(begun.error()));  // the lease gives the connection back
  }
  return WriteTx(std::move(*lease));
}

// The pointer is borrowed from the lease and must not be used once the transaction has ended.
std::expected<Connection*, ProviderError> WriteTx::conn() {
  if (lease_ == nullptr) return std::unexpected(ProviderError::failed("the transaction has ended"));
  return &lease_->connection();
}

// Returns nullopt on success. The lease moves into a local first, so the transaction counts as
// ended whatever the outcome: a second call gets an error, and the destructor has nothing left to
// detach.
std::optional<ProviderError> WriteTx::end(bool commit) {
  std::unique_ptr<Lease> lease = std::move(lease_);
  if (lease == nullptr) return ProviderError::failed("the transaction has ended");
  auto ended = lease->connection().execute(commit ? "COMMIT" : "ROLLBACK");
  if (ended) return std::nullopt;  // the lease gives the connection back
  // After a failed COMMIT or ROLLBACK the transaction may still be open, so this connection must
  // not be borrowed again.
  lease->detach();
  return db_error(ended.error());
}

}  // namespace nuv_store_sqlite
