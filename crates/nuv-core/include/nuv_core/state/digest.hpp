#pragma once
// Content digests for fingerprints, cache keys and handles.

#include <span>
#include <string>
#include <string_view>

namespace nuv_core::state {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters, high nibble first.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 of a list of texts, each preceded by its byte length as an unsigned 64-bit
// little-endian integer, so ("ab", "c") and ("a", "bc") differ; streamed, never concatenated.
// An empty list hashes the empty input.
[[nodiscard]] std::string length_prefixed_sha256_hex(std::span<const std::string_view> parts);

}  // namespace nuv_core::state
