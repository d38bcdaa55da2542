#pragma once
// What to do about dbt artifacts that can't be read, as every command that reads them says it.

#include <nuv_provider_dbt/artifacts/error.hpp>

#include <string>
#include <string_view>

namespace nuv_cli::commands {

// The hint for an artifact read failure. An artifact of a schema version NUV doesn't read gets
// the versions it reads and how to write one of them (for a manifest older than v11: "NUV reads
// manifest v11 and v12 (dbt 1.7 and later): upgrade dbt, then run `dbt parse`"); any other
// failure gets `otherwise`, the command's own advice.
[[nodiscard]] std::string artifacts_hint(const nuv_provider_dbt::artifacts::DbtError& error,
                                         std::string_view otherwise);

}  // namespace nuv_cli::commands
