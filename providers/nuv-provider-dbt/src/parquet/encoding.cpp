/*
 * Turns packed integer streams into vectors, with a separate decoder for each of three layouts.
 * The hybrid and delta decoders walk their input through a ByteCursor, which reads varint headers
 * and tracks the position, and they extract packed values with read_bits_lsb. The MSB-first
 * decoder has no headers to read, so it computes each bit offset from the value's index. Malformed
 * or short input ends a decode with a BadPage error and no partial result.
 */
#include "parquet/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nuv_provider_dbt::parquet {
namespace {

Error cut_short(std::string_view what) { return Error{ErrorKind::BadPage, fmt::format("{} is cut short", what)}; }

// `position` must never pass the end of `bytes`: remaining() subtracts unsigned sizes and would
// wrap to a huge number. Code that advances it directly checks or clamps against remaining()
// first.
struct ByteCursor {
  std::string_view bytes;
  std::size_t position = 0;

  [[nodiscard]] std::size_t remaining() const { return bytes.size() - position; }

  // Joins 7-bit groups, lowest first, until a byte has its top bit clear: 0xAC 0x02 gives 44 + (2
  // << 7) = 300.
  std::expected<std::uint64_t, Error> varint(std::string_view what) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (position >= bytes.size()) return std::unexpected(cut_short(what));
      auto byte = static_cast<std::uint8_t>(bytes[position++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected(Error{ErrorKind::BadPage, fmt::format("{} holds a varint longer than 10 bytes", what)});
  }
};

// The low bit carries the sign, so 0, 1, 2, 3 become 0, -1, 1, -2.
std::int64_t unzigzag(std::uint64_t value) {
  return static_cast<std::int64_t>(value >> 1) ^ -static_cast<std::int64_t>(value & 1);
}

// Reads `width` bits (up to 64) at bit offset `bit` of little-endian, LSB-first packed data; the
// caller has checked that the bits lie inside `bytes`.
std::uint64_t read_bits_lsb(std::string_view bytes, std::size_t bit, unsigned width) {
  std::uint64_t value = 0;
  unsigned produced = 0;
  while (produced < width) {
    std::size_t byte_index = bit / 8;
    unsigned offset = static_cast<unsigned>(bit % 8);
    // Takes what is left of the current byte or of the value, whichever is smaller. Three bits at
    // offset 6 come as two bits from the first byte, then one from the next, placed at bit 2 of
    // the result.
    unsigned take = std::min(8 - offset, width - produced);
    std::uint64_t piece = (static_cast<std::uint8_t>(bytes[byte_index]) >> offset) & ((1u << take) - 1);
    value |= piece << produced;
    produced += take;
    bit += take;
  }
  return value;
}

}  // namespace

// Counts shifts until nothing is left: 0 needs 0 bits, 3 needs 2 and 4 needs 3.
unsigned bit_width_of(std::uint32_t max_value) {
  unsigned width = 0;
  while (max_value != 0) {
    ++width;
    max_value >>= 1;
  }
  return width;
}

std::expected<std::vector<std::uint32_t>, Error> decode_rle_hybrid(std::string_view bytes, unsigned bit_width,
                                                                   std::size_t count) {
  if (bit_width > 32) return std::unexpected(Error{ErrorKind::BadPage, fmt::format("a bit width of {}", bit_width)});
  std::vector<std::uint32_t> values;
  values.reserve(count);
  ByteCursor cursor{bytes};
  // An RLE value is stored in whole bytes, so a width of 9 takes 2 bytes and a width of 0 takes
  // none.
  std::size_t value_bytes = (bit_width + 7) / 8;
  while (values.size() < count) {
    auto header = cursor.varint("an RLE run header");
    if (!header) return std::unexpected(header.error());
    // The low header bit selects the run kind and the rest is its length: 6 means one value
    // repeated 3 times, 7 means 3 groups of 8 packed values.
    if ((*header & 1) == 0) {
      std::uint64_t run = *header >> 1;
      if (value_bytes > cursor.remaining()) return std::unexpected(cut_short("an RLE run"));
      std::uint32_t value = 0;
      for (std::size_t index = 0; index < value_bytes; ++index)
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[cursor.position + index])) << (8 * index);
      cursor.position += value_bytes;
      // Shifting a 32-bit value by 32 is undefined, hence the width test first.
      if (bit_width < 32 && (value >> bit_width) != 0)
        return std::unexpected(Error{ErrorKind::BadPage, "an RLE run value wider than its bit width"});
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(run, count - values.size()));
      values.insert(values.end(), take, value);
    } else {
      std::uint64_t groups = *header >> 1;
      if (groups == 0) return std::unexpected(Error{ErrorKind::BadPage, "an empty bit-packed run"});
      // Bounding `groups` by the bytes left also keeps the multiplications below from overflowing
      // on a huge header.
      if (groups > cursor.remaining()) return std::unexpected(cut_short("a bit-packed run"));
      std::size_t run_values = static_cast<std::size_t>(groups) * 8;
      std::size_t run_bytes = static_cast<std::size_t>(groups) * bit_width;
      // Writers may end the last run early and leave its unused tail out; decode what is there.
      std::string_view run = bytes.substr(cursor.position, std::min(run_bytes, cursor.remaining()));
      // Width 0 takes no bytes and would divide by zero here. Otherwise only whole values count: 2
      // bytes left at width 3 hold 5 values.
      std::size_t available = bit_width == 0 ? run_values : std::min(run_values, run.size() * 8 / bit_width);
      std::size_t take = std::min(available, count - values.size());
      for (std::size_t index = 0; index < take; ++index)
        values.push_back(static_cast<std::uint32_t>(read_bits_lsb(run, index * bit_width, bit_width)));
      cursor.position += run.size();
      // `values` has already grown by `take`, so adding it back gives the number needed before
      // this run. A shortened run is accepted only if it still covers that need.
      if (take < std::min(run_values, count - values.size() + take)) return std::unexpected(cut_short("a bit-packed run"));
    }
  }
  return values;
}

