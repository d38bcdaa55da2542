#pragma once
// The recorded snapshots as the dashboard holds them. Consecutive snapshots of a scope repeat
// almost everything: the same node ids, the same few run ids, and for every node that wasn't
// rebuilt (or was rebuilt from the same code) the same fingerprint, inputs and parents. A held
// snapshot keeps one small record of numbers per node; the texts and the node parts they name
// (fingerprints, inputs, parent lists, the parents' runs, test records) are kept once, by content,
// in a pool shared by the snapshots of a history. The run views walk these records directly; a
// whole `StateSnapshot` (or one node's state) is made again only when a view needs it.

#include <nuv_core/schema_version.hpp>
#include <nuv_core/state/snapshot.hpp>
#include <nuv_core/state/snapshot_json.hpp>

#include <array>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_web::dashboard::state {

// Texts and node parts, each kept once and named by a number that stays valid (with what it names
// at the same place) as long as the pool lives; 0 names nothing. Adding takes a lock, so the
// readers of a load, and loads that overlap, may add to one pool at once; reading what a number
// names takes none. A part is a list of numbers (texts' numbers among them) compared word by word.
class HeldPool {
 public:
  using Ref = std::uint32_t;

  HeldPool();
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;
  ~HeldPool();

  // The number of a text, kept the first time it is seen.
  [[nodiscard]] Ref text(std::string_view text);
  // The numbers of several texts under one lock: `refs[i]` for `texts[i]`.
  void texts(std::span<const std::string_view> texts, std::span<Ref> refs);
  // The number of a part; the empty part is 0.
  [[nodiscard]] Ref part(std::span<const std::uint32_t> words);

  [[nodiscard]] std::string_view text_of(Ref ref) const {
    return ref == 0 ? std::string_view() : text_at(texts_.at(ref));
  }
  [[nodiscard]] std::span<const std::uint32_t> part_of(Ref ref) const {
    return ref == 0 ? std::span<const std::uint32_t>() : part_at(parts_.at(ref));
  }

  // How many texts and parts are kept, and the bytes the pool takes, about.
  [[nodiscard]] std::size_t text_count() const;
  [[nodiscard]] std::size_t part_count() const;
  [[nodiscard]] std::size_t bytes() const;

  // How many snapshots were held into the pool: a reader starts a new pool once it has taken in
  // enough of them, so one that serves a long-lived history doesn't keep the parts of every
  // snapshot it ever held.
  [[nodiscard]] std::size_t snapshots_held() const { return snapshots_held_.load(std::memory_order_relaxed); }
  void count_snapshot() { snapshots_held_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Where each number's entry starts (a text: its size, then its bytes; a part: its size, then its
  // words). The entries sit in segments that double in size and never move, so a number handed
  // out is read without a lock while later ones are added.
  struct Table {
    static constexpr std::size_t k_first = 1024;

    std::array<std::unique_ptr<const std::uint32_t*[]>, 32> segments;
    std::size_t size = 0;

    static std::pair<std::size_t, std::size_t> place(std::size_t index) {
      const std::size_t segment = static_cast<std::size_t>(std::bit_width(index / k_first + 1)) - 1;
      return {segment, index - k_first * ((std::size_t{1} << segment) - 1)};
    }
    Ref push(const std::uint32_t* entry) {
      const auto [segment, offset] = place(size);
      if (!segments[segment]) segments[segment] = std::make_unique<const std::uint32_t*[]>(k_first << segment);
      segments[segment][offset] = entry;
      return static_cast<Ref>(size++);
    }
    [[nodiscard]] const std::uint32_t* at(Ref ref) const {
      const auto [segment, offset] = place(ref);
      return segments[segment][offset];
    }
    [[nodiscard]] std::size_t bytes() const;
  };
  struct Index;
  struct Arena;

  static std::string_view text_at(const std::uint32_t* entry) {
    if (entry == nullptr) return {};
    return std::string_view(reinterpret_cast<const char*>(entry + 1), entry[0]);
  }
  static std::span<const std::uint32_t> part_at(const std::uint32_t* entry) {
    if (entry == nullptr) return {};
    return std::span<const std::uint32_t>(entry + 1, entry[0]);
  }

  [[nodiscard]] Ref text_locked(std::string_view text, std::size_t hash);

  mutable std::mutex lock_;
  std::unique_ptr<Arena> arena_;
  Table texts_;
  Table parts_;
  std::unique_ptr<Index> text_index_;
  std::unique_ptr<Index> part_index_;
  std::atomic<std::size_t> snapshots_held_{0};
};

// One node of a held snapshot: 36 bytes of numbers into the snapshot's pool.
struct HeldRecord {
  // `built_at` when the build time lies too far from the snapshot's `built_base` to be told here.
  static constexpr std::int32_t k_far_build = INT32_MIN;

