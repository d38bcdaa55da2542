// Committing a snapshot: the head rule acts as a compare-and-set on the scope's head. BEGIN
// IMMEDIATE takes the write lock before the head is read, so the head read, the insert and the
// head move run under one lock and no other writer can move the head in between.

#include <nuv_store_sqlite/store.hpp>

#include "connection.hpp"
#include "pool.hpp"

#include <nuv_core/state/snapshot_json.hpp>

#include <fmt/format.h>

namespace nuv_store_sqlite {

namespace {

// Wording for the conflict message, where an empty id means that the scope has no head or that the
// snapshot names no parent.
std::string head_text(std::optional<std::int64_t> id) {
  return id ? std::to_string(*id) : "no snapshot";
}

// Keeps three outcomes apart: a database error, an empty optional when the scope has no row in
// `heads`, and the id. `commit` relies on the empty one to accept a scope's first snapshot.
std::expected<std::optional<std::int64_t>, ProviderError> read_head(Connection& connection, const StateScope& scope) {
  auto statement = connection.prepare("SELECT snapshot_id FROM heads WHERE scope = ?");
  if (!statement) return std::unexpected(db_error(statement.error()));
  if (auto bound = statement->bind_text(1, scope.text()); !bound) return std::unexpected(db_error(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  auto head = statement->int64(0, "snapshot_id");
  if (!head) return std::unexpected(db_error(head.error()));
  return std::optional<std::int64_t>{*head};
}

// The values of one `snapshots` row, in the types that the binds take. `scope` and `run_id` are
// views into the arguments of `commit`, so a Row must not outlive them, while `created_at` and
// `document` own their text.
struct Row {
  std::string_view scope;
  std::optional<std::int64_t> parent;
  std::string created_at;
  std::string_view run_id;
  std::int64_t nodes = 0;
  std::int64_t schema_major = 0;
  std::int64_t schema_minor = 0;
  std::string document;
};

// Inserts the row and gets the new id back through RETURNING, so no second query is needed. It
// does not look at the head: the caller must have compared it under the same write lock.
std::expected<std::int64_t, ProviderError> insert_row(Connection& connection, const Row& row) {
  auto statement = connection.prepare(
      "INSERT INTO snapshots (scope, parent, created_at, run_id, nodes, schema_major, schema_minor, document)\n"
      "             VALUES (?, ?, ?, ?, ?, ?, ?, ?) RETURNING id");
  if (!statement) return std::unexpected(db_error(statement.error()));
  DbResult<void> bound = statement->bind_text(1, row.scope);
  // The binds run as a chain: once one fails, the later ones are skipped and its error is the one
  // reported. A snapshot without a parent stores NULL here.
  if (bound) bound = row.parent ? statement->bind_int64(2, *row.parent) : statement->bind_null(2);
  if (bound) bound = statement->bind_text(3, row.created_at);
  if (bound) bound = statement->bind_text(4, row.run_id);
  if (bound) bound = statement->bind_int64(5, row.nodes);
  if (bound) bound = statement->bind_int64(6, row.schema_major);
  if (bound) bound = statement->bind_int64(7, row.schema_minor);
  if (bound) bound = statement->bind_text_borrowed(8, row.document);  // outlives the statement
  if (!bound) return std::unexpected(db_error(bound.error()));
  auto returned = statement->step();
  if (!returned) return std::unexpected(db_error(returned.error()));
  if (!*returned) return std::unexpected(db_error(driver_error("the insert returned no id")));
  auto id = statement->int64(0, "id");
  if (!id) return std::unexpected(db_error(id.error()));
  // Step to the end so the statement completes before the head moves.
  if (auto done = statement->step(); !done) return std::unexpected(db_error(done.error()));
  return *id;
}

// An upsert: a scope's first commit adds its row in `heads`, and later ones overwrite the id. The
// old id is replaced without a comparison, so this must follow the head check in `commit`.
std::expected<void, ProviderError> move_head(Connection& connection, std::string_view scope, std::int64_t id) {
  auto statement = connection.prepare(
      "INSERT INTO heads (scope, snapshot_id) VALUES (?, ?)\n"
      "             ON CONFLICT (scope) DO UPDATE SET snapshot_id = excluded.snapshot_id");
  if (!statement) return std::unexpected(db_error(statement.error()));
  DbResult<void> bound = statement->bind_text(1, scope);
  if (bound) bound = statement->bind_int64(2, id);
  if (!bound) return std::unexpected(db_error(bound.error()));
  if (auto done = statement->step(); !done) return std::unexpected(db_error(done.error()));
  return {};
}

}  // namespace

// Fills the row first, then opens the write transaction, compares the head with the snapshot's
// parent, inserts the row and points the head at it. A parent that differs from the head gives a
// conflict error and nothing is inserted.
std::expected<SnapshotId, ProviderError> SqliteStateStore::commit(const StateScope& scope,
                                                                  const StateSnapshot& snapshot) const {
  // A snapshot that fails this check is turned away before any transaction is opened.
  if (auto readable = nuv_sdk::contracts::state_store::check_readable(snapshot); !readable) {
    return std::unexpected(readable.error());
  }
  // Everything but the three statements is prepared before the write lock is taken. Writing the
  // document cannot fail: every value of the records has a JSON form.
  Row row;
  row.scope = scope.text();
  row.created_at = nuv_core::state::to_string(snapshot.created_at);
  row.run_id = snapshot.run_id;
  row.nodes = static_cast<std::int64_t>(snapshot.nodes.size());
  row.schema_major = snapshot.schema_version.major;
  row.schema_minor = snapshot.schema_version.minor;
  row.document = nuv_core::state::to_json(snapshot);

  auto tx = WriteTx::begin(*pool_);
  if (!tx) return std::unexpected(tx.error());
  // The steps run in a lambda so that an early return ends up in `work` instead of leaving
  // `commit`. That way `finish` is reached with either the new id or the error.
  std::expected<SnapshotId, ProviderError> work = [&]() -> std::expected<SnapshotId, ProviderError> {
    // Ids are unsigned in the snapshot but signed 64-bit in the database, so the range is checked
    // before the cast below.
    if (snapshot.parent && snapshot.parent->value > static_cast<std::uint64_t>(k_max_id)) {
      return std::unexpected(ProviderError::failed(fmt::format("invalid snapshot id {}", snapshot.parent->value)));
    }
    if (snapshot.parent) row.parent = static_cast<std::int64_t>(snapshot.parent->value);
    auto connection = tx->conn();
    if (!connection) return std::unexpected(connection.error());
    auto head = read_head(**connection, scope);
    if (!head) return std::unexpected(head.error());
    // Two empty optionals compare equal, so a first snapshot without a parent passes on a scope
    // without a head. With the head at 7 and a parent of 5, the message says the scope is at 7,
    // not 5.
    if (*head != row.parent) {
      return std::unexpected(
          ProviderError::conflict(fmt::format("`{}` is at {}, not {}: another run committed first", scope.text(),
                                              head_text(*head), head_text(row.parent))));
    }
    // The insert has to come first, because the head needs the id it returns.
    auto id = insert_row(**connection, row);
    if (!id) return std::unexpected(id.error());
    if (auto moved = move_head(**connection, scope.text(), *id); !moved) return std::unexpected(moved.error());
    // A negative id would turn into a huge number in the unsigned SnapshotId, so it becomes an
    // error, which `finish` receives like the others.
    if (*id < 0) return std::unexpected(ProviderError::failed(fmt::format("invalid snapshot id {}", *id)));
    return SnapshotId{static_cast<std::uint64_t>(*id)};
  }();
  return std::move(*tx).finish(std::move(work));
}

}  // namespace nuv_store_sqlite
