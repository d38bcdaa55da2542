#pragma once
// The one error of every provider operation. Callers branch on `kind()`, never on the text; the
// texts live in error.cpp. Providers fill the messages of the single-message kinds themselves.

#include <nuv_core/capability/capability.hpp>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nuv_sdk::error {

// Declaration order is the order of the variant below.
enum class ProviderErrorKind : std::uint8_t {
  NoProvider,       // no provider of the configured kind exists for a role
  InvalidSettings,  // a provider's settings are wrong
  Unsupported,      // the provider lacks a capability the operation needs
  Conflict,         // another writer changed the shared state first
  Damaged,          // stored data cannot be decoded
  Unavailable,      // the resource is busy for now
  Failed,           // every other failure
};

struct NoProvider {
  std::string contract;                // the provider role asked for
  std::string kind;                    // the configured kind
  std::vector<std::string> available;  // kinds that do exist, in the order to show them
};

struct InvalidSettings {
  std::string provider;  // the configured provider name
  std::string kind;
  std::string key;  // the settings key at fault
  std::string message;
};

struct Unsupported {
  nuv_core::capability::Capability capability;
};

struct Conflict {
  std::string message;
};

struct Damaged {
  std::string message;
};

struct Unavailable {
  std::string message;
};

struct Failed {
  std::string message;
};

struct ProviderError {
  std::variant<NoProvider, InvalidSettings, Unsupported, Conflict, Damaged, Unavailable, Failed> detail;

  [[nodiscard]] ProviderErrorKind kind() const { return static_cast<ProviderErrorKind>(detail.index()); }

  [[nodiscard]] static ProviderError conflict(std::string message) { return {Conflict{std::move(message)}}; }
  [[nodiscard]] static ProviderError damaged(std::string message) { return {Damaged{std::move(message)}}; }
  [[nodiscard]] static ProviderError unavailable(std::string message) { return {Unavailable{std::move(message)}}; }
  [[nodiscard]] static ProviderError failed(std::string message) { return {Failed{std::move(message)}}; }
};

// The user-facing message, e.g. "conflict: {message}" or "temporarily unavailable: {message}".
[[nodiscard]] std::string to_string(const ProviderError& error);

}  // namespace nuv_sdk::error
