#pragma once
// The options a user may pass through to dbt on a build step: switches and valued options that
// don't change which nodes run, where, or what their results mean, and the short clusters of
// -d, -q and -x. Everything else is refused before dbt starts; NUV has its own options for
// selection, targets and variables.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_provider_dbt::executor {

// The 30 switches that take no value, in the order the refusal names them.
extern const std::array<std::string_view, 30> k_pass_through_switches;
// The 9 options that take a value.
extern const std::array<std::string_view, 9> k_pass_through_options;

// The arguments refused, in the order met (an option without its inline value; a valued option
// that isn't allowed takes a following word as its value with it).
[[nodiscard]] std::vector<std::string> refused_pass_through(const std::vector<std::string>& args);

// "can't pass {refused} to dbt: only options that don't change ..." naming what may pass, or
// none when nothing is refused.
[[nodiscard]] std::optional<std::string> pass_through_refusal(const std::vector<std::string>& args);

// A "-" followed by one or more of the letters d, q and x.
[[nodiscard]] bool is_short_cluster(std::string_view arg);

}  // namespace nuv_provider_dbt::executor
