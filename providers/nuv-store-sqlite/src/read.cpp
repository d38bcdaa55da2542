// The read side of the store: a snapshot by id, the scope's head, and the history from the summary
// columns alone. Each read is one statement without a transaction of its own, so it sees the
// database either before or after any commit, never half of one.

#include <nuv_store_sqlite/store.hpp>

#include "connection.hpp"
#include "pool.hpp"

#include <nuv_core/state/snapshot_json.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_store_sqlite {

namespace {

// Generic over the id's type, so a negative row id and an unsigned id above k_max_id are both
// printed as they are.
ProviderError invalid_id(auto id) {
  return ProviderError::failed(fmt::format("invalid snapshot id {}", id));
}

// Both queries ask for the document's storage type instead of the document, which document_row
// then fetches through read_value. The scope condition makes an id that belongs to another scope
// come out as no row, the same as an id that doesn't exist.
constexpr const char* k_by_id = "SELECT id, typeof(document) FROM snapshots WHERE id = ? AND scope = ?";
constexpr const char* k_head =
    "SELECT s.id, typeof(s.document) FROM heads h JOIN snapshots s ON s.id = h.snapshot_id WHERE h.scope = ?";

// A decoded document whose schema version is readable, as the snapshot of row `id`.
std::expected<StoredSnapshot, ProviderError> checked(
    std::int64_t id, std::expected<nuv_core::state::StateSnapshot, nuv_core::json::ParseError> snapshot) {
  // The order decides which error a caller sees: a document that can't be decoded comes first,
  // then an unreadable schema version, and a negative row id last.
  if (!snapshot) {
    return std::unexpected(ProviderError::damaged(
        fmt::format("state snapshot {} can't be decoded: {}", id, nuv_core::json::to_string(snapshot.error()))));
  }
  if (auto readable = nuv_sdk::contracts::state_store::check_readable(*snapshot); !readable) {
    return std::unexpected(readable.error());
  }
  // Tested before the cast, which would turn -1 into 18446744073709551615.
  if (id < 0) return std::unexpected(invalid_id(id));
  return StoredSnapshot{SnapshotId{static_cast<std::uint64_t>(id)}, std::move(*snapshot)};
}

// Column 0 must be the id, as in both queries above. A value of another storage type is reported
// as damage, not as a database failure.
std::expected<std::int64_t, ProviderError> row_id(const Statement& row) {
  auto id = row.int64(0, "id");
  if (!id) return std::unexpected(ProviderError::damaged("state snapshot can't be read: " + id.error().message));
  return *id;
}

// Reads the (id, typeof(document)) row a statement stands on and its document. A column of the
// wrong storage type can only come from a database edited outside the store: it reads as damage.
// The document is read into a text of its own.
std::expected<StoredDocument, ProviderError> document_row(Connection& connection, const Statement& row) {
  // The id is read first because the later messages name it and read_value finds the row by it.
  auto id = row_id(row);
  if (!id) return std::unexpected(std::move(id.error()));
  const auto undecodable = [&](const DriverError& error) {
    return ProviderError::damaged(fmt::format("state snapshot {} can't be decoded: {}", *id, error.message));
  };
  // The type is tested before the value is read: incremental I/O opens a blob as readily as a
  // text, so read_value alone wouldn't notice the difference.
  if (auto text = row.names_text(1, "document"); !text) return std::unexpected(undecodable(text.error()));
  // The statement must still stand on its row here, which keeps both reads on one state of the
  // database. Stepping or destroying it first would let a commit come between them.
  auto document = connection.read_value("snapshots", "document", *id);
  if (!document) return std::unexpected(db_error(document.error()));
  return StoredDocument{*id, std::move(*document)};
}

// Runs a statement that yields at most one (id, typeof(document)) row and reads its document.
std::expected<std::optional<StoredDocument>, ProviderError> document_of_one(Connection& connection,
                                                                            Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(db_error(row.error()));
  // No row is an answer, not a failure: the result is an empty optional, which the callers pass on
  // as it is.
  if (!*row) return std::optional<StoredDocument>{};
  auto document = document_row(connection, statement);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::optional<StoredDocument>{std::move(*document)};
}

// The same, decoded; the document's pages go back as it is decoded.
std::expected<std::optional<StoredSnapshot>, ProviderError> read_one(Connection& connection, Statement& statement) {
  auto document = document_of_one(connection, statement);
  if (!document) return std::unexpected(std::move(document.error()));
  if (!*document) return std::optional<StoredSnapshot>{};
  // The consuming reader may use up the text, so nothing may read the document's text after this
  // line. The row number is a separate field and goes along for the messages and the snapshot's
  // id.
  auto stored = checked((*document)->row, nuv_core::state::read_snapshot_consuming((*document)->text));
  if (!stored) return std::unexpected(stored.error());
  return std::optional<StoredSnapshot>{std::move(*stored)};
}

// A statement of `sql` on the lease's connection with the scope's text bound last, after `id`
// when one is given.
std::expected<Statement, ProviderError> scoped(Connection& connection, const char* sql, const StateScope& scope,
                                               std::optional<SnapshotId> id) {
  // The parameter numbers follow from whether an id is given: k_by_id takes the id as 1 and the
  // scope as 2, while k_head takes the scope as 1. A query with another order of parameters can't
  // be prepared through here.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(db_error(statement.error()));
  int at = 1;
  if (id) {
    // The callers that pass an id have already refused values above k_max_id, so the cast keeps
    // the number.
    if (auto bound = statement->bind_int64(at++, static_cast<std::int64_t>(id->value)); !bound) {
      return std::unexpected(db_error(bound.error()));
    }
  }
  if (auto bound = statement->bind_text(at, scope.text()); !bound) return std::unexpected(db_error(bound.error()));
  return std::move(*statement);
}

// Shared by the column and timestamp failures of a history row, so they all read as damage with
// the same opening words.
ProviderError history_damaged(std::string_view reason) {
  return ProviderError::damaged(fmt::format("snapshot history can't be read: {}", reason));
}

// Column numbers follow the SELECT in history: id, parent, created_at, run_id, nodes. Changing
// that list means changing the numbers here. The summary is filled in only after every column has
// been read, so a bad row yields an error and no partial summary.
std::expected<SnapshotSummary, ProviderError> summary_of(const Statement& row) {
  auto id = row.int64(0, "id");
  if (!id) return std::unexpected(history_damaged(id.error().message));
  if (*id < 0) return std::unexpected(invalid_id(*id));
  auto parent = row.optional_int64(1, "parent");
  if (!parent) return std::unexpected(history_damaged(parent.error().message));
  // Two levels of optional: the outer one is the read's success, checked above, and the inner one
  // is empty when the column is NULL, which leaves summary.parent unset.
  if (*parent && **parent < 0) return std::unexpected(invalid_id(**parent));
  auto created_at = row.text(2, "created_at");
  if (!created_at) return std::unexpected(history_damaged(created_at.error().message));
  auto at = nuv_core::state::Timestamp::parse(*created_at);
  if (!at) return std::unexpected(history_damaged(nuv_core::state::to_string(at.error())));
  auto run_id = row.text(3, "run_id");
  if (!run_id) return std::unexpected(history_damaged(run_id.error().message));
  auto nodes = row.int64(4, "nodes");
  if (!nodes) return std::unexpected(history_damaged(nodes.error().message));
  SnapshotSummary summary;
  summary.id = SnapshotId{static_cast<std::uint64_t>(*id)};
  if (*parent) summary.parent = SnapshotId{static_cast<std::uint64_t>(**parent)};
  summary.created_at = *at;
  // Copied, because the view points into SQLite's memory for the current row and ends with the
  // next step.
  summary.run_id = std::string(*run_id);
  // A negative count is shown as 0 and doesn't fail the row, unlike a negative id: -3 becomes 0,
  // 12 stays 12.
  summary.nodes = *nodes < 0 ? 0 : static_cast<std::uint64_t>(*nodes);
  return summary;
}

}  // namespace

