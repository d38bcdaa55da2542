#pragma once
// The `state` command: plans, runs, records and inspects builds from recorded state. Each
// sub-command is one entry of one table, with its definition and its handler; a sub-command that
// is announced but not built yet has no handler and answers "NUV-E0003".

#include <nuv_cli/module.hpp>

#include <expected>
#include <span>
#include <string_view>

namespace nuv_cli::commands::state {

using Handler = std::expected<void, exit::CliError> (*)(const cli::Matches& matches, module::Context& context);

struct SubCommand {
  std::string_view name;
  cli::Command (*definition)();  // the built sub-command's definition; null for an announced one
  Handler handler;               // null for an announced one
  std::string_view about;        // the about text of an announced one
};

// Every sub-command in the order `nuv state --help` lists them.
[[nodiscard]] std::span<const SubCommand> sub_commands();

// "`nuv state {name}` is not implemented yet", NUV-E0003, status 3.
[[nodiscard]] exit::CliError not_implemented(std::string_view name);

class State final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::state
