#pragma once
// Which dbt target a run builds in. The executor's target check has dbt compile a small inline
// snippet whose compiled text is one JSON object describing the active target; `parse` finds it
// among dbt's JSON log lines. Locations pass through `strip_credentials`, so no user name,
// password or connection parameter is ever stored or shown.

#include <nuv_core/state/target_identity.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace nuv_provider_dbt::target {

// The identity from dbt's whole standard output, or one of "dbt printed no compiled query",
// "unreadable target: {}", "the compiled query isn't NUV's target check", "dbt's target has no
// name". Pure.
[[nodiscard]] std::expected<nuv_core::state::TargetIdentity, std::string> parse(std::string_view output);

// The location without user part, query, fragment and parameters: what follows the last '@'
// (a password holding '/', '?', '#', ';' or '@' ends before it), cut at the first '#', ';' or '?'.
// Never fails.
[[nodiscard]] std::string strip_credentials(std::string_view location);

}  // namespace nuv_provider_dbt::target
