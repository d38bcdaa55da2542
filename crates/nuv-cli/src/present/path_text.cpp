/*
 * Turns paths into text for messages, replacing what isn't valid UTF-8, and refuses such paths up
 * front when the output is JSON.
 */
#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

namespace nuv_cli::present {

std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

std::string cannot_write_text(std::string_view what, const std::filesystem::path& path, std::string_view reason) {
  // No space is added after `what`, so a non-empty one must bring its own: "plan " gives "cannot
  // write plan `a.json`: ...".
  return fmt::format("cannot write {}`{}`: {}", what, path_text(path), reason);
}

std::expected<void, exit::CliError> json_paths_ok(const output::OutputSettings& output,
                                                  std::span<const std::filesystem::path> paths) {
  if (output.mode != output::Mode::Json) return {};
  for (const std::filesystem::path& path : paths) {
    if (!nuv_core::text::is_valid_utf8(path.native())) {
      return std::unexpected(
          exit::CliError::from_io(io::IoError{io::IoKind::Other, 0, "path contains invalid UTF-8 characters"}));
    }
  }
  return {};
}

}  // namespace nuv_cli::present
