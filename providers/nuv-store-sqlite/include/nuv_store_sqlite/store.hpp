#pragma once
// The SQLite state database: snapshots kept per scope in `snapshots`, each scope's head in `heads`,
// applied migrations in `nuv_migrations`. A scope's head moves only by a commit whose snapshot
// names the current head as its parent, checked and written inside one BEGIN IMMEDIATE transaction.
//
// Every operation is a plain synchronous call on the caller's thread (see nuv_sdk/provider.hpp):
// the store starts no threads. An opened store owns a pool of at most one connection; concurrent
// calls on one store take turns on it, each waiting at most 30 seconds, and across processes a
// writer waits at most 10 seconds (the busy timeout) for SQLite's write lock, or until the stop
// it was opened with is requested. Under write-ahead
// logging, readers and the writer don't block each other.
//
// The database never loses anything to the store: copies and set-aside files get fresh names
// beside it and are never overwritten.

#include <nuv_sdk/contracts/state_store.hpp>
#include <nuv_sdk/error.hpp>

#include <nuv_core/json/reader.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_store_sqlite {

using nuv_core::state::SnapshotId;
using nuv_core::state::StateSnapshot;
using nuv_sdk::contracts::state_store::ScopeSummary;
using nuv_sdk::contracts::state_store::SnapshotSummary;
using nuv_sdk::contracts::state_store::StateScope;
using nuv_sdk::contracts::state_store::StoreCheck;
using nuv_sdk::contracts::state_store::StoredSnapshot;
using nuv_sdk::contracts::state_store::StoreProblem;
using nuv_sdk::error::ProviderError;

class Connection;  // one SQLite connection (private to the store's sources)
class Pool;        // the store's pool of at most one connection
class Lease;       // the pool's connection while one caller holds it

// One schema step: `sql` holds statements separated by ";".
struct Migration {
  std::int64_t version = 0;  // the schema version the step brings the database to
  std::string_view sql;
};

// The built-in migrations, in ascending version order; the last one's version is the newest
// schema this program knows.
inline constexpr Migration MIGRATIONS[] = {
    {1,
     "CREATE TABLE snapshots (\n"
     "        id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
     "        scope TEXT NOT NULL,\n"
     "        parent INTEGER,\n"
     "        created_at TEXT NOT NULL,\n"
     "        run_id TEXT NOT NULL,\n"
     "        nodes INTEGER NOT NULL,\n"
     "        schema_major INTEGER NOT NULL,\n"
     "        schema_minor INTEGER NOT NULL,\n"
     "        document TEXT NOT NULL\n"
     "    );\n"
     "    CREATE INDEX snapshots_by_scope ON snapshots (scope, id);\n"
     "    CREATE TABLE heads (\n"
     "        scope TEXT PRIMARY KEY,\n"
     "        snapshot_id INTEGER NOT NULL REFERENCES snapshots (id)\n"
     "    );"},
};

// A failure of the SQLite driver: either the database's own answer (result code and message) or
// a failure of the driver around it (a pool wait that timed out, a closed pool, a value of the
// wrong type).
struct DriverError {
  bool from_database = false;
  std::optional<std::string> code;  // the database's result code as decimal text
  std::string message;
  std::string path;  // the database path as display text; empty when unknown
  int system_code = 0;  // the operating system's error (errno) behind a failed read or write; 0 when none
};

// The one mapping of driver errors to provider errors: "locked"/"busy" messages are Unavailable,
// corruption or not-a-database (by primary result code or message) Damaged, the rest Failed: a
// full disk (SQLite's "full", or a failed write for want of space or quota) is "the disk of the
// state database {path} is full", and the operating system's error follows any other failed
// read or write. Each text names the database path when the error carries one.
[[nodiscard]] ProviderError db_error(const DriverError& error);

// "the state database `{path}` has schema version {stored}, but this NUV knows up to {newest}; upgrade NUV".
[[nodiscard]] ProviderError newer_schema(std::string_view path, std::int64_t stored, std::int64_t newest);

// How a connection is opened.
struct ConnectSettings {
  bool create = false;     // create the file when it is missing
  bool read_only = false;  // never write, never create
  // Read the file as one that nothing changes: no locks, no "-wal" or "-shm" beside it. Only for
  // a read-only connection to a file whose directory this process can't write, where SQLite
  // could otherwise not open a database in write-ahead-log mode at all.
  bool immutable = false;
  bool wal = false;  // select write-ahead logging when the connection opens
  bool foreign_keys = true;
  // Refuse every statement that would change the database (SQLite's `query_only`), on a
  // connection that is not read-only.
  bool query_only = false;
  int busy_timeout_ms = 10'000;
  // A stop request ends a wait for another process's lock at once; the wait then fails as busy.
  std::stop_token stop{};

