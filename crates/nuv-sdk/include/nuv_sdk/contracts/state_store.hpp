#pragma once
// The state store: an append-only history of state snapshots kept per scope, each scope with one
// head. A scope's head moves only by a commit whose snapshot names the current head as its parent
// (the parent check), so a run that finds another run's snapshot first records nothing.
//
// Operations are synchronous (see nuv_sdk/provider.hpp): a caller that must not block runs them on
// a thread of its own.

#include <nuv_core/json/writer.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/timestamp.hpp>
#include <nuv_sdk/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::state_store {

using error::ProviderError;
using nuv_core::state::SnapshotId;
using nuv_core::state::StateSnapshot;

// One project in one environment: the text "project/environment". Only `create` makes one, so
// neither name is empty or holds "/" or a control character, and the text is at most 256 bytes.
class StateScope {
 public:
  static constexpr std::size_t k_max_bytes = 256;

  // The first failed check decides: project empty, project with "/" or a control character,
  // environment empty, environment likewise, then the length. The error is the message.
  [[nodiscard]] static std::expected<StateScope, std::string> create(std::string_view project,
                                                                     std::string_view environment);

  [[nodiscard]] const std::string& text() const { return text_; }
  friend bool operator==(const StateScope&, const StateScope&) = default;

 private:
  explicit StateScope(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

[[nodiscard]] inline const std::string& to_string(const StateScope& scope) {
  return scope.text();
}

// A name as error messages quote it: `nuv_core::text::escape` with both quote characters.
[[nodiscard]] std::string escape_name(std::string_view name);

// One line of a scope's history.
struct SnapshotSummary {
  SnapshotId id;
  std::optional<SnapshotId> parent;  // none for a scope's first snapshot
  nuv_core::state::Timestamp created_at;
  std::string run_id;
  std::uint64_t nodes = 0;  // a stored negative count reads as 0
  friend bool operator==(const SnapshotSummary&, const SnapshotSummary&) = default;
};

// A stored snapshot with the id the store gave it.
struct StoredSnapshot {
  SnapshotId id;
  StateSnapshot snapshot;
  friend bool operator==(const StoredSnapshot&, const StoredSnapshot&) = default;
};

struct ScopeSummary {
  std::string scope;
  std::optional<SnapshotId> head;
  std::uint64_t snapshots = 0;
  friend bool operator==(const ScopeSummary&, const ScopeSummary&) = default;
};

// Stored values, in the order that also sorts problems: never renumber.
enum class StoreProblemKind : std::uint8_t {
  Damaged = 0,               // the file fails its integrity check or lacks its tables
  NewerSchema = 1,           // a newer program wrote the database
  UnreadableSnapshot = 2,    // a stored snapshot cannot be decoded or read
  InconsistentSnapshot = 3,  // a snapshot row disagrees with its own document
  DanglingHead = 4,          // a head names a snapshot that is not there
  BrokenChain = 5,           // a snapshot's parent chain is broken
};
// "damaged", "newer_schema", "unreadable_snapshot", "inconsistent_snapshot", "dangling_head", "broken_chain".
[[nodiscard]] std::string_view to_string(StoreProblemKind kind);

struct StoreProblem {
  StoreProblemKind kind = StoreProblemKind::Damaged;
  std::string detail;  // names the snapshot, scope or file concerned
  friend bool operator==(const StoreProblem&, const StoreProblem&) = default;
};

// The result of checking a whole store.
struct StoreCheck {
  std::vector<ScopeSummary> scopes;             // sorted by scope text, bytewise
  std::vector<StoreProblem> problems;           // sorted by kind, then detail bytewise
  std::optional<std::uint32_t> schema_version;  // none when it could not be read
  std::uint32_t latest_version = 0;             // the newest schema version this program knows

  // Sorts both lists (stably) and keeps the rest.
  [[nodiscard]] static StoreCheck create(std::vector<ScopeSummary> scopes, std::vector<StoreProblem> problems,
                                         std::optional<std::uint32_t> schema_version, std::uint32_t latest_version);
  friend bool operator==(const StoreCheck&, const StoreCheck&) = default;
};

// {"scope":…,"head":…|null,"snapshots":…} and {"kind":…,"detail":…}.
void write_json(nuv_core::json::Writer& out, const ScopeSummary& summary);
void write_json(nuv_core::json::Writer& out, const StoreProblem& problem);

// The schema versions of stored snapshots this program reads: major 1, minor below 4 (1.3 is a
// snapshot that marks nodes whose tests failed).
inline constexpr std::uint32_t k_readable_major = 1;
inline constexpr std::uint32_t k_readable_minor = 3;

// Succeeds for a readable schema version, else a Failed error saying to upgrade.
[[nodiscard]] std::expected<void, ProviderError> check_readable(const StateSnapshot& snapshot);

class StateStore {
 public:
  virtual ~StateStore() = default;

  // The snapshot with that id in that scope; none when the scope has no snapshot of that id.
  [[nodiscard]] virtual std::expected<std::optional<StoredSnapshot>, ProviderError> get(const StateScope& scope,
                                                                                        SnapshotId id) const = 0;
  // A report of the whole store; changes nothing.
  [[nodiscard]] virtual std::expected<StoreCheck, ProviderError> check() const = 0;
  // Stores the snapshot and makes it the head when its parent is the scope's current head (no
  // parent for a scope without head); otherwise Conflict and nothing changes.
  [[nodiscard]] virtual std::expected<SnapshotId, ProviderError> commit(const StateScope& scope,
                                                                        const StateSnapshot& snapshot) const = 0;
  // The scope's head, or none when it has none.
  [[nodiscard]] virtual std::expected<std::optional<StoredSnapshot>, ProviderError> latest(
      const StateScope& scope) const = 0;
  // At most `limit` summaries of the scope, highest id first.
  [[nodiscard]] virtual std::expected<std::vector<SnapshotSummary>, ProviderError> history(
      const StateScope& scope, std::uint64_t limit) const = 0;
};

}  // namespace nuv_sdk::contracts::state_store
