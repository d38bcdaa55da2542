#include <nuv_core/state/digest.hpp>

#include <openssl/evp.h>

#include <array>
#include <cassert>

namespace nuv_core::state {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate its context; that is no input fault.
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  assert(ok == 1 && length == 32);
  (void)ok;
  constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int index = 0; index < length; ++index) {
    out.push_back(k_hex[digest[index] >> 4]);
    out.push_back(k_hex[digest[index] & 0x0F]);
  }
  return out;
}

}  // namespace nuv_core::state
