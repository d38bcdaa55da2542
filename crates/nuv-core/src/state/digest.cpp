#include <nuv_core/state/digest.hpp>

#include <openssl/evp.h>

#include <array>
#include <cassert>
#include <cstring>
#include <utility>
#include <new>

namespace nuv_core::state {
namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
  constexpr char k_hex[] = "0123456789abcdef";
  std::array<char, 2 * EVP_MAX_MD_SIZE> text{};
  for (unsigned int index = 0; index < length; ++index) {
    text[2 * index] = k_hex[digest[index] >> 4];
    text[2 * index + 1] = k_hex[digest[index] & 0x0F];
  }
  return std::string(text.data(), 2 * static_cast<std::size_t>(length));
}

// SHA-256 looked up once: naming the algorithm in each call (EVP_sha256()) makes the library
// look its implementation up again every time, which cost more than hashing a short text.
const EVP_MD* sha256_algorithm() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm != nullptr ? algorithm : EVP_sha256();
}

}  // namespace

std::string length_prefixed_sha256_hex(std::span<const std::string_view> parts) {
  Sha256Stream stream;
  for (std::string_view part : parts) stream.add_part(part);
  return stream.hex();
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the library cannot allocate its context; that is no input fault.
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_algorithm(), nullptr);
  assert(ok == 1 && length == 32);
  (void)ok;
  return to_hex(digest.data(), length);
}

namespace {

// One spare digest context per thread: most digests are of short texts, for which making and
// freeing a context cost more than the hashing.
struct SpareContext {
  EVP_MD_CTX* context = nullptr;
  SpareContext() = default;
  SpareContext(const SpareContext&) = delete;
  SpareContext& operator=(const SpareContext&) = delete;
  ~SpareContext() { EVP_MD_CTX_free(context); }
};
thread_local SpareContext t_spare;

}  // namespace

Sha256Stream::Sha256Stream() : context_(std::exchange(t_spare.context, nullptr)) {
  if (context_ == nullptr) context_ = EVP_MD_CTX_new();
  // As above: the only failure is an allocation, reported as such.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, sha256_algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    throw std::bad_alloc();
  }
}

Sha256Stream::~Sha256Stream() {
  if (t_spare.context == nullptr) {
    t_spare.context = context_;
  } else {
    EVP_MD_CTX_free(context_);
  }
}

void Sha256Stream::flush() {
  if (pending_size_ == 0) return;
  const int ok = EVP_DigestUpdate(context_, pending_.data(), pending_size_);
  assert(ok == 1);
  (void)ok;
  pending_size_ = 0;
}

Sha256Stream& Sha256Stream::add(std::string_view bytes) {
  if (bytes.empty()) return *this;
  if (bytes.size() <= pending_.size() - pending_size_) {
    std::memcpy(pending_.data() + pending_size_, bytes.data(), bytes.size());
    pending_size_ += bytes.size();
    return *this;
  }
  flush();
  if (bytes.size() < pending_.size()) return add(bytes);
  const int ok = EVP_DigestUpdate(context_, bytes.data(), bytes.size());
  assert(ok == 1);
  (void)ok;
  return *this;
}

Sha256Stream& Sha256Stream::add_u64_le(std::uint64_t number) {
  std::array<char, 8> bytes{};
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    bytes[index] = static_cast<char>((number >> (8 * index)) & 0xFF);
  }
  return add(std::string_view(bytes.data(), bytes.size()));
}

Sha256Stream& Sha256Stream::add_part(std::string_view part) {
  add_u64_le(part.size());
  return add(part);
}

std::string Sha256Stream::hex() {
  flush();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(context_, digest.data(), &length);
  assert(ok == 1 && length == 32);
  (void)ok;
  return to_hex(digest.data(), length);
}

}  // namespace nuv_core::state
