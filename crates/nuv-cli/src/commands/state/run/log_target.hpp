#pragma once
// The log target of every line the state run commands write.

#include <string_view>

namespace nuv_cli::commands::state_run {

inline constexpr std::string_view k_log_target = "nuv_cli::commands::state_run";

}  // namespace nuv_cli::commands::state_run
