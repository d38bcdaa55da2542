/*
 * Creates a randomly named file in a directory, lets the caller fill it, then renames it over a
 * target. The object owns both the descriptor and the name: a non-empty path means the file is
 * still to be unlinked on destruction. Writing, mode changes and syncing need the open descriptor,
 * so they must come before replace, which closes it.
 */
#include <nuv_core/io/temporary_file.hpp>

#include "io/last_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace nuv_core::io {

namespace {

constexpr std::string_view k_letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Names taken by other files are tried again this often before giving up with EEXIST.
constexpr int k_name_attempts = 100;

std::string random_letters(std::mt19937_64& generator) {
  // Both bounds are inclusive, so the highest index is 61 for the 62 characters.
  std::uniform_int_distribution<std::size_t> pick(0, k_letters.size() - 1);
  std::string letters;
  letters.reserve(k_random_letters);
  for (std::size_t index = 0; index < k_random_letters; ++index) letters.push_back(k_letters[pick(generator)]);
  return letters;
}

}  // namespace

std::expected<Temporary, std::error_code> Temporary::create(const std::filesystem::path& dir, std::string_view prefix,
                                                            mode_t mode) {
  std::random_device seed;
  std::mt19937_64 generator((static_cast<std::uint64_t>(seed()) << 32U) ^ seed());
  for (int attempt = 0; attempt < k_name_attempts; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_letters(generator));
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened. The
    // umask may clear bits of mode here; set_mode isn't subject to it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary(std::move(path), FileDescriptor(fd));
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// The source's path is left empty so that only one of the two objects unlinks the file.
Temporary::Temporary(Temporary&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

Temporary& Temporary::operator=(Temporary&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

Temporary::~Temporary() {
  discard();
}

void Temporary::discard() {
  file_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, std::error_code> Temporary::write_all(std::string_view bytes) {
  return io::write_all(file_.get(), bytes);
}

std::expected<void, std::error_code> Temporary::set_mode(mode_t mode) {
  if (::fchmod(file_.get(), mode) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> Temporary::sync() {
  if (::fsync(file_.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> Temporary::replace(const std::filesystem::path& target) {
  file_.reset();
  // On failure the path stays set, so the destructor still unlinks the temporary file.
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
  path_.clear();
  return {};
}

}  // namespace nuv_core::io