  HeldPool::Ref id = 0;
  HeldPool::Ref run_id = 0;
  std::int32_t built_at = 0;  // seconds after the snapshot's `built_base`, or k_far_build
  HeldPool::Ref fingerprint = 0;
  HeldPool::Ref inputs = 0;       // 0: none
  HeldPool::Ref parents = 0;      // the parent ids in order; 0: none
  HeldPool::Ref parent_runs = 0;  // the runs of their builds, in the same order; 0: each built in the node's own run
  HeldPool::Ref tested = 0;       // 0: never tested
  HeldPool::Ref checks_failed_in = 0;
};
static_assert(sizeof(HeldRecord) == 36);

class HeldSnapshot;

// One node of a held snapshot, read through its pool.
class HeldNode {
 public:
  HeldNode(const HeldSnapshot& snapshot, const HeldRecord& record);

  [[nodiscard]] std::string_view id() const { return pool_->text_of(record_->id); }
  [[nodiscard]] std::string_view run_id() const { return pool_->text_of(record_->run_id); }
  [[nodiscard]] nuv_core::state::Timestamp built_at() const;
  [[nodiscard]] std::size_t parent_count() const;
  // The parent's id and the run id of its build.
  [[nodiscard]] std::pair<std::string_view, std::string_view> parent(std::size_t index) const;
  // The names of its fingerprint's components, in order.
  [[nodiscard]] std::vector<std::string> component_names() const;
  // The node's state as the store gave it.
  [[nodiscard]] nuv_core::state::NodeState state() const;

  [[nodiscard]] const HeldRecord& record() const { return *record_; }

 private:
  const HeldSnapshot* snapshot_;
  const HeldPool* pool_;
  const HeldRecord* record_;
};

// One recorded snapshot with its id.
class HeldSnapshot {
 public:
  // The snapshot held with its texts and parts in `pool`. `beside` (another snapshot, usually the
  // one recorded next to it) only speeds the holding up: a node part equal to the same node's part
  // there is taken without looking it up.
  [[nodiscard]] static std::shared_ptr<const HeldSnapshot> hold(nuv_core::state::SnapshotId id,
                                                                const nuv_core::state::StateSnapshot& snapshot,
                                                                std::shared_ptr<HeldPool> pool,
                                                                const HeldSnapshot* beside);
  // This snapshot held again in another pool, beside `beside` there.
  [[nodiscard]] std::shared_ptr<const HeldSnapshot> moved_to(std::shared_ptr<HeldPool> pool,
                                                             const HeldSnapshot* beside) const;

  nuv_core::state::SnapshotId id;
  nuv_core::SchemaVersion schema_version;
  std::optional<nuv_core::state::SnapshotId> parent;
  nuv_core::state::Timestamp created_at;
  std::string run_id;
  std::optional<nuv_core::state::TargetIdentity> target;
  std::shared_ptr<const std::map<std::string, nuv_core::state::SourceState, std::less<>>> sources;
  std::vector<HeldRecord> records;  // in node id order, as the snapshot's map
  std::shared_ptr<HeldPool> pool;   // where the records' texts and parts live
  std::int64_t built_base = 0;      // the seconds the records' build times count from
  // The build times too far from the base, by the number of the node's id, in that order.
  std::vector<std::pair<HeldPool::Ref, nuv_core::state::Timestamp>> far_builds;

