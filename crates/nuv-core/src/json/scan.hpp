#pragma once
// Byte scans shared by the JSON reader and writer: sixteen bytes at a time with SSE2 (always there
// on x86-64), eight at a time elsewhere.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nuv_core::json::detail {

// True for the bytes that end a plain run inside a string: '"', '\\', the control characters below
// 0x20 and every byte from 0x80 (the start or middle of a UTF-8 sequence, checked on its own).
// With `del`, also 0x7F.
template <bool del>
constexpr bool is_string_stop(unsigned char byte) {
  return byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80 || (del && byte == 0x7F);
}

// The first byte in [from, end) for which `is_string_stop<del>` holds, or `end`.
template <bool del = false>
inline const char* find_string_stop(const char* from, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i delete_byte = _mm_set1_epi8(0x7F);
  while (end - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    // A signed compare below 0x20 also takes every byte from 0x80, which reads as negative.
    __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                 _mm_cmplt_epi8(bytes, space));
    if constexpr (del) stops = _mm_or_si128(stops, _mm_cmpeq_epi8(bytes, delete_byte));
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return from + __builtin_ctz(static_cast<unsigned>(mask));
    from += 16;
  }
#else
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
  // The lowest flagged byte is always a true stop (a borrow only runs upwards from one), and on a
  // little-endian machine the lowest is the first in memory.
  while (std::endian::native == std::endian::little && end - from >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, 8);
    const auto has_zero = [](std::uint64_t value) { return (value - k_ones) & ~value & k_highs; };
    std::uint64_t stops = has_zero(word ^ (k_ones * '"')) | has_zero(word ^ (k_ones * '\\')) |
                          ((word - k_ones * 0x20) & ~word & k_highs) | (word & k_highs);
    if constexpr (del) stops |= has_zero(word ^ (k_ones * 0x7F));
    if (stops != 0) return from + __builtin_ctzll(stops) / 8;
    from += 8;
  }
#endif
  while (from < end && !is_string_stop<del>(static_cast<unsigned char>(*from))) ++from;
  return from;
}

constexpr bool is_white_space(char byte) { return byte == ' ' || byte == '\n' || byte == '\t' || byte == '\r'; }

// The first byte in [from, end) that is not JSON white space, or `end`.
inline const char* skip_white_space(const char* from, const char* end) {
  // Compact documents have none or one byte of it: look before scanning. Every byte above the
  // space is no white space.
  if (from < end && static_cast<unsigned char>(*from) > ' ') return from;
  if (end - from >= 2 && *from == ' ' && static_cast<unsigned char>(from[1]) > ' ') return from + 1;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i line_feed = _mm_set1_epi8('\n');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i carriage_return = _mm_set1_epi8('\r');
  while (end - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, space), _mm_cmpeq_epi8(bytes, line_feed)),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, tab), _mm_cmpeq_epi8(bytes, carriage_return)));
    const unsigned mask = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xFFFFu;
    if (mask != 0) return from + __builtin_ctz(mask);
    from += 16;
  }
#else
  constexpr std::uint64_t k_eight_spaces = 0x2020202020202020ULL;
  while (end - from >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, from, 8);
    if (word != k_eight_spaces) break;
    from += 8;
  }
#endif
  while (from < end && is_white_space(*from)) ++from;
  return from;
}

// The line feeds in [from, end): how many, and the offset just after the last (from `from`;
// unchanged when there is none).
struct LineFeeds {
  std::size_t count = 0;
  std::size_t after_last = 0;
};
inline LineFeeds count_line_feeds(const char* from, const char* end) {
  LineFeeds found;
  const char* const start = from;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi8('\n');
  while (end - from >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, line_feed)));
    if (mask != 0) {
      found.after_last = static_cast<std::size_t>(from - start) + 32 - static_cast<std::size_t>(__builtin_clz(mask));
      // A few line feeds per block: clearing bits beats a library call where x86-64 has no popcnt.
      for (unsigned bits = mask; bits != 0; bits &= bits - 1) ++found.count;
    }
    from += 16;
  }
#endif
  for (; from < end; ++from) {
    if (*from == '\n') {
      ++found.count;
      found.after_last = static_cast<std::size_t>(from - start) + 1;
    }
  }
  return found;
}

}  // namespace nuv_core::json::detail
