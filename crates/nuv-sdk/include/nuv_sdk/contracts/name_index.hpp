#pragma once
// Names to positions, for the run summary's nodes and checks. A run of 50,000 nodes is looked up
// some 300,000 times while its journal is folded, and what decides the time is how much memory
// each lookup touches that isn't in the processor's caches:
// - the names are kept once, in the order they were added, in one buffer beside one entry each
//   (its hash, where its text starts, its position);
// - an open-addressing table of 8-byte slots (part of the hash and an entry's number) finds an
//   entry, a quarter of the memory a node-based map walks;
// - a journal names nodes in runs of the order they were first named (queued in the run's order,
//   built much in that order, checked right after): a lookup first tries the entry after the one
//   sought last, and that one again, comparing hashes before texts (`seek`; `find` is the plain
//   lookup, for readers that share an index).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_sdk::contracts::run_events {

class NameIndex {
 public:
  // The name's position, or none.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  // The same, trying the names added after and at the one sought last before the table.
  [[nodiscard]] std::optional<std::size_t> seek(std::string_view name);
  // Sets the name's position; a new name is added.
  void insert_or_assign(std::string_view name, std::size_t position);
  // Room for this many names without growing.
  void reserve(std::size_t names);
  [[nodiscard]] std::size_t size() const { return entries_.size(); }

  // The same names at the same positions, however each was filled.
  friend bool operator==(const NameIndex& left, const NameIndex& right);

 private:
  struct Entry {
    std::size_t hash = 0;
    std::size_t name_at = 0;  // where the name's length and bytes start in `names_`
    std::size_t position = 0;
  };
  // 0 is an empty slot; otherwise the high half of the hash (its lowest bit set) and the entry.
  using Slot = std::uint64_t;

  [[nodiscard]] std::string_view name_of(const Entry& entry) const;
  [[nodiscard]] bool holds(std::size_t entry, std::string_view name, std::size_t hash) const;
  // The entry of the name, from the table, or none.
  [[nodiscard]] std::optional<std::size_t> entry_of(std::string_view name, std::size_t hash) const;
  void place(std::size_t entry);
  void grow_to(std::size_t slot_count);

  std::vector<Entry> entries_;  // in the order the names were added
  std::string names_;
  std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
  std::size_t last_sought_ = 0;  // the entry `seek` found last
};

}  // namespace nuv_sdk::contracts::run_events
