// The integrity check: SQLite's structural check, the tables, the schema version, every snapshot
// row (its document, its summary columns against the document, its parent), every head, and the
// scopes that have snapshots but no head. Findings become problems; the check fails only when the
// database can't be queried for a reason other than damage, or on a head with a negative id.

#include <nuv_store_sqlite/store.hpp>

#include "connection.hpp"
#include "pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

namespace nuv_store_sqlite {

namespace {

using nuv_sdk::contracts::state_store::StoreProblemKind;
using nuv_sdk::error::ProviderErrorKind;

// A database error inside the check: damage ends it with a finding, anything else fails it.
struct Stop {
  ProviderError error;
};

template <class T>
using Step = std::expected<T, Stop>;

std::uint32_t as_u32(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// All rows of a one-column query as text.
Step<std::vector<std::string>> column_texts(Pool& pool, std::string_view sql) {
  auto lease = pool.acquire();
  if (!lease) return std::unexpected(Stop{db_error(lease.error())});
  auto statement = (*lease)->connection().prepare(sql);
  if (!statement) return std::unexpected(Stop{db_error(statement.error())});
  std::vector<std::string> texts;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(Stop{db_error(row.error())});
    if (!*row) return texts;
    texts.push_back(statement->any_text(0));
  }
}

// Where a column of the wrong storage type turns up in a snapshot row: the row's own finding.
std::string unreadable_row(std::int64_t id, std::string_view scope, const DriverError& error) {
  return fmt::format("snapshot {} of `{}`: {}", id, scope, error.message);
}

// The structural check's findings, at most five lines of them. SQLite may give one finding per
// row or many in one row split by line feeds (3.40 does the latter), so the rows are split into
// lines first; the count of the lines left out follows.
std::string damage_text(const std::vector<std::string>& rows) {
  constexpr std::size_t k_shown_lines = 5;
  std::string shown;
  std::size_t lines = 0;
  for (const std::string& row : rows) {
    std::string_view rest = row;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (lines < k_shown_lines) {
        if (lines > 0) shown += "; ";
        shown += line;
      }
      ++lines;
    }
  }
  if (lines > k_shown_lines) shown += fmt::format("; and {} more", lines - k_shown_lines);
  return shown;
}

}  // namespace

std::optional<std::string_view> disagreement(const StateSnapshot& snapshot, const SnapshotColumns& row) {
  const bool parent_agrees =
      row.parent.has_value() == snapshot.parent.has_value() &&
      (!row.parent || (*row.parent >= 0 && static_cast<std::uint64_t>(*row.parent) == snapshot.parent->value));
  if (!parent_agrees) return "parent";
  auto created_at = nuv_core::state::Timestamp::parse(row.created_at);
  if (!created_at || *created_at != snapshot.created_at) return "created_at";
  if (row.run_id != snapshot.run_id) return "run_id";
  if (row.nodes < 0 || static_cast<std::uint64_t>(row.nodes) != snapshot.nodes.size()) return "nodes";
  if (row.schema_major != snapshot.schema_version.major || row.schema_minor != snapshot.schema_version.minor) {
    return "schema_version";
  }
  return std::nullopt;
}

