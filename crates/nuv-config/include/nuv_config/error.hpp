#pragma once
// The one error of configuration loading. Its text (`to_string`) is the whole user-facing
// message; the shell prints it after "error[{code}]: " with the code from `code` and `k_hint`.

#include <nuv_config/source.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_config::error {

// A key path written for people: segments made only of ASCII letters, digits, `-`, `_`, `[`
// and `]` as they are, any other segment between double quotes with escapes; joined with ".".
// [output, width] gives «output.width»; [providers, "my warehouse"] gives «providers."my warehouse"».
std::string display_key(const std::vector<std::string>& key);

// A configuration file exists but cannot be read as UTF-8 text.
struct Read {
  std::filesystem::path path;
  std::string error;  // the I/O error's text
  friend bool operator==(const Read&, const Read&) = default;
};
// A configuration file is not a valid TOML document.
struct Parse {
  std::filesystem::path path;
  std::string message;  // "line {line}, column {column}: {reason}", with no excerpt of the file
  friend bool operator==(const Parse&, const Parse&) = default;
};
// A value or key is refused; `key` is already written by `display_key`.
struct Invalid {
  std::string key;
  std::string message;
  source::Source source;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
// A plain value stands under a credential-named key; the value itself is never kept.
struct PlaintextCredential {
  std::string key;
  source::Source source;
  friend bool operator==(const PlaintextCredential&, const PlaintextCredential&) = default;
};
// A one-entry `secret` table that is not a valid secret reference.
struct InvalidSecretRef {
  std::string key;
  std::string message;
  source::Source source;
  friend bool operator==(const InvalidSecretRef&, const InvalidSecretRef&) = default;
};
// The selected profile is defined in no configuration file.
struct UndefinedProfile {
  std::string name;
  std::string selected_by;           // "--profile", "NUV_PROFILE" or "default_profile"
  std::vector<std::string> defined;  // every defined profile name, sorted, without duplicates
  friend bool operator==(const UndefinedProfile&, const UndefinedProfile&) = default;
};

enum class ConfigErrorKind : std::uint8_t {
  Read,
  Parse,
  Invalid,
  PlaintextCredential,
  InvalidSecretRef,
  UndefinedProfile
};

struct ConfigError {
  std::variant<Read, Parse, Invalid, PlaintextCredential, InvalidSecretRef, UndefinedProfile> detail;

  [[nodiscard]] ConfigErrorKind kind() const { return static_cast<ConfigErrorKind>(detail.index()); }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

// The user-facing message.
std::string to_string(const ConfigError& error);

// "NUV-E0101" (Read, Parse), "NUV-E0102" (Invalid), "NUV-E0103" (PlaintextCredential,
// InvalidSecretRef) or "NUV-E0104" (UndefinedProfile).
std::string_view code(ConfigErrorKind kind);

// The hint shown with every configuration error.
inline constexpr std::string_view k_hint = "fix the value named above; see docs/cli.md#configuration";

}  // namespace nuv_config::error
