#pragma once
// The base every provider shares: `info` says which provider this is, its version and what it can
// do.
//
// Provider operations that touch the outside world (the executor, the state store, relation
// inspection and probes) are plain synchronous functions returning
// std::expected<T, nuv_sdk::error::ProviderError>. A caller that must not block runs the call on a
// thread or runtime of its own; nothing in these contracts hands out tasks or futures, so no
// asynchronous runtime appears in any nuv_sdk header.

#include <nuv_core/capability/capability.hpp>

#include <string>

namespace nuv_sdk::provider {

struct ProviderInfo {
  std::string kind;  // the provider family, as configuration names it under providers.<name>.kind
  std::string name;  // this provider within its family
  std::string version;
  nuv_core::capability::CapabilitySet capabilities;
  friend bool operator==(const ProviderInfo&, const ProviderInfo&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Built fresh on every call; no side effects.
  [[nodiscard]] virtual ProviderInfo info() const = 0;
};

}  // namespace nuv_sdk::provider