  // The build time of one of its records.
  [[nodiscard]] nuv_core::state::Timestamp built_at(const HeldRecord& record) const;

  // The nodes in id order.
  class Nodes {
   public:
    class Iterator {
     public:
      using value_type = HeldNode;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const HeldSnapshot* snapshot, const HeldRecord* record) : snapshot_(snapshot), record_(record) {}
      HeldNode operator*() const { return HeldNode(*snapshot_, *record_); }
      Iterator& operator++() {
        ++record_;
        return *this;
      }
      Iterator operator++(int) {
        Iterator before = *this;
        ++record_;
        return before;
      }
      friend bool operator==(const Iterator& a, const Iterator& b) { return a.record_ == b.record_; }

     private:
      const HeldSnapshot* snapshot_ = nullptr;
      const HeldRecord* record_ = nullptr;
    };
    explicit Nodes(const HeldSnapshot* snapshot) : snapshot_(snapshot), records_(snapshot->records) {}
    [[nodiscard]] Iterator begin() const { return Iterator(snapshot_, records_.data()); }
    [[nodiscard]] Iterator end() const { return Iterator(snapshot_, records_.data() + records_.size()); }
    [[nodiscard]] std::size_t size() const { return records_.size(); }
    [[nodiscard]] bool empty() const { return records_.empty(); }

   private:
    const HeldSnapshot* snapshot_;
    std::span<const HeldRecord> records_;
  };
  [[nodiscard]] Nodes nodes() const { return Nodes(this); }

  // The node of that id; none when the snapshot has none.
  [[nodiscard]] std::optional<HeldNode> find(std::string_view node) const;
  [[nodiscard]] bool contains(std::string_view node) const { return find(node).has_value(); }
  // The whole snapshot as the store gave it.
  [[nodiscard]] nuv_core::state::StateSnapshot full() const;
};

// Holds one snapshot node by node, as `nuv_core::state::read_snapshot_nodes` hands them over,
// without a whole `StateSnapshot` in between. Nodes may come in any order and an id may come
// again: the snapshot keeps the last node of each id, in id order, as the store's reader does.
class HeldBuilder {
 public:
  HeldBuilder(std::shared_ptr<HeldPool> pool, const HeldSnapshot* beside);

  // Room for that many nodes (a summary's count), so the records aren't copied as they grow.
  void reserve(std::size_t nodes) { records_.reserve(nodes); }
  void add(const nuv_core::state::NodeView& node);
  // The snapshot of `header` (whose nodes, if any, are not looked at) with the nodes added.
  [[nodiscard]] std::shared_ptr<const HeldSnapshot> finish(nuv_core::state::SnapshotId id,
                                                           nuv_core::state::StateSnapshot header) &&;

 private:
  friend class HeldSnapshot;
  [[nodiscard]] const HeldRecord* beside_of(std::string_view id);
  // The records in order, in a snapshot of `id` with no header yet.
  [[nodiscard]] std::shared_ptr<HeldSnapshot> take(nuv_core::state::SnapshotId id) &&;

  std::shared_ptr<HeldPool> pool_;
  const HeldSnapshot* beside_;
  std::size_t beside_at_ = 0;
  std::vector<HeldRecord> records_;
  std::optional<std::int64_t> built_base_;
  std::vector<std::pair<HeldPool::Ref, nuv_core::state::Timestamp>> far_builds_;
  bool in_order_ = true;
  std::string last_id_;
  std::pair<std::string, HeldPool::Ref> last_run_;
  std::vector<std::uint32_t> words_;
  std::vector<std::string_view> texts_;
  std::vector<HeldPool::Ref> refs_;
};

using HeldList = std::vector<std::shared_ptr<const HeldSnapshot>>;

// The snapshots held in order, into a new pool, each beside the one before it.
[[nodiscard]] HeldList hold_all(
    const std::vector<std::pair<nuv_core::state::SnapshotId, nuv_core::state::StateSnapshot>>& read);

}  // namespace nuv_web::dashboard::state
