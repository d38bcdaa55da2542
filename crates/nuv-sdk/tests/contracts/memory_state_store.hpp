/*
 * Keeps state snapshots in ordered maps, so code written against the store contract can run
 * without a database. A commit adds a row and moves its scope's head to it; reads go either
 * through that head or straight to a row by id. Failures are returned as values, and an absent
 * snapshot is an empty optional, not an error.
 */
#pragma once
// An in-memory state store that follows the contract: append-only history per scope, one head per
// scope, the parent check on commit, readable versions on every snapshot handled.

#include <nuv_sdk/contracts/state_store.hpp>

#include <fmt/format.h>

#include <map>

namespace nuv_sdk::contracts::state_store {

class MemoryStateStore final : public StateStore {
 public:
  std::expected<std::optional<StoredSnapshot>, ProviderError> get(const StateScope& scope,
                                                                  SnapshotId id) const override {
    auto found = rows_.find(id.value);
    // An id that exists under another scope is answered as absent, so one scope cannot read
    // another's snapshot.
    if (found == rows_.end() || found->second.scope != scope.text()) return std::optional<StoredSnapshot>{};
    if (auto readable = check_readable(found->second.snapshot); !readable) return std::unexpected(readable.error());
    return StoredSnapshot{id, found->second.snapshot};
  }

  std::expected<StoreCheck, ProviderError> check() const override {
    std::map<std::string, std::uint64_t> counts;
    // Rows are counted per scope in one pass. Each scope in heads_ has at least one row, because
    // commit writes both, so the lookup below finds a count above zero.
    for (const auto& [id, row] : rows_) ++counts[row.scope];
    std::vector<ScopeSummary> scopes;
    for (const auto& [scope, head] : heads_) scopes.push_back({scope, SnapshotId{head}, counts[scope]});
    return StoreCheck::create(std::move(scopes), {}, 1, 1);
  }

  std::expected<SnapshotId, ProviderError> commit(const StateScope& scope,
                                                  const StateSnapshot& snapshot) const override {
    // An unreadable snapshot is refused before anything is stored, so a failed commit changes
    // neither the rows, the head nor the id counter.
    if (auto readable = check_readable(snapshot); !readable) return std::unexpected(readable.error());
    auto head = heads_.find(scope.text());
    std::optional<std::uint64_t> current;
    if (head != heads_.end()) current = head->second;
    std::optional<std::uint64_t> parent;
    if (snapshot.parent) parent = snapshot.parent->value;
    // Comparing optionals covers the first commit too: with no head, only a snapshot without a
    // parent is accepted. With the head at 3, a parent of 2 or no parent is a conflict, and a
    // parent of 3 goes through.
    if (current != parent) {
      auto text = [](std::optional<std::uint64_t> id) { return id ? std::to_string(*id) : "no snapshot"; };
      return std::unexpected(ProviderError::conflict(fmt::format("`{}` is at {}, not {}: another run committed first",
                                                                 scope.text(), text(current), text(parent))));
    }
    // Ids start at 1 and are shared by all scopes, so they rise with commit order but may have
    // gaps within one scope.
    const std::uint64_t id = ++last_id_;
    rows_.emplace(id, Row{scope.text(), snapshot});
    heads_[scope.text()] = id;
    return SnapshotId{id};
  }

  std::expected<std::optional<StoredSnapshot>, ProviderError> latest(const StateScope& scope) const override {
    auto head = heads_.find(scope.text());
    if (head == heads_.end()) return std::optional<StoredSnapshot>{};
    // The head always names a stored row, since commit inserts the row before moving the head and
    // no operation removes rows.
    const Row& row = rows_.at(head->second);
    if (auto readable = check_readable(row.snapshot); !readable) return std::unexpected(readable.error());
    return StoredSnapshot{SnapshotId{head->second}, row.snapshot};
  }

  std::expected<std::vector<SnapshotSummary>, ProviderError> history(const StateScope& scope,
                                                                     std::uint64_t limit) const override {
    std::vector<SnapshotSummary> summaries;
    // Walking the ids backwards gives the newest first. The limit counts only summaries of this
    // scope: with ids 1 and 3 in one scope and 2 in another, a limit of 2 returns 3 and 1. A limit
    // of 0 returns an empty list.
    for (auto row = rows_.rbegin(); row != rows_.rend() && summaries.size() < limit; ++row) {
      if (row->second.scope != scope.text()) continue;
      const StateSnapshot& snapshot = row->second.snapshot;
      summaries.push_back(
          {SnapshotId{row->first}, snapshot.parent, snapshot.created_at, snapshot.run_id, snapshot.nodes.size()});
    }
    return summaries;
  }

 private:
  struct Row {
    std::string scope;
    StateSnapshot snapshot;
  };
  // A test double used from one thread; `mutable` lets it keep the contract's const operations.
  mutable std::map<std::uint64_t, Row> rows_;
  // Scope text to the id of its latest snapshot; a scope without commits has no entry.
  mutable std::map<std::string, std::uint64_t> heads_;
  mutable std::uint64_t last_id_ = 0;
};

}  // namespace nuv_sdk::contracts::state_store
