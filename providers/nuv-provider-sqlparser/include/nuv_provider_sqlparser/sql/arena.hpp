#pragma once
// A bump allocator for one syntax tree: nodes, child arrays and unescaped texts live in a few
// large blocks, and dropping the arena frees the whole tree in one step (no node destructor
// runs, so even a tree of millions of nodes is freed without recursion).

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nuv_provider_sqlparser::sql {

class Arena {
 public:
  Arena() = default;
  // The first block's size, for an arena that holds little.
  explicit Arena(std::size_t first_block) : first_block_(first_block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;

  [[nodiscard]] void* allocate(std::size_t bytes, std::size_t align) {
    std::size_t start = (used_ + align - 1) & ~(align - 1);
    if (blocks_.empty() || start + bytes > capacity_) {
      grow(bytes + align);
      start = 0;
    }
    used_ = start + bytes;
    return blocks_.back().get() + start;
  }

  // Only trivially destructible types: the arena never runs destructors.
  template <typename T, typename... Args>
  [[nodiscard]] T* make(Args&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<Args>(args)...};
  }

  template <typename T>
  [[nodiscard]] T* array(std::size_t count) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (count == 0) return nullptr;
    T* items = static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
    for (std::size_t index = 0; index < count; ++index) new (items + index) T{};
    return items;
  }

  // Gives back the most recent allocation when it is `bytes` at `memory` (a node the parser
  // replaced by a smaller form right after making it); anything else is kept.
  void release_last(const void* memory, std::size_t bytes) {
    if (!blocks_.empty() && static_cast<const char*>(memory) + bytes == blocks_.back().get() + used_ &&
        static_cast<const char*>(memory) >= blocks_.back().get()) {
      used_ -= bytes;
    }
  }

  // A copy of the text that lives as long as the arena.
  [[nodiscard]] std::string_view copy(std::string_view text) {
    if (text.empty()) return {};
    char* bytes = static_cast<char*>(allocate(text.size(), 1));
    std::memcpy(bytes, text.data(), text.size());
    return {bytes, text.size()};
  }

 private:
  void grow(std::size_t at_least) {
    std::size_t size = blocks_.empty() ? first_block_ : capacity_ * 2;
    if (size > 4 * 1024 * 1024) size = 4 * 1024 * 1024;
    if (size < at_least) size = at_least;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    capacity_ = size;
    used_ = 0;
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::size_t first_block_ = 16 * 1024;
};

}  // namespace nuv_provider_sqlparser::sql
