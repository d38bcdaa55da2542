#pragma once
// Secret references and credential-named keys. A key that names a credential (password,
// token, api_key, ...) must hold a reference such as { secret = "env:DB_PASSWORD" } that says
// where the secret lives; nothing in nuv resolves it, and a plain value there is refused.

#include <nuv_config/value.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_config::secret {

// `scheme` is non-empty and only a-z, 0-9 and `-`; `name` is non-empty and otherwise free.
struct SecretRef {
  std::string scheme;
  std::string name;

  // Splits "<scheme>:<name>" at the first colon; fails with the message of the first broken rule.
  [[nodiscard]] static std::expected<SecretRef, std::string> parse(std::string_view text);
  // Reads a `{ secret = "<scheme>:<name>" }` table; fails with a decoder-style message.
  [[nodiscard]] static std::expected<SecretRef, std::string> from_value(const TomlValue& value);

  friend bool operator==(const SecretRef&, const SecretRef&) = default;
};

// "secret({scheme}:{name})": a reference holds nothing that needs hiding.
std::string to_string(const SecretRef& ref);

inline constexpr std::array<std::string_view, 12> CREDENTIAL_WORDS = {
    "password",    "passwd",        "passphrase",        "secret", "token", "api_key", "apikey", "private_key",
    "credentials", "client_secret", "connection_string", "dsn",
};

// Whether a key segment names a credential: after lowering ASCII letters it equals a credential
// word or ends with `_` and the word ("db_password", "Auth_Token"; not "password_file").
[[nodiscard]] bool is_secret_key(std::string_view key);

enum class SecretProblemKind : std::uint8_t {
  Plaintext,  // a plain value under a key path with a credential-named segment
  Invalid,    // a one-entry `secret` table that is not a valid reference
};

struct SecretProblem {
  SecretProblemKind kind = SecretProblemKind::Plaintext;
  KeyPath key;          // where the plain value or the broken reference stands
  std::string message;  // why the reference is invalid; empty for Plaintext
  friend bool operator==(const SecretProblem&, const SecretProblem&) = default;
};

// Walks `value` (recorded under `key`) depth first, tables in key order and arrays in order,
// and reports the first plain value under a credential-named segment or the first invalid
// reference; none when everything is fine.
[[nodiscard]] std::optional<SecretProblem> check_setting(const KeyPath& key, const TomlValue& value);

}  // namespace nuv_config::secret
