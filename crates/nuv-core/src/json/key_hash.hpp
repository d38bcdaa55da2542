#pragma once
// The hash of member names, for the objects' indexes and the reader's check for repeated names.
// Seeded once per process, so a document can't be prepared to make every name collide.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace nuv_core::json::detail {

std::uint64_t key_hash_seed() noexcept;

inline std::uint64_t fold_multiply(std::uint64_t left, std::uint64_t right) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(left) * right;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::size_t key_hash(std::string_view key) noexcept {
  static const std::uint64_t seed = key_hash_seed();
  const char* data = key.data();
  std::size_t left = key.size();
  std::uint64_t hash = seed ^ (left * 0x9E3779B97F4A7C15ULL);
  while (left >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, 8);
    hash = fold_multiply(hash ^ word, 0xBF58476D1CE4E5B9ULL);
    data += 8;
    left -= 8;
  }
  if (left > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, data, left);
    hash = fold_multiply(hash ^ word, 0x94D049BB133111EBULL);
  }
  return static_cast<std::size_t>(fold_multiply(hash, 0x2545F4914F6CDD1DULL));
}

}  // namespace nuv_core::json::detail
