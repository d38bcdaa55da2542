#include "connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

namespace nuv_store_sqlite {

namespace {

// The default covers SQLITE_NULL, the one storage type without a case of its own.
std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

// The slash is let through along with the unreserved characters so that directory separators
// survive the encoding in `open_name`.
bool is_uri_safe(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
}

}  // namespace

// SQLite calls this when a lock is held elsewhere. `self` is the BusyWait registered in
// `Connection::open`, and `tries` counts the earlier calls for the same lock. Returning 1 makes
// SQLite try again; returning 0 makes it give up with a busy error.
int BusyWait::again(void* self, int tries) {
  auto& wait = *static_cast<BusyWait*>(self);
  const auto now = std::chrono::steady_clock::now();
  // A count of zero marks a new wait, so the timeout runs afresh for each lock and not over the
  // connection's lifetime.
  if (tries == 0) wait.started = now;
  if (wait.stop.stop_requested() || now - wait.started >= wait.timeout) return 0;
  // Short pauses first, as SQLite's own busy timeout makes them, then 100 ms at a time.
  constexpr std::array<int, 12> k_pauses_ms = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  // The index stops at the last entry and the pause at the time left. Try 3 waits 10 ms and try 20
  // waits 100 ms, but with 5 ms left either waits only 5 ms.
  const auto pause = std::min<std::chrono::steady_clock::duration>(
      std::chrono::milliseconds(
          k_pauses_ms[std::min<std::size_t>(static_cast<std::size_t>(tries), k_pauses_ms.size() - 1)]),
      wait.timeout - (now - wait.started));
  // Nothing notifies this condition variable, and the predicate is false throughout, so the wait
  // ends when the pause is over or a stop is requested. A plain sleep would hold up a stop until
  // the pause ran out.
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> held(mutex);
  woken.wait_for(held, wait.stop, pause, [] { return false; });
  return wait.stop.stop_requested() ? 0 : 1;
}

// SQLite keeps only the outcome of the latest call on a handle, so call this straight after the
// failure, before closing or reusing anything on `db`. The message is copied, as SQLite may
// overwrite its own buffer.
DriverError database_error(sqlite3* db, std::string path) {
  const int code = sqlite3_extended_errcode(db);
  // The operating system's error means something only after a failed read, write or open.
  const int primary = code & 0xFF;
  // An extended code carries its primary code in the low byte: 266, a failed read, masks to 10,
  // which is SQLITE_IOERR.
  const bool from_system = primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
  return DriverError{.from_database = true,
                     .code = std::to_string(code),
                     .message = sqlite3_errmsg(db),
                     .path = std::move(path),
                     .system_code = from_system ? sqlite3_system_errno(db) : 0};
}

// For errors found by this library rather than reported by SQLite, hence without a code.
DriverError driver_error(std::string message, std::string path) {
  return DriverError{.from_database = false, .code = std::nullopt, .message = std::move(message), .path = std::move(path)};
}

std::string open_name(const std::filesystem::path& file, bool immutable) {
  if (!immutable) return file.native();
  // Every byte but the unreserved ones is percent-encoded, so `?`, `#` and `%` in a name stay
  // part of the path. An absolute path gets the empty authority ("file:///…").
  std::string uri = file.native().starts_with('/') ? "file://" : "file:";
  for (const char letter : file.native()) {
    // Plain char may be signed; without the cast a byte above 0x7F could be formatted as a
    // negative number.
    const auto byte = static_cast<unsigned char>(letter);
    if (is_uri_safe(byte)) {
      uri.push_back(letter);
    } else {
      uri += fmt::format("%{:02X}", byte);
    }
  }
  uri += "?immutable=1";
  return uri;
}

// The source gives up its handle, so that only one of the two destructors finalizes the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), statement_(other.statement_), path_(other.path_) {
  other.statement_ = nullptr;
}

DriverError Statement::wrong_type(std::string_view name, int type, std::string_view wanted) const {
  return driver_error(
      "column `" + std::string(name) + "` holds " + std::string(storage_name(type)) + ", not " + std::string(wanted),
      *path_);
}

Statement::~Statement() {
  if (statement_ != nullptr) sqlite3_finalize(statement_);
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) return std::unexpected(database_error(db_, *path_));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller may free it at once.
DbResult<void> Statement::bind_text(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(database_error(db_, *path_));
  }
  return {};
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, which spares a second copy of a
// large document. The text must stay alive and unchanged until the parameter is bound again or the
// statement is finalized.
DbResult<void> Statement::bind_text_borrowed(int index, std::string_view text) {
  if (sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(database_error(db_, *path_));
  }
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(statement_, index) != SQLITE_OK) return std::unexpected(database_error(db_, *path_));
  return {};
}

