/*
 * Describes where a configuration value came from, as text for people, as a JSON object, or as the
 * file behind it. Each of the three functions on Source looks at which alternative `source.layer`
 * holds. They treat odd paths differently: the text form goes through a lossy conversion and still
 * gives a result, while the JSON form returns an error for a path that is not valid UTF-8.
 */
#include <nuv_config/source.hpp>

#include <nuv_core/util/overloaded.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

namespace nuv_config::source {

namespace {

using nuv_core::util::Overloaded;

// Fit for display only: a path with invalid UTF-8 may not survive the conversion, which is why
// to_json checks the bytes instead of calling this.
std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

}  // namespace

std::string_view to_string(FileKind kind) {
  switch (kind) {
    case FileKind::User:
      return "user";
    case FileKind::Project:
      return "project";
    case FileKind::Local:
      return "local";
  }
  // Reached only when `kind` holds a value outside the enumerators above. With no default label in
  // the switch, compilers can warn about an enumerator that has no case.
  return "user";
}

std::string to_string(const Source& source) {
  // std::visit needs a handler for each alternative, so a layer type added to the variant fails to
  // compile here until it gets one.
  return std::visit(
      Overloaded{
          [](const Default&) { return std::string("default"); },
          [](const File& file) { return fmt::format("{} file {}", to_string(file.kind), path_text(file.path)); },
          [](const Profile& profile) {
            return fmt::format("profile `{}` in {} file {}", profile.name, to_string(profile.kind),
                               path_text(profile.path));
          },
          [](const Env& env) { return "environment " + env.var; },
          [](const Flag& flag) { return "flag " + flag.flag; },
      },
      source.layer);
}

std::expected<nuv_core::json::Value, std::string> to_json(const Source& source) {
  using nuv_core::json::Object;
  // Shared by the file and profile branches, which call it before they insert anything and return
  // its error as their own.
  const auto path_value = [](const std::filesystem::path& path) -> std::expected<std::string, std::string> {
    if (!nuv_core::text::is_valid_utf8(path.native())) return std::unexpected("path contains invalid UTF-8 characters");
    return path.native();
  };
  Object out;
  // A new layer type needs its own branch here. Unlike the visit above, this chain compiles
  // without one and would return an object with no members.
  if (std::holds_alternative<Default>(source.layer)) {
    out.insert_or_assign("layer", "default");
  } else if (const File* file = std::get_if<File>(&source.layer)) {
    auto path = path_value(file->path);
    if (!path) return std::unexpected(path.error());
    out.insert_or_assign("layer", "file");
    out.insert_or_assign("kind", std::string(to_string(file->kind)));
    out.insert_or_assign("path", std::move(*path));
  } else if (const Profile* profile = std::get_if<Profile>(&source.layer)) {
    auto path = path_value(profile->path);
    if (!path) return std::unexpected(path.error());
    out.insert_or_assign("layer", "profile");
    out.insert_or_assign("name", profile->name);
    out.insert_or_assign("kind", std::string(to_string(profile->kind)));
    out.insert_or_assign("path", std::move(*path));
  } else if (const Env* env = std::get_if<Env>(&source.layer)) {
    out.insert_or_assign("layer", "env");
    out.insert_or_assign("var", env->var);
  } else if (const Flag* flag = std::get_if<Flag>(&source.layer)) {
    out.insert_or_assign("layer", "flag");
    out.insert_or_assign("flag", flag->flag);
  }
  return nuv_core::json::Value(std::move(out));
}

std::optional<std::filesystem::path> file_of(const Source& source) {
  if (const File* file = std::get_if<File>(&source.layer)) return file->path;
  // A profile lives inside a configuration file, so it answers with that file. Defaults,
  // environment variables and flags have none and give nullopt.
  if (const Profile* profile = std::get_if<Profile>(&source.layer)) return profile->path;
  return std::nullopt;
}

}  // namespace nuv_config::source
