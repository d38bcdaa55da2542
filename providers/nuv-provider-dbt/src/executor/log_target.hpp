#pragma once
// The log target of every line the executor writes about a dbt run.

#include <string_view>

namespace nuv_provider_dbt::executor {

inline constexpr std::string_view k_log_target = "nuv_provider_dbt::executor";

}  // namespace nuv_provider_dbt::executor
