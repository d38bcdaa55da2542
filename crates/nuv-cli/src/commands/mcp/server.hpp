#pragma once
// The server `nuv mcp` serves: "nuv" 0.0.1, its instructions for the agent's model, and the 13
// tools of the project in catalogue order.

#include "commands/mcp/tools/project.hpp"

#include <nuv_mcp/protocol/server.hpp>

#include <memory>
#include <string_view>

namespace nuv_cli::commands::mcp {

// The 13 lines `initialize` hands the agent.
[[nodiscard]] std::string_view instructions();

[[nodiscard]] nuv_mcp::protocol::Server make_server(std::shared_ptr<const mcp_tools::Project> project);

}  // namespace nuv_cli::commands::mcp
