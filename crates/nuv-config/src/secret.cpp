/*
 * Checks settings for credentials written as plain text and parses references that stand in for
 * them. check_setting copies the key path and hands it to check_value, which walks the value depth
 * first, pushing a path segment on the way in and popping it on the way out, so that a problem
 * carries the path where it was found. A reference table goes to SecretRef::parse, while other
 * leaves are judged by is_secret_key on the segments of their path. SecretRef::from_value is for
 * places where a reference is required, and explains what it found instead.
 */
#include <nuv_config/secret.hpp>

#include <nuv_config/decode.hpp>

#include <fmt/format.h>

namespace nuv_config::secret {

namespace {

bool is_scheme_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The value is a reference when it is a table whose only key is exactly `secret`.
const TomlValue* reference_entry(const TomlValue& value) {
  const TomlTable* table = value.as_table();
  // The size test comes before begin() is dereferenced, which keeps an empty table out. A table
  // with `secret` and a second key is not a reference and is walked like other tables.
  if (table == nullptr || table->size() != 1 || table->begin()->first != "secret") return nullptr;
  return &table->begin()->second;
}

// Values nest only as deep as the TOML reader allows, so the recursion is bounded.
std::optional<SecretProblem> check_value(KeyPath& path, const TomlValue& value) {
  // This must come before the table branch, which would otherwise walk into `{ secret = "env:X" }`
  // and judge its string as a plain leaf.
  if (const TomlValue* entry = reference_entry(value)) {
    const std::string* text = entry->as_string();
    if (text == nullptr)
      return SecretProblem{SecretProblemKind::Invalid, path, "`secret` must be a string `<scheme>:<name>`"};
    auto parsed = SecretRef::parse(*text);
    if (!parsed) return SecretProblem{SecretProblemKind::Invalid, path, parsed.error()};
    return std::nullopt;
  }
  if (const TomlTable* table = value.as_table()) {
    for (const auto& [key, item] : *table) {
      path.push_back(key);
      std::optional<SecretProblem> problem = check_value(path, item);
      // Popping before the return leaves the path at its old length whichever way the loop ends.
      path.pop_back();
      if (problem) return problem;
    }
    return std::nullopt;
  }
  if (const TomlArray* items = value.as_array()) {
    for (std::size_t index = 0; index < items->size(); ++index) {
      path.push_back(fmt::format("[{}]", index));
      std::optional<SecretProblem> problem = check_value(path, (*items)[index]);
      path.pop_back();
      if (problem) return problem;
    }
    return std::nullopt;
  }
  // All segments count, not just the last one, so a leaf is reported when a table above it has a
  // credential name. Numbers, booleans and dates are reported like strings; empty tables and
  // arrays have no leaf and pass.
  for (const std::string& segment : path) {
    if (is_secret_key(segment)) return SecretProblem{SecretProblemKind::Plaintext, path, {}};
  }
  return std::nullopt;
}

}  // namespace

std::expected<SecretRef, std::string> SecretRef::parse(std::string_view text) {
  // Only the first colon splits, so `env:A:B` gives scheme `env` and name `A:B`.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::unexpected("a secret reference must be `<scheme>:<name>`");
  const std::string_view scheme = text.substr(0, colon);
  // Starting from the emptiness test makes `:X` fail, since the loop below has no byte to reject.
  bool scheme_ok = !scheme.empty();
  for (const char c : scheme) scheme_ok = scheme_ok && is_scheme_byte(c);
  if (!scheme_ok) return std::unexpected("a secret reference's scheme must be lowercase letters, digits or `-`");
  const std::string_view name = text.substr(colon + 1);
  if (name.empty()) return std::unexpected("a secret reference's name must not be empty");
  return SecretRef{std::string(scheme), std::string(name)};
}

std::expected<SecretRef, std::string> SecretRef::from_value(const TomlValue& value) {
  const TomlTable* table = value.as_table();
  if (table == nullptr) {
    return std::unexpected(fmt::format(
        "invalid type: {}, expected a secret reference `{{ secret = \"<scheme>:<name>\" }}`", describe_found(value)));
  }
  const std::string* text = nullptr;
  // The first key other than `secret` ends the loop with an error. An empty table skips the loop,
  // which leaves `text` null and leads to the missing field message.
  for (const auto& [key, entry] : *table) {
    if (key != "secret") return std::unexpected(fmt::format("unknown field `{}`, expected `secret`", key));
    text = entry.as_string();
    if (text == nullptr) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_found(entry)));
    }
  }
  if (text == nullptr) return std::unexpected("missing field `secret`");
  return parse(*text);
}

std::string to_string(const SecretRef& ref) {
  return fmt::format("secret({}:{})", ref.scheme, ref.name);
}

bool is_secret_key(std::string_view key) {
  if (key.empty()) return false;
  std::string lowered(key);
  for (char& c : lowered) {
    // Only ASCII letters are folded, so the result doesn't depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view view = lowered;
  for (const std::string_view word : CREDENTIAL_WORDS) {
    if (view == word) return true;
    // A word also matches as the last part after an underscore: for a word `token`, `api_token`
    // matches and `apitoken` doesn't. The strict size comparison keeps the index of the byte
    // before the word from going below zero.
    if (view.size() > word.size() && view.ends_with(word) && view[view.size() - word.size() - 1] == '_') return true;
  }
  return false;
}

std::optional<SecretProblem> check_setting(const KeyPath& key, const TomlValue& value) {
  KeyPath path = key;
  return check_value(path, value);
}

}  // namespace nuv_config::secret