  [[nodiscard]] static ConnectSettings for_writing() { return {.create = true, .read_only = false, .wal = true}; }
  [[nodiscard]] static ConnectSettings for_inspection() { return {.create = false, .read_only = true, .wal = false}; }
  // A connection that could write but refuses to: as the last one to close, it removes the "-wal"
  // and "-shm" files SQLite keeps beside a database in write-ahead-log mode, which a read-only
  // connection can't (first copying into the database a log that another connection left).
  [[nodiscard]] static ConnectSettings for_reading() {
    return {.create = false, .read_only = false, .wal = false, .query_only = true};
  }
};

// A stored snapshot's document as its row holds it, read but not decoded.
struct StoredDocument {
  std::int64_t row = 0;  // the row's id
  std::string text;
};

// How `open_existing` reads a database. `Inspect` never writes a byte of any file that was there,
// but leaves the "-wal" and "-shm" files a database in write-ahead-log mode needs beside it.
// `Read` leaves nothing beside it that wasn't there, and changes nothing in the database.
enum class Reading : std::uint8_t { Inspect, Read };

class SqliteStateStore final : public nuv_sdk::contracts::state_store::StateStore {
 public:
  static constexpr std::int64_t k_max_id = std::numeric_limits<std::int64_t>::max();

  // Opens for writing: creates the parent directory and the database when missing, selects WAL,
  // and migrates to the newest schema. A newer schema is refused and left as it is. A request of
  // `stop` ends every later wait for another process's write lock at once, as busy.
  [[nodiscard]] static std::expected<SqliteStateStore, ProviderError> open(const std::filesystem::path& file,
                                                                           std::stop_token stop = {});
  // `open` without the directory step, migrating with the given list.
  [[nodiscard]] static std::expected<SqliteStateStore, ProviderError> open_with(const std::filesystem::path& file,
                                                                                std::span<const Migration> migrations,
                                                                                std::stop_token stop = {});
  // Opens an existing database for inspection: no write, no migration, any schema version; read
  // as `reading` says. A database without "-wal" or "-journal" beside it in a directory this
  // process can't write (a read-only mount, another user's directory) is read as immutable, so
  // inspecting it works there and still changes nothing. Its schema version is read when it has
  // one: a newer schema than this program knows can still be checked and backed up, but `get`,
  // `latest` and `history` refuse it with `newer_schema`, as `open` does, since its rows may mean
  // something else (and refuse a version that can't be read with that error).
  [[nodiscard]] static std::expected<SqliteStateStore, ProviderError> open_existing(
      const std::filesystem::path& file, Reading reading = Reading::Inspect);

  // Moves the database and its "-wal" and "-shm" companions to fresh ".set-aside" names beside it,
  // never over an existing file. Returns the destinations in the order moved. Moves nothing and
  // fails with Unavailable while another process has the database open; call it with the
  // database closed in this process (its own connections can't be told apart).
  [[nodiscard]] static std::expected<std::vector<std::filesystem::path>, ProviderError> set_aside(
      const std::filesystem::path& file);

  // Decodes a stored document and checks that its schema version is readable.
  [[nodiscard]] static std::expected<StoredSnapshot, ProviderError> decode(std::int64_t id, std::string_view document);
  // What `get` makes of the document of row `row` once a reader of the snapshot document has read
  // it (`nuv_core::state::read_snapshot` or another with the same acceptance): a failure to
  // decode is damage naming the row, then a schema version this program can't read and a row id
  // that is no snapshot id are refused, in this order, with `get`'s errors.
  [[nodiscard]] static std::expected<StoredSnapshot, ProviderError> judge(
      std::int64_t row, std::expected<StateSnapshot, nuv_core::json::ParseError> decoded);

  SqliteStateStore(SqliteStateStore&& other) noexcept;
  SqliteStateStore& operator=(SqliteStateStore&& other) noexcept;
  ~SqliteStateStore() override;

  // The largest applied migration, 0 when none; fails when `nuv_migrations` is missing.
  [[nodiscard]] std::expected<std::int64_t, ProviderError> schema_version() const;
  // Writes a consistent copy to a new file at `target`; fails when anything exists there.
  [[nodiscard]] std::expected<void, ProviderError> backup(const std::filesystem::path& target) const;
  // Closes the pool; returns once its connection is closed.
  void close() &&;

  // The database path as display text, for messages only.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::int64_t latest_version() const { return latest_version_; }

  [[nodiscard]] std::expected<std::optional<StoredSnapshot>, ProviderError> get(const StateScope& scope,
                                                                                SnapshotId id) const override;
  [[nodiscard]] std::expected<StoreCheck, ProviderError> check() const override;
  [[nodiscard]] std::expected<SnapshotId, ProviderError> commit(const StateScope& scope,
                                                                const StateSnapshot& snapshot) const override;
  [[nodiscard]] std::expected<std::optional<StoredSnapshot>, ProviderError> latest(
      const StateScope& scope) const override;
  [[nodiscard]] std::expected<std::vector<SnapshotSummary>, ProviderError> history(const StateScope& scope,
                                                                                   std::uint64_t limit) const override;

