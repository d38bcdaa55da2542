// The memory a redaction takes on a huge field, measured by this test binary's own operator new:
// it counts the bytes in use and their peak (malloc_usable_size works under the sanitizers too,
// where an address-space limit does not).
#include <nuv_core/redact/line.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> g_bytes_in_use{0};
std::atomic<std::size_t> g_peak_bytes{0};

void* counted_allocation(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  const std::size_t now = g_bytes_in_use += malloc_usable_size(memory);
  std::size_t peak = g_peak_bytes.load();
  while (now > peak && !g_peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return memory;
}

void counted_release(void* memory) {
  if (memory == nullptr) return;
  g_bytes_in_use -= malloc_usable_size(memory);
  std::free(memory);
}

// The peak of the bytes in use while `work` runs, above what was in use before it.
template <typename Work>
std::size_t peak_during(Work&& work) {
  const std::size_t before = g_bytes_in_use.load();
  g_peak_bytes = before;
  work();
  return g_peak_bytes.load() - before;
}

TEST(RedactMemory, HugeFieldTakesASmallMultipleOfItsSize) {
  // A field of 16 MiB that every step has work in: settings, literals, numbers, SQL-like words.
  constexpr std::size_t k_size = 16 * 1024 * 1024;
  const std::string unit = "Thread-1 key=value 'quoted' 12 worker ";
  std::string field;
  field.reserve(k_size + unit.size());
  while (field.size() < k_size) field += unit;
  for (const bool summary : {false, true}) {
    SCOPED_TRACE(summary ? "summary_line" : "value_line");
    std::optional<std::string> line;
    const std::size_t peak = peak_during([&] {
      line = summary ? nuv_core::redact::summary_line(field, 40) : nuv_core::redact::value_line(field, 40);
    });
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, summary ? "Thread-[value removed] key=[value remov\u2026"
                             : "Thread-1 key=[value removed] [value rem\u2026");
    // The decoded line (four bytes a character) and a little more; a copy per step took five times that.
    EXPECT_LE(peak, 5 * field.size()) << "peak " << peak << " bytes for a field of " << field.size();
  }
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_allocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { counted_release(memory); }
void operator delete[](void* memory) noexcept { counted_release(memory); }
void operator delete(void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
