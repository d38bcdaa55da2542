/*
 * Builds the registry of built-in commands. `default_registry` makes the modules one by one and
 * passes them through `add`, which treats a refused registration as a programming error and ends
 * the process.
 */
#include <nuv_cli/commands/registry.hpp>

#include <nuv_cli/commands/completions/command.hpp>
#include <nuv_cli/commands/config/command.hpp>
#include <nuv_cli/commands/doctor/command.hpp>
#include <nuv_cli/commands/erd/command.hpp>
#include <nuv_cli/commands/lineage/command.hpp>
#include <nuv_cli/commands/mcp/command.hpp>
#include <nuv_cli/commands/planned.hpp>
#include <nuv_cli/commands/serve/command.hpp>
#include <nuv_cli/commands/state/command.hpp>

#include "commands/version.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace nuv_cli::commands {

namespace {

void add(module::Registry& registry, std::unique_ptr<module::Module> module) {
  auto registered = registry.register_module(std::move(module));
  if (!registered) {
    const std::string line =
        fmt::format("built-in command names are unique and not reserved: {}\n", to_string(registered.error()));
    // `add` has no command context to report through, so the message goes straight to stderr.
    // `abort` works in release builds too, where an assert would be gone.
    std::fputs(line.c_str(), stderr);
    std::abort();
  }
}

}  // namespace

module::Registry default_registry() {
  module::Registry registry;
  add(registry, std::make_unique<state::State>());
  add(registry, std::make_unique<erd::ErdCommand>());
  // Planned names pass the same check as real ones, so a command must leave `k_planned` when its
  // own module is registered here.
  for (const planned::PlannedCommand& command : planned::k_planned)
    add(registry, std::make_unique<planned::Planned>(command));
  add(registry, std::make_unique<lineage::Lineage>());
  add(registry, std::make_unique<serve::Serve>());
  add(registry, std::make_unique<mcp::Mcp>());
  add(registry, std::make_unique<doctor::Doctor>());
  add(registry, std::make_unique<config::Config>());
  add(registry, std::make_unique<version::Version>());
  add(registry, std::make_unique<completions::Completions>());
  return registry;
}

}  // namespace nuv_cli::commands
