#pragma once
// Paths as the reports show them: relative to the project when they lie inside it.

#include <filesystem>
#include <string>

namespace nuv_cli::present {

// `path` shown relative to `base`: the rest after the base when the path lies under it (first
// by the absolute texts, then after following links on both), otherwise the absolute path. A
// path equal to its base gives the empty text; a leading "./" is dropped; bytes that are not
// UTF-8 become U+FFFD. Never fails: without a working directory the paths are used as given.
[[nodiscard]] std::string relative_path(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace nuv_cli::present
