/*
 * Builds the provider description with a fixed kind; both views are copied into owned strings and
 * the capability set is moved.
 */
#include "util/provider_info.hpp"

#include <string>
#include <utility>

namespace nuv_provider_dbt {

nuv_sdk::provider::ProviderInfo provider_info(std::string_view name, std::string_view version,
                                              nuv_core::capability::CapabilitySet capabilities) {
  return {"dbt", std::string(name), std::string(version), std::move(capabilities)};
}

}  // namespace nuv_provider_dbt
