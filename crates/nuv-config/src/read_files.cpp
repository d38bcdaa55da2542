#include <nuv_config/load.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include "toml_reader.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace nuv_config::load {

namespace {

using nuv_core::io::FileDescriptor;

enum class ReadOutcome { Text, Missing };

struct FileText {
  ReadOutcome outcome = ReadOutcome::Missing;
  std::string text;
};

std::string errno_text(int code) {
  return std::generic_category().message(code);
}

// The whole file as UTF-8 text, Missing when it does not exist, or the I/O error's text.
[[nodiscard]] std::expected<FileText, std::string> read_text(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return FileText{ReadOutcome::Missing, {}};
    return std::unexpected(errno_text(errno));
  }
  // A FIFO or device under a configuration file's name would block or never end.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  std::string text;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (!nuv_core::text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return FileText{ReadOutcome::Text, std::move(text)};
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
