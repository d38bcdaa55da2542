#pragma once
// Page decompression: uncompressed, snappy, gzip and zstd. The output size is the page header's
// uncompressed size, which the caller has checked; anything else the codec produces is an error.

#include <nuv_provider_dbt/parquet/error.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::parquet {

enum class Codec : std::int32_t { Uncompressed = 0, Snappy = 1, Gzip = 2, Lzo = 3, Brotli = 4, Lz4 = 5, Zstd = 6, Lz4Raw = 7 };

// Whether the reader can decompress pages of this codec number.
[[nodiscard]] bool is_supported_codec(std::int32_t codec);
// The codec's name for messages ("SNAPPY", ...; a number when unknown).
[[nodiscard]] std::string codec_name(std::int32_t codec);

// Decompresses `input` into exactly `uncompressed_size` bytes.
[[nodiscard]] std::expected<std::string, Error> decompress(std::int32_t codec, std::string_view input,
                                                           std::size_t uncompressed_size);

}  // namespace nuv_provider_dbt::parquet
