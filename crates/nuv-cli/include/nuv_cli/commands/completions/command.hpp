#pragma once
// `nuv completions SHELL`: a completion script for the whole command line, generated from the
// same definitions the parser uses, so every registered command and flag is covered.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/module.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::completions {

enum class Shell : std::uint8_t { Bash, Elvish, Fish, PowerShell, Zsh };

inline constexpr std::array<Shell, 5> k_shells = {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell,
                                                  Shell::Zsh};

// "bash", "elvish", "fish", "powershell", "zsh".
[[nodiscard]] std::string_view shell_name(Shell shell);
[[nodiscard]] std::optional<Shell> shell_from_name(std::string_view name);

// The definition as the parser completes it: -h/--help on every command, -V/--version on the one
// with a version, and the `help` sub-command wherever there are sub-commands.
[[nodiscard]] cli::Command with_builtin_help(cli::Command root);

// The script for `shell` completing the program `root.name`; hidden arguments and commands are
// left out.
[[nodiscard]] std::string completion_script(Shell shell, const cli::Command& root);

class Completions final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "completions"; }
  // The script completes every command.
  [[nodiscard]] bool reads_every_command() const override { return true; }
  // Writes the script with one write, whatever the output mode.
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::completions