std::expected<std::vector<std::uint32_t>, Error> decode_bit_packed_msb(std::string_view bytes, unsigned bit_width,
                                                                       std::size_t count, std::size_t& consumed) {
  if (bit_width > 32) return std::unexpected(Error{ErrorKind::BadPage, fmt::format("a bit width of {}", bit_width)});
  // Dividing the available bits, rather than multiplying `count`, avoids overflow and makes the
  // product below fit.
  if (bit_width != 0 && count > bytes.size() * 8 / bit_width) return std::unexpected(cut_short("bit-packed levels"));
  std::size_t bits = count * bit_width;
  std::vector<std::uint32_t> values;
  values.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    std::uint32_t value = 0;
    for (unsigned offset = 0; offset < bit_width; ++offset) {
      std::size_t bit = index * bit_width + offset;
      unsigned set = (static_cast<std::uint8_t>(bytes[bit / 8]) >> (7 - bit % 8)) & 1u;
      // Earlier bits end up higher, so at width 2 the byte 0b01101100 yields 1, 2, 3, 0.
      value = (value << 1) | set;
    }
    values.push_back(value);
  }
  // A partly used last byte counts as consumed: 9 bits take 2 bytes.
  consumed = (bits + 7) / 8;
  return values;
}

std::expected<std::vector<std::int64_t>, Error> decode_delta_binary_packed(std::string_view bytes, std::size_t count,
                                                                           std::size_t& consumed) {
  ByteCursor cursor{bytes};
  auto block_size = cursor.varint("a delta header");
  if (!block_size) return std::unexpected(block_size.error());
  auto miniblocks = cursor.varint("a delta header");
  if (!miniblocks) return std::unexpected(miniblocks.error());
  auto total = cursor.varint("a delta header");
  if (!total) return std::unexpected(total.error());
  auto first = cursor.varint("a delta header");
  if (!first) return std::unexpected(first.error());
  // The zero tests must precede the remainders and divisions that use these values. Miniblocks
  // holding a multiple of 32 values fill whole bytes at any width, which the `mini_bytes` division
  // relies on.
  if (*block_size == 0 || *block_size % 128 != 0 || *block_size > (1u << 20) || *miniblocks == 0 ||
      *block_size % *miniblocks != 0 || (*block_size / *miniblocks) % 32 != 0)
    return std::unexpected(Error{ErrorKind::BadPage, "a delta header with an invalid block layout"});
  // The stream holds exactly the page's values; a larger count could only make the loop below
  // spin over blocks of width zero.
  if (*total < count) return std::unexpected(cut_short("a delta-encoded stream"));
  if (*total > count) return std::unexpected(Error{ErrorKind::BadPage, "a delta-encoded stream announces more values than its page"});
  std::size_t per_miniblock = static_cast<std::size_t>(*block_size / *miniblocks);
  std::vector<std::int64_t> values;
  values.reserve(count);
  // The running value is kept unsigned because signed overflow is undefined, while unsigned
  // addition wraps.
  auto last = static_cast<std::uint64_t>(unzigzag(*first));
  if (count > 0) values.push_back(static_cast<std::int64_t>(last));
  // The header already supplied the first value, so the blocks hold one fewer than `total`.
  std::uint64_t left = *total == 0 ? 0 : *total - 1;
  while (left > 0) {
    auto min_delta = cursor.varint("a delta block");
    if (!min_delta) return std::unexpected(min_delta.error());
    if (*miniblocks > cursor.remaining()) return std::unexpected(cut_short("a delta block"));
    std::string_view widths = bytes.substr(cursor.position, static_cast<std::size_t>(*miniblocks));
    cursor.position += widths.size();
    // Stops once no values are left, so width bytes for unused trailing miniblocks are skipped
    // unchecked and no data is expected for them.
    for (std::size_t mini = 0; mini < widths.size() && left > 0; ++mini) {
      unsigned width = static_cast<std::uint8_t>(widths[mini]);
      if (width > 64) return std::unexpected(Error{ErrorKind::BadPage, "a delta bit width above 64"});
      std::size_t mini_bytes = per_miniblock * width / 8;
      if (mini_bytes > cursor.remaining()) return std::unexpected(cut_short("a delta miniblock"));
      std::string_view packed = bytes.substr(cursor.position, mini_bytes);
      // Moves past the whole miniblock even when only part of it is used, so padding counts
      // towards `consumed`.
      cursor.position += mini_bytes;
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(per_miniblock, left));
      for (std::size_t index = 0; index < take; ++index) {
        std::uint64_t delta = width == 0 ? 0 : read_bits_lsb(packed, index * width, width);
        // Packed deltas are offsets from the block's minimum. After 7, a minimum of -2 with packed
        // 0 and 3 gives 5, then 6.
        last = last + static_cast<std::uint64_t>(unzigzag(*min_delta)) + delta;
        if (values.size() < count) values.push_back(static_cast<std::int64_t>(last));
      }
      left -= take;
    }
  }
  consumed = cursor.position;
  return values;
}

}  // namespace nuv_provider_dbt::parquet