std::expected<std::vector<ScopeSummary>, ProviderError> SqliteStateStore::check_records(
    std::vector<StoreProblem>& problems) const {
  auto fail = [](DriverError error) { return std::unexpected(db_error(error)); };

  // The id-to-scope lookup comes from a first, narrow pass, so that the documents can then be
  // judged one row at a time instead of all being held in memory at once.
  std::map<std::int64_t, std::string> scope_of_id;
  {
    auto lease = pool_->acquire();
    if (!lease) return fail(lease.error());
    auto statement = (*lease)->connection().prepare("SELECT id, scope FROM snapshots ORDER BY id");
    if (!statement) return fail(statement.error());
    while (true) {
      auto row = statement->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = statement->int64(0, "id");
      auto scope = statement->text(1, "scope");
      if (id && scope) scope_of_id.emplace(*id, std::string(*scope));
    }
  }
  auto in_scope = [&](std::int64_t id, std::string_view scope) {
    auto found = scope_of_id.find(id);
    return found != scope_of_id.end() && found->second == scope;
  };

  std::map<std::string, std::uint64_t, std::less<>> rows_of_scope;
  {
    auto lease = pool_->acquire();
    if (!lease) return fail(lease.error());
    auto statement = (*lease)->connection().prepare(
        "SELECT id, scope, parent, document, created_at, run_id, nodes, schema_major, schema_minor\n"
        "             FROM snapshots ORDER BY id");
    if (!statement) return fail(statement.error());
    while (true) {
      auto row = statement->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto id = statement->int64(0, "id");
      auto scope = statement->text(1, "scope");
      if (!id || !scope) {
        // Without its id or scope a row can't be placed; it still counts as a finding.
        const DriverError& error = !id ? id.error() : scope.error();
        problems.push_back(
            {StoreProblemKind::UnreadableSnapshot, fmt::format("a snapshot row can't be read: {}", error.message)});
        continue;
      }
      const std::string scope_text(*scope);
      scope_of_id.try_emplace(*id, scope_text);  // a row committed after the first pass
      ++rows_of_scope[scope_text];

      auto parent = statement->optional_int64(2, "parent");
      auto document = statement->text(3, "document");
      if (!document) {
        problems.push_back({StoreProblemKind::UnreadableSnapshot, unreadable_row(*id, scope_text, document.error())});
      } else if (auto decoded = decode(*id, *document); !decoded) {
        problems.push_back({StoreProblemKind::UnreadableSnapshot,
                            fmt::format("snapshot {} of `{}`: {}", *id, scope_text, to_string(decoded.error()))});
      } else if (!parent) {
        problems.push_back({StoreProblemKind::UnreadableSnapshot, unreadable_row(*id, scope_text, parent.error())});
      } else {
        SnapshotColumns columns;
        columns.parent = *parent;
        DbResult<void> read_columns;
        auto created_at = statement->text(4, "created_at");
        auto run_id = statement->text(5, "run_id");
        auto nodes = statement->int64(6, "nodes");
        auto major = statement->int64(7, "schema_major");
        auto minor = statement->int64(8, "schema_minor");
        if (!created_at)
          read_columns = std::unexpected(created_at.error());
        else if (!run_id)
          read_columns = std::unexpected(run_id.error());
        else if (!nodes)
          read_columns = std::unexpected(nodes.error());
        else if (!major)
          read_columns = std::unexpected(major.error());
        else if (!minor)
          read_columns = std::unexpected(minor.error());
        if (!read_columns) {
          problems.push_back(
              {StoreProblemKind::UnreadableSnapshot, unreadable_row(*id, scope_text, read_columns.error())});
        } else {
          columns.created_at = std::string(*created_at);
          columns.run_id = std::string(*run_id);
          columns.nodes = *nodes;
          columns.schema_major = *major;
          columns.schema_minor = *minor;
          if (auto column = disagreement(decoded->snapshot, columns)) {
            problems.push_back({StoreProblemKind::InconsistentSnapshot,
                                fmt::format("snapshot {} of `{}`: its `{}` column doesn't match its document", *id,
                                            scope_text, *column)});
          }
        }
      }
      if (parent && *parent && !in_scope(**parent, scope_text)) {
        problems.push_back(
            {StoreProblemKind::BrokenChain,
             fmt::format("snapshot {} of `{}` follows {}, which isn't in it", *id, scope_text, **parent)});
      }
    }
  }

  std::vector<ScopeSummary> scopes;
  {
    auto lease = pool_->acquire();
    if (!lease) return fail(lease.error());
    auto statement = (*lease)->connection().prepare("SELECT scope, snapshot_id FROM heads");
    if (!statement) return fail(statement.error());
    while (true) {
      auto row = statement->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto scope = statement->text(0, "scope");
      auto head = statement->int64(1, "snapshot_id");
      if (!scope || !head) {
        const DriverError& error = !scope ? scope.error() : head.error();
        problems.push_back(
            {StoreProblemKind::DanglingHead, fmt::format("a head row can't be read: {}", error.message)});
        continue;
      }
      const std::string scope_text(*scope);
      if (!in_scope(*head, scope_text)) {
        problems.push_back({StoreProblemKind::DanglingHead,
                            fmt::format("`{}` points at snapshot {}, which isn't in it", scope_text, *head)});
      }
      std::uint64_t count = 0;
      if (auto counted = rows_of_scope.find(scope_text); counted != rows_of_scope.end()) {
        count = counted->second;
        rows_of_scope.erase(counted);
      }
      if (*head < 0) return std::unexpected(ProviderError::failed(fmt::format("invalid snapshot id {}", *head)));
      scopes.push_back({scope_text, SnapshotId{static_cast<std::uint64_t>(*head)}, count});
    }
  }
  for (const auto& [scope, count] : rows_of_scope) {
    problems.push_back(
        {StoreProblemKind::DanglingHead, fmt::format("`{}` has {} snapshot(s) but no head", scope, count)});
    scopes.push_back({scope, std::nullopt, count});
  }
  return scopes;
}

std::expected<StoreCheck, ProviderError> SqliteStateStore::check() const {
  std::vector<StoreProblem> problems;
  // Damage at any step ends the check with one more finding and no schema or scopes.
  auto damaged_or_fail = [&](const ProviderError& error) -> std::expected<StoreCheck, ProviderError> {
    if (error.kind() != ProviderErrorKind::Damaged) return std::unexpected(error);
    problems.push_back({StoreProblemKind::Damaged, to_string(error)});
    return StoreCheck::create({}, std::move(problems), std::nullopt, as_u32(latest_version_));
  };

  auto quick = column_texts(*pool_, "PRAGMA quick_check");
  if (!quick) return damaged_or_fail(quick.error().error);
  bool all_ok = true;
  for (const std::string& line : *quick) all_ok = all_ok && line == "ok";
  if (!all_ok) problems.push_back({StoreProblemKind::Damaged, "SQLite's integrity check failed: " + damage_text(*quick)});

  auto tables = column_texts(*pool_, "SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!tables) return damaged_or_fail(tables.error().error);
  for (std::string_view wanted : {"nuv_migrations", "snapshots", "heads"}) {
    if (std::find(tables->begin(), tables->end(), wanted) == tables->end()) {
      problems.push_back(
          {StoreProblemKind::Damaged, fmt::format("`{}` isn't an NUV state database: its tables are missing", path_)});
      return StoreCheck::create({}, std::move(problems), std::nullopt, as_u32(latest_version_));
    }
  }

  auto version = schema_version();
  if (!version) return damaged_or_fail(version.error());
  if (*version > latest_version_) {
    problems.push_back({StoreProblemKind::NewerSchema,
                        fmt::format("schema version {} was written by a newer NUV, which knows up to {}; upgrade NUV",
                                    *version, latest_version_)});
    return StoreCheck::create({}, std::move(problems), as_u32(*version), as_u32(latest_version_));
  }

  auto scopes = check_records(problems);
  if (!scopes) {
    if (scopes.error().kind() == ProviderErrorKind::Damaged) {
      return damaged_or_fail(scopes.error());
    }
    return std::unexpected(scopes.error());
  }
  return StoreCheck::create(std::move(*scopes), std::move(problems), as_u32(*version), as_u32(latest_version_));
}

}  // namespace nuv_store_sqlite
