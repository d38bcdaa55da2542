#pragma once
// Content digests for fingerprints, cache keys and handles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context stays out of every caller's build

namespace nuv_core::state {

// SHA-256 of the bytes as 64 lowercase hexadecimal characters, high nibble first.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes given piece by piece, for digests of texts too long to copy into one buffer.
// `hex` gives the same text as `sha256_hex` over the concatenation of everything added.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  Sha256Stream& add(std::string_view bytes);
  // The eight bytes of the number, least significant first.
  Sha256Stream& add_u64_le(std::uint64_t number);
  // The part's length in bytes (as by `add_u64_le`), then its bytes: the layout of every
  // length-prefixed digest of a list of texts.
  Sha256Stream& add_part(std::string_view part);

  // Ends the stream; nothing may be added afterwards.
  [[nodiscard]] std::string hex();

 private:
  void flush();

  evp_md_ctx_st* context_;
  // Short pieces are gathered here and handed to the library together.
  std::array<char, 512> pending_;
  std::size_t pending_size_ = 0;
};

// SHA-256 of a list of texts, each preceded by its byte length as an unsigned 64-bit
// little-endian integer, so ("ab", "c") and ("a", "bc") differ; streamed, never concatenated.
// An empty list hashes the empty input.
[[nodiscard]] std::string length_prefixed_sha256_hex(std::span<const std::string_view> parts);

}  // namespace nuv_core::state
