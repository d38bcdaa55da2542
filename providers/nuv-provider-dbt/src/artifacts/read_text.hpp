#pragma once
// Reading an artifact file whole, as UTF-8 text.

#include <nuv_provider_dbt/artifacts/error.hpp>

#include <nuv_core/io/streamed_file.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::artifacts {

// The file's bytes; fails with the system's error, or with "stream did not contain valid UTF-8"
// (kind: illegal byte sequence) when they are not UTF-8.
[[nodiscard]] std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// The file's bytes as they are.
[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

// The file opened to be read as a document reader goes (see `nuv_core::io::StreamedFile`), with
// the bound and errors of `read_file_bytes`.
[[nodiscard]] std::expected<nuv_core::io::StreamedFile, IoError> open_streamed(const std::filesystem::path& path);
// Once the reader is done: the error of a read that failed or of a file that grew past the bound
// meanwhile; else, when the document failed, "stream did not contain valid UTF-8" if the text left
// is not UTF-8 (as `read_text_file` fails first); else none, and the document's own failure stands.
// A document that reads is valid UTF-8 (the reader checks every string, and any other byte above
// 0x7F fails), and what was handed back had been read, so the failure stands in what is left.
[[nodiscard]] std::optional<IoError> streamed_read_error(const nuv_core::io::StreamedFile& file, bool document_failed);

// Valid UTF-8, with a fast path over runs of ASCII.
[[nodiscard]] bool is_utf8(std::string_view bytes);

// A regular file (symbolic links followed); false on any error.
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

}  // namespace nuv_provider_dbt::artifacts
