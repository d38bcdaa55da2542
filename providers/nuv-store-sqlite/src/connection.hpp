#pragma once
// A thin RAII layer over the SQLite C API: one connection and its prepared statements. Every
// failure comes back as a DriverError carrying the database's extended result code and message,
// and the database path as display text.

#include <nuv_store_sqlite/store.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace nuv_store_sqlite {

template <class T>
using DbResult = std::expected<T, DriverError>;

class Statement {
 public:
  // `path` is the connection's display path; it outlives the statement.
  Statement(sqlite3* db, sqlite3_stmt* statement, const std::string& path)
      : db_(db), statement_(statement), path_(&path) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters count from 1.
  [[nodiscard]] DbResult<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] DbResult<void> bind_text(int index, std::string_view text);
  // Binds without a copy: the text must stay unchanged until the statement is done or destroyed.
  // For large values (a snapshot document), where the copy would cost as much as the insert.
  [[nodiscard]] DbResult<void> bind_text_borrowed(int index, std::string_view text);
  [[nodiscard]] DbResult<void> bind_null(int index);

  // True while a row is ready, false once the statement is done.
  [[nodiscard]] DbResult<bool> step();

  // Columns count from 0. Values of another storage type than asked for are a DriverError
  // (from_database false), so a damaged row never turns into a silent conversion.
  [[nodiscard]] bool is_null(int column) const;
  [[nodiscard]] DbResult<std::int64_t> int64(int column, std::string_view name) const;
  [[nodiscard]] DbResult<std::optional<std::int64_t>> optional_int64(int column, std::string_view name) const;
  [[nodiscard]] DbResult<std::string_view> text(int column, std::string_view name) const;
  // For a column that holds `typeof(x)`: fails as `text(column, name)` would on x unless x is text.
  [[nodiscard]] DbResult<void> names_text(int column, std::string_view name) const;
  // Any storage type read as text, as SQLite converts it (for PRAGMA results).
  [[nodiscard]] std::string any_text(int column) const;

 private:
  [[nodiscard]] DriverError wrong_type(std::string_view name, int type, std::string_view wanted) const;

  sqlite3* db_;
  sqlite3_stmt* statement_;
  const std::string* path_;
};

// The wait for another process's lock, where a stop ends it: SQLite's busy handler, pausing as
// its own busy timeout does until the timeout has passed or the stop is requested.
struct BusyWait {
  std::stop_token stop;
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point started{};  // of the current wait
  // Whether to try again after `tries` failed tries (0 starts a wait); pauses before saying so.
  static int again(void* self, int tries);
};

class Connection {
 public:
  [[nodiscard]] static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& file,
                                                                  const ConnectSettings& settings);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] DbResult<Statement> prepare(std::string_view sql);
  // Runs one statement to its end, ignoring any rows.
  [[nodiscard]] DbResult<void> execute(std::string_view sql);
  // The value in `column` of row `rowid` of `table`, read through SQLite's incremental I/O into a
  // string of the caller's own: a column read would first copy a large value into SQLite's memory.
  // Called while a statement that found the row is still on it, both see one state of the database.
  [[nodiscard]] DbResult<std::string> read_value(const char* table, const char* column, std::int64_t rowid);
  // False while a transaction is open on the connection.
  [[nodiscard]] bool is_idle() const;

  [[nodiscard]] std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }
  // The database path as display text.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path)
      : db_(db), path_(std::move(path)), opened_at_(std::chrono::steady_clock::now()) {}
  // Pages the write-ahead log may hold before a commit copies them into the database.
  static constexpr int k_log_pages_before_copy = 16'384;

  sqlite3* db_;
  std::string path_;  // display text, for messages
  std::chrono::steady_clock::time_point opened_at_;
  std::unique_ptr<BusyWait> busy_;  // the busy handler's own, when a stop may end the waits
};

// The database's current error on a connection to the database at `path` (display text).
[[nodiscard]] DriverError database_error(sqlite3* db, std::string path);
// A failure of the driver around the database; `path` is empty when no database is concerned.
[[nodiscard]] DriverError driver_error(std::string message, std::string path = {});

// The name SQLite opens: the path itself, or, for a connection that treats the file as
// immutable, a "file:" URI of it.
[[nodiscard]] std::string open_name(const std::filesystem::path& file, bool immutable);

}  // namespace nuv_store_sqlite
