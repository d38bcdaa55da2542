#pragma once
// The built-in command modules in their registration order.

#include <nuv_cli/module.hpp>

namespace nuv_cli::commands {

// state, erd, usage, ci, lsp, agent, lineage, serve, mcp, doctor, config, version, completions.
// A refused registration here is a programming error and stops the program.
[[nodiscard]] module::Registry default_registry();

}  // namespace nuv_cli::commands