  // The document `get` reads for the scope's snapshot `id`, with the same checks and failures
  // before the decoding, not decoded (see `judge`); none when the scope has no snapshot of that id.
  [[nodiscard]] std::expected<std::optional<StoredDocument>, ProviderError> document(const StateScope& scope,
                                                                                     SnapshotId id) const;
  // The row id of the snapshot `latest` would read (the scope's head, when its row exists), without
  // reading its document; none when `latest` finds none.
  [[nodiscard]] std::expected<std::optional<std::int64_t>, ProviderError> head_row(const StateScope& scope) const;

  // The integrity check's pass over the snapshot rows and heads: adds its findings to `problems`
  // and gives the scope summaries.
  [[nodiscard]] std::expected<std::vector<ScopeSummary>, ProviderError> check_records(
      std::vector<StoreProblem>& problems) const;

  // The pool, for the write transaction.
  [[nodiscard]] Pool& pool() const { return *pool_; }

 private:
  friend std::expected<SqliteStateStore, ProviderError> connect(const ConnectSettings& settings,
                                                                const std::filesystem::path& file);
  SqliteStateStore(std::string path, std::unique_ptr<Pool> pool);

  // The refusal of a read of a database whose schema is newer than this program's, or whose
  // version can't be read; fine otherwise.
  [[nodiscard]] std::expected<void, ProviderError> readable_schema() const;

  std::string path_;
  std::unique_ptr<Pool> pool_;
  std::int64_t latest_version_ = 1;
  // Why reads are refused: the schema is newer than this program's, or its version can't be read.
  std::optional<ProviderError> schema_refusal_;
};

// Builds the store's pool and opens its connection at once; `latest_version` is 1.
[[nodiscard]] std::expected<SqliteStateStore, ProviderError> connect(const ConnectSettings& settings,
                                                                     const std::filesystem::path& file);

// One write transaction: holds the pool's connection from its BEGIN IMMEDIATE until `finish`.
// Destroyed unfinished, it closes the connection, which rolls the transaction back.
class WriteTx {
 public:
  [[nodiscard]] static std::expected<WriteTx, ProviderError> begin(Pool& pool);

  WriteTx(WriteTx&& other) noexcept;
  WriteTx& operator=(WriteTx&& other) = delete;
  ~WriteTx();

  // The transaction's connection; fails with "the transaction has ended" once it was taken.
  [[nodiscard]] std::expected<Connection*, ProviderError> conn();

  // COMMIT after a success, ROLLBACK after a failure. The work's error wins over the ending's; a
  // failed ending closes the connection.
  template <class T>
  [[nodiscard]] std::expected<T, ProviderError> finish(std::expected<T, ProviderError> result) && {
    std::optional<ProviderError> ending = end(result.has_value());
    if (!result.has_value() || !ending.has_value()) return result;
    return std::unexpected(std::move(*ending));
  }

 private:
  explicit WriteTx(std::unique_ptr<Lease> lease);
  [[nodiscard]] std::optional<ProviderError> end(bool commit);

  std::unique_ptr<Lease> lease_;
};

// Runs the pending migrations inside a write transaction; refuses a newer schema.
[[nodiscard]] std::expected<void, ProviderError> migrate(Connection& connection, std::string_view path,
                                                         std::span<const Migration> migrations);

// The path of the copy kept before migrating from schema version `version`.
[[nodiscard]] std::filesystem::path backup_path(const std::filesystem::path& file, std::int64_t version);

// A name beside the database that is free, together with every companion suffix, at the moment
// it was tested: "{file}{suffix}-{unix seconds}-{pid}[-{counter}]{extension}". Built from the
// path's bytes, so a path that is not valid text keeps its name.
[[nodiscard]] std::filesystem::path unique_side_path(const std::filesystem::path& file, std::string_view suffix,
                                                     std::string_view extension,
                                                     std::span<const std::string_view> companions);

// The first of the row's summary columns that disagrees with its decoded document: "parent",
// "created_at", "run_id", "nodes" or "schema_version"; nullopt when all agree.
struct SnapshotColumns {
  std::optional<std::int64_t> parent;
  std::string created_at;
  std::string run_id;
  std::int64_t nodes = 0;
  std::int64_t schema_major = 0;
  std::int64_t schema_minor = 0;
};
[[nodiscard]] std::optional<std::string_view> disagreement(const StateSnapshot& snapshot, const SnapshotColumns& row);

// The display text of a path: its bytes with invalid UTF-8 replaced.
[[nodiscard]] std::string display_path(const std::filesystem::path& file);

}  // namespace nuv_store_sqlite
