/*
 * Renders a configuration error as message text and maps its kind to a `NUV-E` code. `to_string`
 * visits the variant in `error.detail` and fills a sentence from the fields of the alternative it
 * finds there. Keys are prepared earlier: `load.cpp` stores the result of `display_key` in the
 * error, so `to_string` inserts the key as it stands.
 */
#include <nuv_config/error.hpp>

#include <nuv_core/util/overloaded.hpp>

#include "escape.hpp"

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

namespace nuv_config::error {

namespace {

using nuv_core::util::Overloaded;

// Brackets count as bare, so a segment such as `[0]` prints without quotes. An empty segment does
// not, since it would vanish between two dots.
bool is_bare_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (const char c : segment) {
    const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '[' || c == ']';
    if (!bare) return false;
  }
  return true;
}

// A POSIX path is plain bytes and need not be UTF-8, hence the lossy conversion before it enters a
// message.
std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

}  // namespace

// Quoting the unusual segments keeps a dot inside a name apart from the separators: {"providers",
// "my.db"} becomes `providers."my.db"`. An empty key gives an empty string.
std::string display_key(const std::vector<std::string>& key) {
  std::string out;
  for (std::size_t index = 0; index < key.size(); ++index) {
    if (index > 0) out += '.';
    if (is_bare_segment(key[index])) {
      out += key[index];
    } else {
      out += debug_quoted(key[index]);
    }
  }
  return out;
}

std::string to_string(const ConfigError& error) {
  return std::visit(
      Overloaded{
          [](const Read& read) { return fmt::format("cannot read {}: {}", path_text(read.path), read.error); },
          [](const Parse& parse) {
            return fmt::format("{} is not valid TOML: {}", path_text(parse.path), parse.message);
          },
          [](const Invalid& invalid) {
            return fmt::format("invalid configuration at `{}` (from {}): {}", invalid.key,
                               source::to_string(invalid.source), invalid.message);
          },
          [](const PlaintextCredential& plaintext) {
            // The error carries the key and its source but not the value, so the message can't
            // repeat the credential. Doubled braces are fmt's escape for single ones.
            return fmt::format(
                "`{}` (from {}) looks like a credential and must be a secret reference, e.g. "
                "{{ secret = \"env:VAR\" }}; plaintext secrets are not allowed in configuration",
                plaintext.key, source::to_string(plaintext.source));
          },
          [](const InvalidSecretRef& secret) {
            return fmt::format("invalid secret reference at `{}` (from {}): {}", secret.key,
                               source::to_string(secret.source), secret.message);
          },
          [](const UndefinedProfile& profile) {
            std::string text =
                fmt::format("profile `{}` (selected by {}) is not defined", profile.name, profile.selected_by);
            if (profile.defined.empty()) {
              text += "; no profiles are defined";
            } else {
              text += "; defined profiles: ";
              for (std::size_t index = 0; index < profile.defined.size(); ++index) {
                if (index > 0) text += ", ";
                text += profile.defined[index];
              }
            }
            return text;
          },
      },
      error.detail);
}

std::string_view code(ConfigErrorKind kind) {
  switch (kind) {
    case ConfigErrorKind::Read:
    case ConfigErrorKind::Parse:
      return "NUV-E0101";
    case ConfigErrorKind::Invalid:
      return "NUV-E0102";
    case ConfigErrorKind::PlaintextCredential:
    case ConfigErrorKind::InvalidSecretRef:
      return "NUV-E0103";
    case ConfigErrorKind::UndefinedProfile:
      return "NUV-E0104";
  }
  // Reached only by a value outside the cases above; without a `default`, a compiler can warn when
  // a new enumerator is not handled.
  return "NUV-E0102";
}

}  // namespace nuv_config::error
