#pragma once
// Content digests for fingerprints, cache keys and handles.

#include <cstdint>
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
  evp_md_ctx_st* context_;
};

}  // namespace nuv_core::state
