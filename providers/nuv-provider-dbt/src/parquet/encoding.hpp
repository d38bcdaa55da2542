#pragma once
// Parquet's integer encodings: the RLE / bit-packed hybrid (levels, dictionary indices, booleans),
// the deprecated MSB-first BIT_PACKED levels, and DELTA_BINARY_PACKED. Each decodes a known count
// of values from a byte span and fails, rather than reading past it, when the data is cut short.
// Callers check `count` against their allocation budget first.

#include <nuv_provider_dbt/parquet/error.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::parquet {

// Decodes `count` values of `bit_width` bits (0 to 32) from an RLE / bit-packed hybrid stream
// without a length prefix. Values past `count` in the last run are ignored.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, Error> decode_rle_hybrid(std::string_view bytes, unsigned bit_width,
                                                                                 std::size_t count);

// Decodes `count` values of the deprecated BIT_PACKED encoding (most significant bit first);
// `consumed` gets the bytes it took.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, Error> decode_bit_packed_msb(std::string_view bytes,
                                                                                     unsigned bit_width, std::size_t count,
                                                                                     std::size_t& consumed);

// Decodes `count` values of DELTA_BINARY_PACKED; `consumed` gets the bytes it took. Arithmetic
// wraps at 64 bits, as the format asks (32-bit columns truncate the results).
[[nodiscard]] std::expected<std::vector<std::int64_t>, Error> decode_delta_binary_packed(std::string_view bytes,
                                                                                         std::size_t count,
                                                                                         std::size_t& consumed);

// The number of bits needed to store values up to `max_value`.
[[nodiscard]] unsigned bit_width_of(std::uint32_t max_value);

}  // namespace nuv_provider_dbt::parquet
