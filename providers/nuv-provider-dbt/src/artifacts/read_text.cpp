/*
 * Reads artifact files whole or opens them for streaming, with one size bound and one translation
 * of errors for both ways. Whole text is checked as UTF-8 after the read. A streamed file is
 * checked only once its reader has failed, through streamed_read_error, which must be asked after
 * the reader stops.
 */
#include "artifacts/read_text.hpp"

#include <nuv_core/io/read_file.hpp>
#include <nuv_core/text/utf8.hpp>

#include <cstdint>
#include <cstring>
#include <system_error>

namespace nuv_provider_dbt::artifacts {

namespace {

// No dbt artifact comes near this (the largest manifests are under a GiB): the bound only stops a
// name that leads to something endless or vast (a sparse file, a device) before it fills memory.
constexpr std::uint64_t k_artifact_bytes = std::uint64_t{4} << 30;

IoError io_error(const nuv_core::io::ReadError& error) {
  using nuv_core::io::ReadFailure;
  switch (error.failure) {
    case ReadFailure::System:
      return IoError::system(error.code);
    case ReadFailure::NotRegular:
      // A directory gets the system's own error code, so it reads like any failed system call;
      // other non-regular files keep the reader's wording.
      if (error.file_type == "a directory") return IoError::system(std::make_error_code(std::errc::is_a_directory));
      return IoError::with_message(std::errc::invalid_argument, nuv_core::io::to_string(error));
    case ReadFailure::TooLarge:
      break;
  }
  return IoError::with_message(std::errc::file_too_large,
                               nuv_core::io::to_string(error) + ": no dbt artifact is that large, so check the file");
}

IoError not_utf8() {
  return IoError::with_message(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8");
}

}  // namespace

std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path) {
  auto bytes = nuv_core::io::read_regular_file(path, k_artifact_bytes);
  if (!bytes) return std::unexpected(io_error(bytes.error()));
  return std::move(*bytes);
}

std::expected<nuv_core::io::StreamedFile, IoError> open_streamed(const std::filesystem::path& path) {
  auto file = nuv_core::io::StreamedFile::open(path, k_artifact_bytes);
  if (!file) return std::unexpected(io_error(file.error()));
  return std::move(*file);
}

std::optional<IoError> streamed_read_error(const nuv_core::io::StreamedFile& file, bool document_failed) {
  if (file.failure()) return io_error(*file.failure());
  // Only the part not yet passed is scanned, and only after a failed document, so a good read
  // costs no second pass.
  if (document_failed && !is_utf8(file.unpassed())) return not_utf8();
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) {
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  while (pos < size) {
    while (pos + 8 <= size) {
      std::uint64_t word = 0;
      std::memcpy(&word, data + pos, 8);
      // The mask keeps the top bit of each of the eight bytes, so zero means all are ASCII. For
      // eight letters followed by a two-byte character, pos goes to 8 here, then to 10 below.
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
    if (pos >= size) break;
    const std::size_t length = nuv_core::text::valid_sequence_length(bytes.substr(pos));
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_utf8(*bytes)) return std::unexpected(not_utf8());
  return bytes;
}

bool is_regular_file(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports failure as false instead of throwing.
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace nuv_provider_dbt::artifacts
