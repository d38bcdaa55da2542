#include <nuv_config/load.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace nuv_config::load {

namespace {

// The first value of `name` that is not empty.
std::optional<std::string> lookup(const Environment& env, std::string_view name) {
  for (const auto& [key, value] : env) {
    if (key == name && !value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_file(const Environment& env) {
  std::optional<std::filesystem::path> base;
  if (const std::optional<std::string> xdg = lookup(env, "XDG_CONFIG_HOME");
      xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = std::filesystem::path(*xdg);
  } else if (const std::optional<std::string> home = lookup(env, "HOME")) {
    base = std::filesystem::path(*home) / ".config";
  } else if (const std::optional<std::string> appdata = lookup(env, "APPDATA")) {
    base = std::filesystem::path(*appdata);
  }
  if (!base) return std::nullopt;
  return *base / "nuv" / "config.toml";
}

// The owner of `path` when it exists and is not to be trusted: owned by neither the effective
// user nor root. For a symbolic link both the link and its target must be trusted.
std::optional<std::uint32_t> untrusted_owner(const std::filesystem::path& path) {
  const uid_t self = ::geteuid();
  const auto trusted = [self](uid_t owner) { return owner == self || owner == 0; };
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) return std::nullopt;
  if (!trusted(link_info.st_uid)) return static_cast<std::uint32_t>(link_info.st_uid);
  if (S_ISLNK(link_info.st_mode)) {
    struct stat target_info {};
    if (::stat(path.c_str(), &target_info) == 0 && !trusted(target_info.st_uid)) {
      return static_cast<std::uint32_t>(target_info.st_uid);
    }
  }
  return std::nullopt;
}

// Whether `path` is the project file to use: a regular file (following links), or a name the
// file system can't examine for a reason other than its absence, such as a path longer than
// PATH_MAX or a loop of links. Reading such a file then fails with an error naming it, instead of
// the walk passing over a file that is there and silently applying the defaults.
bool is_project_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return S_ISREG(info.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace

std::string to_string(const SkippedFile& skipped) {
  return fmt::format(
      "ignoring configuration file {}: it belongs to another user (uid {}), not to you or root; "
      "change its owner or remove it to use it",
      nuv_core::text::lossy_utf8(skipped.path.native()), skipped.owner_uid);
}

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

Inputs Inputs::discover(const std::filesystem::path& cwd, Environment env) {
  Inputs inputs;
  inputs.user = user_file(env);
  std::filesystem::path dir = cwd;
  while (true) {
    const std::filesystem::path candidate = dir / "nuv.toml";
    if (is_project_file(candidate)) {
      if (const std::optional<std::uint32_t> owner = untrusted_owner(candidate)) {
        inputs.skipped.push_back(SkippedFile{candidate, *owner});
      } else {
        inputs.project = candidate;
        break;
      }
    }
    const std::filesystem::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  if (inputs.project) {
    const std::filesystem::path local = inputs.project->parent_path() / ".nuv" / "local.toml";
    if (const std::optional<std::uint32_t> owner = untrusted_owner(local)) {
      inputs.skipped.push_back(SkippedFile{local, *owner});
    } else {
      inputs.local = local;
    }
  }
  inputs.env = std::move(env);
  inputs.cwd = cwd;
  return inputs;
}

}  // namespace nuv_config::load
