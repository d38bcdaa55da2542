/*
 * Maps names to positions with an open-addressing hash table. Entries sit in insertion order in
 * one vector and their names in one shared buffer, each behind its length; a slot holds only part
 * of the hash and the entry's number. Lookups probe the slots and confirm against the entry, while
 * `seek` first tries the entries near its last hit and remembers the new one.
 */
#include <nuv_sdk/contracts/name_index.hpp>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

namespace nuv_sdk::contracts::run_events {

namespace {

constexpr std::size_t k_min_slots = 16;

std::size_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }

// The part of the hash a slot keeps, never 0 (an empty slot).
std::uint64_t tag_of(std::size_t hash) { return (static_cast<std::uint64_t>(hash) >> 32 | 1) << 32; }

}  // namespace

std::string_view NameIndex::name_of(const Entry& entry) const {
  std::size_t length = 0;
  // `memcpy` because the length can start at any byte offset, where a direct `size_t` read could
  // be misaligned.
  std::memcpy(&length, names_.data() + entry.name_at, sizeof length);
  return std::string_view(names_).substr(entry.name_at + sizeof length, length);
}

bool NameIndex::holds(std::size_t entry, std::string_view name, std::size_t hash) const {
  return entry < entries_.size() && entries_[entry].hash == hash && name_of(entries_[entry]) == name;
}

std::optional<std::size_t> NameIndex::entry_of(std::string_view name, std::size_t hash) const {
  if (slots_.empty()) return std::nullopt;
  // The slot count is a power of two, so the mask wraps the probe. At least a quarter of the slots
  // stay empty, which ends the loop for an absent name.
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(hash);
  for (std::size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const Slot slot = slots_[at];
    if ((slot & ~std::uint64_t{0xFFFFFFFF}) != tag) continue;
    const auto entry = static_cast<std::size_t>(slot & 0xFFFFFFFF);
    if (holds(entry, name, hash)) return entry;
  }
  return std::nullopt;
}

std::optional<std::size_t> NameIndex::find(std::string_view name) const {
  const std::optional<std::size_t> entry = entry_of(name, hash_of(name));
  if (!entry) return std::nullopt;
  return entries_[*entry].position;
}

std::optional<std::size_t> NameIndex::seek(std::string_view name) {
  const std::size_t hash = hash_of(name);
  std::optional<std::size_t> entry;
  // Names asked for in insertion order match at the next entry and skip the slot probe; the second
  // test serves the same name asked again.
  if (holds(last_sought_ + 1, name, hash)) {
    entry = last_sought_ + 1;
  } else if (holds(last_sought_, name, hash)) {
    entry = last_sought_;
  } else {
    entry = entry_of(name, hash);
  }
  if (!entry) return std::nullopt;
  last_sought_ = *entry;
  return entries_[*entry].position;
}

void NameIndex::insert_or_assign(std::string_view name, std::size_t position) {
  const std::size_t hash = hash_of(name);
  if (const std::optional<std::size_t> entry = entry_of(name, hash)) {
    entries_[*entry].position = position;
    return;
  }
  const std::size_t length = name.size();
  entries_.push_back(Entry{hash, names_.size(), position});
  names_.append(reinterpret_cast<const char*>(&length), sizeof length);
  names_.append(name);
  // The entry is already in `entries_`, so `grow_to` places it with the rest. With 16 slots the
  // 12th name still fits (48 against 48) and the 13th (52) doubles them to 32.
  if (entries_.size() * 4 > slots_.size() * 3) {
    grow_to(std::max(k_min_slots, slots_.size() * 2));
  } else {
    place(entries_.size() - 1);
  }
}

void NameIndex::reserve(std::size_t names) {
  entries_.reserve(names);
  // Three quarters of the slots may be used.
  const std::size_t wanted = std::bit_ceil(std::max(k_min_slots, names + names / 3 + 1));
  // For 100 names that is 100 + 33 + 1 = 134 slots, rounded up to 256; the table never shrinks
  // here.
  if (wanted > slots_.size()) grow_to(wanted);
}

void NameIndex::place(std::size_t entry) {
  const std::size_t mask = slots_.size() - 1;
  const std::size_t hash = entries_[entry].hash;
  std::size_t at = hash & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = tag_of(hash) | static_cast<std::uint64_t>(entry);
}

void NameIndex::grow_to(std::size_t slot_count) {
  slots_.assign(slot_count, Slot{0});
  for (std::size_t entry = 0; entry < entries_.size(); ++entry) place(entry);
}

bool operator==(const NameIndex& left, const NameIndex& right) {
  // Names are unique within an index, so equal counts and every left name found at the same
  // position on the right are enough, whatever the insertion order.
  if (left.entries_.size() != right.entries_.size()) return false;
  return std::all_of(left.entries_.begin(), left.entries_.end(), [&](const NameIndex::Entry& entry) {
    return right.find(left.name_of(entry)) == entry.position;
  });
}

}  // namespace nuv_sdk::contracts::run_events
