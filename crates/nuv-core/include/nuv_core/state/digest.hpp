#pragma once
// Content digests for fingerprints, cache keys and handles.

#include <string>
#include <string_view>

namespace nuv_core::state {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters, high nibble first.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace nuv_core::state
