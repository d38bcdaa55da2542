#pragma once
// Paths in reports: their text for views, and the check that keeps JSON output exact. A JSON
// document can only hold text, so a report whose paths are not valid UTF-8 is refused in JSON
// mode instead of being written with replaced bytes that name another file.

#include <nuv_cli/exit.hpp>
#include <nuv_cli/output.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::present {

// The path's bytes with every sequence that is not UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

// "cannot write {what}`{path}`: {reason}", the one text of every command for a file it can't
// write; `what` is empty for the file itself and ends in a space otherwise ("the site to ").
[[nodiscard]] std::string cannot_write_text(std::string_view what, const std::filesystem::path& path,
                                            std::string_view reason);

// In JSON mode, fails ("failed to write output: path contains invalid UTF-8 characters",
// NUV-E0001) when one of the paths is not valid UTF-8; in the other modes always succeeds.
[[nodiscard]] std::expected<void, exit::CliError> json_paths_ok(const output::OutputSettings& output,
                                                                std::span<const std::filesystem::path> paths);

}  // namespace nuv_cli::present
