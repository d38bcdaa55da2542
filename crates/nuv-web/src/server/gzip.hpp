#pragma once
// gzip (RFC 1952) for the answers written once per snapshot and sent to every client that takes
// it. Large inputs are deflated in pieces on a few threads, each piece primed with the 32 KiB
// before it, and joined into one gzip member, as pigz does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_web::server {

// The bytes as one gzip member deflated at `level` (0 to 9); none when zlib fails (out of memory).
[[nodiscard]] std::optional<std::string> gzip(std::string_view bytes, int level);

// The bytes' CRC-32 (the one gzip keeps).
[[nodiscard]] std::uint32_t crc32_of(std::string_view bytes);

}  // namespace nuv_web::server
