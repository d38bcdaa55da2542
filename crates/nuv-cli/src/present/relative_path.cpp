#include <nuv_cli/present/relative_path.hpp>

#include <nuv_core/text/utf8.hpp>

#include <optional>
#include <system_error>

namespace nuv_cli::present {

namespace {

namespace fs = std::filesystem;

// Absolute without touching the file system; "." components drop out. The path as given when
// it is empty or the working directory is unknown.
fs::path absolute_or_given(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) return path;
  fs::path cleaned;
  for (const fs::path& part : absolute) {
    if (part == ".") continue;
    cleaned /= part;
  }
  return cleaned;
}

// The rest of `path` after `base` when `base` is a whole-component prefix of it.
std::optional<fs::path> rest_under(const fs::path& path, const fs::path& base) {
  auto path_part = path.begin();
  for (auto base_part = base.begin(); base_part != base.end(); ++base_part) {
    if (base_part->empty()) continue;  // a trailing separator
    if (path_part == path.end() || *path_part != *base_part) return std::nullopt;
    ++path_part;
  }
  fs::path rest;
  for (; path_part != path.end(); ++path_part) {
    if (!path_part->empty()) rest /= *path_part;
  }
  return rest;
}

std::string display(const fs::path& path) {
  std::string text = nuv_core::text::lossy_utf8(path.native());
  if (text.starts_with("./")) text.erase(0, 2);
  return text;
}

}  // namespace

std::string relative_path(const fs::path& path, const fs::path& base) {
  const fs::path absolute_path = absolute_or_given(path);
  const fs::path absolute_base = absolute_or_given(base);
  if (auto rest = rest_under(absolute_path, absolute_base)) return display(*rest);
  std::error_code path_error;
  std::error_code base_error;
  const fs::path resolved_path = fs::canonical(absolute_path, path_error);
  const fs::path resolved_base = fs::canonical(absolute_base, base_error);
  if (!path_error && !base_error) {
    if (auto rest = rest_under(resolved_path, resolved_base)) return display(*rest);
  }
  return display(absolute_path);
}

}  // namespace nuv_cli::present
