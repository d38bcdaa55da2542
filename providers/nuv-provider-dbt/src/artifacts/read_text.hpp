#pragma once
// Reading an artifact file whole, as UTF-8 text.

#include <nuv_provider_dbt/artifacts/error.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::artifacts {

// The file's bytes; fails with the system's error, or with "stream did not contain valid UTF-8"
// (kind: illegal byte sequence) when they are not UTF-8.
[[nodiscard]] std::expected<std::string, IoError> read_text_file(const std::filesystem::path& path);

// The file's bytes as they are.
[[nodiscard]] std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path);

// Valid UTF-8, with a fast path over runs of ASCII.
[[nodiscard]] bool is_utf8(std::string_view bytes);

// A regular file (symbolic links followed); false on any error.
[[nodiscard]] bool is_regular_file(const std::filesystem::path& path);

}  // namespace nuv_provider_dbt::artifacts