// True means that a row is ready to read, false that the statement has finished. Stepping again
// invalidates the views that `text` returned for the previous row.
DbResult<bool> Statement::step() {
  if (statement_ == nullptr) return false;  // text without a statement in it
  int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(database_error(db_, *path_));
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

// The type is checked first because SQLite would otherwise convert without complaint, reading the
// text `abc` as 0.
DbResult<std::int64_t> Statement::int64(int column, std::string_view name) const {
  int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(wrong_type(name, type, "an integer"));
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

// Only NULL gives the empty optional; text, a real number or a blob is still an error.
DbResult<std::optional<std::int64_t>> Statement::optional_int64(int column, std::string_view name) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = int64(column, name);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>{*value};
}

// The view points into memory owned by SQLite, so copy it before the next step or before the
// statement goes away.
DbResult<std::string_view> Statement::text(int column, std::string_view name) const {
  int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_TEXT) return std::unexpected(wrong_type(name, type, "text"));
  const unsigned char* bytes = sqlite3_column_text(statement_, column);
  // The size is asked for after the text, so that it counts the bytes of the UTF-8 form just
  // fetched.
  int size = sqlite3_column_bytes(statement_, column);
  if (bytes == nullptr) return std::string_view{};
  return std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

// Judges a value by its type name, spelled as SQL's typeof() gives it, which the column holds
// instead of the value itself. Known names lead to the same message as `wrong_type`: `blob`
// reports a blob, not text.
DbResult<void> Statement::names_text(int column, std::string_view name) const {
  auto type_name = text(column, name);
  if (!type_name) return std::unexpected(type_name.error());
  if (*type_name == "text") return {};
  constexpr std::pair<std::string_view, int> k_types[] = {
      {"integer", SQLITE_INTEGER}, {"real", SQLITE_FLOAT}, {"blob", SQLITE_BLOB}, {"null", SQLITE_NULL}};
  for (const auto& [spelled, type] : k_types) {
    if (*type_name == spelled) return std::unexpected(wrong_type(name, type, "text"));
  }
  return std::unexpected(driver_error(
      "column `" + std::string(name) + "` holds a value of type `" + std::string(*type_name) + "`, not text", *path_));
}

// Reads without a type check: SQLite converts numbers to text, and NULL comes back as the word
// `NULL`.
std::string Statement::any_text(int column) const {
  const unsigned char* bytes = sqlite3_column_text(statement_, column);
  if (bytes == nullptr) return "NULL";
  return std::string(reinterpret_cast<const char*>(bytes),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& file,
                                                       const ConnectSettings& settings) {
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock around the connection, so two threads must not
  // use it at the same time.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= settings.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (settings.create && !settings.read_only) flags |= SQLITE_OPEN_CREATE;
  // Both `create` and `immutable` depend on `read_only`: the first is ignored with it, the second
  // without it.
  const bool immutable = settings.immutable && settings.read_only;
  if (immutable) flags |= SQLITE_OPEN_URI;
  std::string path = display_path(file);
  sqlite3* db = nullptr;
  // The path's own bytes: a name that is not valid UTF-8 still names the same file.
  int code = sqlite3_open_v2(open_name(file, immutable).c_str(), &db, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the error is read from it
    // before it is closed. Without a handle only the bare code is left to describe.
    DriverError error = db != nullptr ? database_error(db, path)
                                      : DriverError{.from_database = true,
                                                    .code = std::to_string(code),
                                                    .message = sqlite3_errstr(code),
                                                    .path = path};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  std::unique_ptr<Connection> connection(new Connection(db, std::move(path)));
  if (settings.stop.stop_possible()) {
    // SQLite keeps the raw pointer to the BusyWait, so the connection owns it on the heap, where
    // its address stays the same.
    connection->busy_ =
        std::make_unique<BusyWait>(BusyWait{settings.stop, std::chrono::milliseconds(settings.busy_timeout_ms)});
    sqlite3_busy_handler(db, &BusyWait::again, connection->busy_.get());
  } else {
    sqlite3_busy_timeout(db, settings.busy_timeout_ms);
  }
  sqlite3_extended_result_codes(db, 1);
  if (settings.wal) {
    if (auto wal = connection->execute("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(wal.error());
    // A snapshot of 20,000 nodes fills some 3,600 pages of the log: at SQLite's default of 1,000 the
    // commit that wrote them would copy them into the database and sync it again before returning.
    // The last connection to close copies the log instead, or a commit that takes it past this
    // bound; either way each commit is durable in the log as it returns.
    const std::string limit = "PRAGMA wal_autocheckpoint = " + std::to_string(k_log_pages_before_copy);
    if (auto limited = connection->execute(limit); !limited) return std::unexpected(limited.error());
  }
  if (settings.foreign_keys) {
    if (auto keys = connection->execute("PRAGMA foreign_keys = ON"); !keys) return std::unexpected(keys.error());
  }
  if (settings.query_only) {
    if (auto refused = connection->execute("PRAGMA query_only = 1"); !refused) return std::unexpected(refused.error());
  }
  return connection;
}

// The v2 form tolerates statements that are still open: SQLite puts off the actual close until the
// last of them is finalized.
Connection::~Connection() {
  sqlite3_close_v2(db_);
}

// Compiles only the first statement in `sql`; text after it is ignored. Text with nothing but
// blanks or comments gives a null statement, which `step` reports as finished.
DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
    return std::unexpected(database_error(db_, path_));
  }
  return Statement(db_, statement, path_);
}

DbResult<void> Connection::execute(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Reads one value through SQLite's blob interface, straight into the string's own buffer. The row
// is addressed by its rowid, and opening fails if the row is missing or holds NULL or a number.
DbResult<std::string> Connection::read_value(const char* table, const char* column, std::int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    DriverError error = database_error(db_, path_);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  std::string value;
  int code = SQLITE_OK;
  // This avoids zeroing the buffer before it is filled. The callback returns the length to keep, 0
  // after a failed read, and passes the result out through `code`.
  value.resize_and_overwrite(static_cast<std::size_t>(sqlite3_blob_bytes(blob)), [&](char* data, std::size_t size) {
    code = size == 0 ? SQLITE_OK : sqlite3_blob_read(blob, data, static_cast<int>(size), 0);
    return code == SQLITE_OK ? size : 0;
  });
  if (code != SQLITE_OK) {
    // The error is taken before the blob is closed, since closing is another call on the same
    // handle.
    DriverError error = database_error(db_, path_);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(error));
  }
  sqlite3_blob_close(blob);
  return value;
}

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, so true means
// that no explicit transaction is open.
bool Connection::is_idle() const {
  return sqlite3_get_autocommit(db_) != 0;
}

}  // namespace nuv_store_sqlite
