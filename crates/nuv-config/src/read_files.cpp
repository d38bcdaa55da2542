#include <nuv_config/load.hpp>

#include <nuv_core/io/read_file.hpp>

#include "toml_reader.hpp"

#include <nuv_core/text/utf8.hpp>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace nuv_config::load {

namespace {

enum class ReadOutcome { Text, Missing };

struct FileText {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;
};

// No configuration file comes near this; a larger one is refused rather than read into memory.
constexpr std::uint64_t k_config_bytes = std::uint64_t{16} << 20;

// The whole file as UTF-8 text, Missing when it does not exist, or why it can't be read. Only a
// regular file is read, and its opening never waits: a FIFO or device under a configuration
// file's name would block or never end.
[[nodiscard]] std::expected<FileText, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = nuv_core::io::read_regular_file(path, k_config_bytes);
  if (!bytes) {
    const nuv_core::io::ReadError& failed = bytes.error();
    if (failed.failure == nuv_core::io::ReadFailure::System && failed.code == std::errc::no_such_file_or_directory) {
      return FileText{ReadOutcome::Missing, {}};
    }
    return std::unexpected(nuv_core::io::to_string(failed));
  }
  if (!nuv_core::text::is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
  return FileText{ReadOutcome::Text, std::move(*bytes)};
}

}  // namespace

std::expected<ReadFiles, error::ConfigError> read_files(const Inputs& inputs) {
  using source::FileKind;
  ReadFiles out;
  if (!inputs.project && inputs.cwd)
    out.files.push_back(FileStatus{*inputs.cwd / "nuv.toml", false, FileKind::Project});
  const std::pair<FileKind, const std::optional<std::filesystem::path>*> candidates[] = {
      {FileKind::User, &inputs.user}, {FileKind::Project, &inputs.project}, {FileKind::Local, &inputs.local}};
  for (const auto& [kind, maybe_path] : candidates) {
    if (!*maybe_path) continue;
    const std::filesystem::path& path = **maybe_path;
    auto text = read_text(path);
    if (!text) return std::unexpected(error::ConfigError{error::Read{path, std::move(text.error())}});
    if (text->outcome == ReadOutcome::Missing) {
      out.files.push_back(FileStatus{path, false, kind});
      continue;
    }
    auto table = read_toml(text->text);
    if (!table) return std::unexpected(error::ConfigError{error::Parse{path, describe(table.error())}});
    ParsedFile parsed{path, std::move(*table), std::nullopt, kind};
    if (const auto profiles = parsed.table.find("profiles"); profiles != parsed.table.end()) {
      if (!profiles->second.is_table()) {
        return std::unexpected(error::ConfigError{
            error::Invalid{"profiles", "must be a table of named profiles", source::Source{source::File{kind, path}}}});
      }
      parsed.profiles = std::move(*profiles->second.as_table());
      parsed.table.erase(profiles);
    }
    out.files.push_back(FileStatus{path, true, kind});
    out.parsed.push_back(std::move(parsed));
  }
  std::stable_sort(out.files.begin(), out.files.end(),
                   [](const FileStatus& left, const FileStatus& right) { return left.kind < right.kind; });
  return out;
}

}  // namespace nuv_config::load
