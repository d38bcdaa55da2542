#pragma once
// The provider description every dbt provider object reports.

#include <nuv_sdk/provider.hpp>

#include <string_view>

namespace nuv_provider_dbt {

// Kind "dbt" with the given name, version and capabilities.
[[nodiscard]] nuv_sdk::provider::ProviderInfo provider_info(std::string_view name, std::string_view version,
                                                            nuv_core::capability::CapabilitySet capabilities);

}  // namespace nuv_provider_dbt
