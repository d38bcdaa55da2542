#include <nuv_core/state/digest.hpp>

#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <cstdint>

namespace nuv_core::state {

namespace {

constexpr char k_hex[] = "0123456789abcdef";

std::string hex(const unsigned char* digest, unsigned int length) {
  std::string out;
  out.reserve(2 * length);
  for (unsigned int index = 0; index < length; ++index) {
    out.push_back(k_hex[digest[index] >> 4]);
    out.push_back(k_hex[digest[index] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string length_prefixed_sha256_hex(std::span<const std::string_view> parts) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Only allocation fails here, and that is no input fault.
  assert(context != nullptr);
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (std::string_view part : parts) {
    std::array<unsigned char, 8> length{};
    std::uint64_t size = part.size();
    for (unsigned char& byte : length) {
      byte = static_cast<unsigned char>(size & 0xFF);
      size >>= 8;
    }
    EVP_DigestUpdate(context, length.data(), length.size());
    EVP_DigestUpdate(context, part.data(), part.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  EVP_DigestFinal_ex(context, digest.data(), &digest_length);
  EVP_MD_CTX_free(context);
  return hex(digest.data(), digest_length);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate its context; that is no input fault.
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  assert(ok == 1 && length == 32);
  (void)ok;
  return hex(digest.data(), length);
}

}  // namespace nuv_core::state