// Decodes from a view the caller keeps, so it uses the reader that leaves the text alone, then
// applies the same checks as get and latest.
std::expected<StoredSnapshot, ProviderError> SqliteStateStore::decode(std::int64_t id, std::string_view document) {
  return checked(id, nuv_core::state::read_snapshot(document));
}

// For a document the caller has already decoded, or failed to decode: a parse error passed in
// comes back as damage that names the row.
std::expected<StoredSnapshot, ProviderError> SqliteStateStore::judge(
    std::int64_t row, std::expected<StateSnapshot, nuv_core::json::ParseError> decoded) {
  return checked(row, std::move(decoded));
}

std::expected<std::optional<StoredDocument>, ProviderError> SqliteStateStore::document(const StateScope& scope,
                                                                                       SnapshotId id) const {
  // Refused before the pool is asked, so an impossible id costs no wait for the connection.
  if (id.value > static_cast<std::uint64_t>(k_max_id)) return std::unexpected(invalid_id(id.value));
  if (auto readable = readable_schema(); !readable) return std::unexpected(std::move(readable.error()));
  // The lease is declared before the statement, so the statement is destroyed first on every
  // return. The other way round, the connection could go back to the pool with a statement still
  // on it.
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = scoped((*lease)->connection(), k_by_id, scope, id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return document_of_one((*lease)->connection(), *statement);
}

// Gives only the row number of the scope's head and never loads the document. An empty optional
// means the query found no head with a matching snapshot.
std::expected<std::optional<std::int64_t>, ProviderError> SqliteStateStore::head_row(const StateScope& scope) const {
  if (auto readable = readable_schema(); !readable) return std::unexpected(std::move(readable.error()));
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = scoped((*lease)->connection(), k_head, scope, std::nullopt);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  auto id = row_id(*statement);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::int64_t>{*id};
}

// Takes the same steps as document, but decodes as well. The lease is held until decoding ends, so
// other callers of the pool wait for that too.
std::expected<std::optional<StoredSnapshot>, ProviderError> SqliteStateStore::get(const StateScope& scope,
                                                                                  SnapshotId id) const {
  if (id.value > static_cast<std::uint64_t>(k_max_id)) return std::unexpected(invalid_id(id.value));
  if (auto readable = readable_schema(); !readable) return std::unexpected(std::move(readable.error()));
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = scoped((*lease)->connection(), k_by_id, scope, id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return read_one((*lease)->connection(), *statement);
}

// Finds the snapshot through the heads table and not by the highest id, so it follows whatever row
// the scope's head names.
std::expected<std::optional<StoredSnapshot>, ProviderError> SqliteStateStore::latest(const StateScope& scope) const {
  if (auto readable = readable_schema(); !readable) return std::unexpected(std::move(readable.error()));
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = scoped((*lease)->connection(), k_head, scope, std::nullopt);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return read_one((*lease)->connection(), *statement);
}

std::expected<std::vector<SnapshotSummary>, ProviderError> SqliteStateStore::history(const StateScope& scope,
                                                                                     std::uint64_t limit) const {
  if (auto readable = readable_schema(); !readable) return std::unexpected(std::move(readable.error()));
  auto lease = pool_->acquire();
  if (!lease) return std::unexpected(db_error(lease.error()));
  auto statement = (*lease)->connection().prepare(
      "SELECT id, parent, created_at, run_id, nodes FROM snapshots WHERE scope = ? ORDER BY id DESC LIMIT ?");
  if (!statement) return std::unexpected(db_error(statement.error()));
  if (auto bound = statement->bind_text(1, scope.text()); !bound) return std::unexpected(db_error(bound.error()));
  // Capped before the cast because SQLite takes a negative LIMIT as no limit: the largest 64-bit
  // unsigned value would otherwise become -1. A limit of 0 stays 0 and gives an empty list.
  const auto bound_limit = static_cast<std::int64_t>(std::min<std::uint64_t>(limit, k_max_id));
  if (auto bound = statement->bind_int64(2, bound_limit); !bound) return std::unexpected(db_error(bound.error()));
  std::vector<SnapshotSummary> summaries;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto summary = summary_of(*statement);
    // One unreadable row fails the whole call, and the summaries gathered so far are dropped, so a
    // caller never takes a shortened history for a full one.
    if (!summary) return std::unexpected(summary.error());
    summaries.push_back(std::move(*summary));
  }
  return summaries;
}

}  // namespace nuv_store_sqlite
