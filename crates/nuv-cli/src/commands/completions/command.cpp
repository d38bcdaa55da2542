/*
 * Implements the command that prints a shell completion script. A run turns the shell argument
 * into a `Shell`, copies the registered command tree, adds the help and version entries to the
 * copy, flattens it into levels and hands those to the generator for that shell. The finished text
 * is then written to the context's output in one call. The built-in entries have to be added
 * before flattening, because the generators see only the flattened levels.
 */
#include <nuv_cli/commands/completions/command.hpp>

#include "commands/completions/model.hpp"

#include <vector>

namespace nuv_cli::commands::completions {

namespace {

constexpr std::string_view k_help_about = "Print this message or the help of the given subcommand(s)";

cli::Arg help_flag() {
  cli::Arg help;
  help.id = "help";
  help.short_name = 'h';
  help.long_name = "help";
  help.help = "Print help";
  help.action = cli::ArgAction::SetTrue;
  return help;
}

}  // namespace

// Holds the one spelling of each shell name; both the parsing in `shell_from_name` and the
// accepted argument values are derived from it.
std::string_view shell_name(Shell shell) {
  switch (shell) {
    case Shell::Bash:
      return "bash";
    case Shell::Elvish:
      return "elvish";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
    case Shell::Zsh:
      return "zsh";
  }
  return "bash";
}

// Reverses `shell_name` by trying each entry of `k_shells`, so a shell left out of that list
// cannot be selected. The match is exact and case-sensitive: `Bash` gives nullopt.
std::optional<Shell> shell_from_name(std::string_view name) {
  for (Shell shell : k_shells) {
    if (shell_name(shell) == name) return shell;
  }
  return std::nullopt;
}

// Takes the tree by value and edits that copy in place, using an explicit stack of pointers into
// it instead of recursion. Each popped command gets its flags first, then its `help` sub-command
// if it has sub-commands, and only then are its original children pushed.
cli::Command with_builtin_help(cli::Command root) {
  std::vector<cli::Command*> pending{&root};
  while (!pending.empty()) {
    cli::Command* command = pending.back();
    pending.pop_back();
    command->args.push_back(help_flag());
    if (!command->version.empty()) {
      cli::Arg version;
      version.id = "version";
      version.short_name = 'V';
      version.long_name = "version";
      version.help = "Print version";
      version.action = cli::ArgAction::SetTrue;
      command->args.push_back(version);
    }
    // A command without sub-commands gets the flags but no `help` sub-command, and has no children
    // to visit.
    if (command->subcommands.empty()) continue;
    cli::Command help;
    help.name = "help";
    help.about = std::string(k_help_about);
    // Copies only name, description and hidden state, one level deep, so nested commands do not
    // appear under `help`. Since `help` is appended after this loop, it does not list itself. With
    // children `a` and `b` the list ends as `a`, `b`, `help`, and the loop below pushes only the
    // first two.
    for (const cli::Command& sub : command->subcommands) {
      cli::Command named;
      named.name = sub.name;
      named.about = sub.about;
      named.hidden = sub.hidden;
      help.subcommands.push_back(std::move(named));
    }
    command->subcommands.push_back(std::move(help));
    // Addresses taken after the last change to this list stay valid: walking a child changes only
    // the child's own lists. The `help` entry itself takes no flags.
    for (std::size_t index = 0; index + 1 < command->subcommands.size(); ++index)
      pending.push_back(&command->subcommands[index]);
  }
  return root;
}

std::string completion_script(Shell shell, const cli::Command& root) {
  const std::vector<CompletionLevel> levels = flatten(root);
  switch (shell) {
    case Shell::Bash:
      return bash_script(levels);
    case Shell::Elvish:
      return elvish_script(levels);
    case Shell::Fish:
      return fish_script(levels);
    case Shell::PowerShell:
      return powershell_script(levels);
    case Shell::Zsh:
      return zsh_script(levels);
  }
  // Reached only for a value outside the enumerators, which falls back to bash just as
  // `shell_name` does.
  return bash_script(levels);
}

cli::Command Completions::command() const {
  cli::Command command;
  command.name = name();
  command.about = "Print a shell completion script";
  command.long_about =
      "Print a shell completion script for the registered commands. The script is written to stdout as-is, "
      "whatever the output mode.\n\nExample (bash): nuv completions bash > ~/.local/share/bash-completion/completions/nuv";
  cli::Arg shell;
  shell.id = "shell";
  shell.help = "Shell to generate completions for";
  shell.required = true;
  for (Shell each : k_shells) shell.possible_values.push_back({std::string(shell_name(each)), ""});
  command.args.push_back(std::move(shell));
  return command;
}

std::expected<void, exit::CliError> Completions::run(const cli::Matches& matches, module::Context& context) const {
  // Bash is the fallback twice: here for a missing argument, and in the `value_or` below for a
  // name that `shell_from_name` does not know.
  const std::optional<Shell> shell = shell_from_name(matches.get_one("shell").value_or("bash"));
  // Works on a copy, so the rename and the added help entries do not reach the tree held by the
  // context.
  cli::Command root = context.command;
  root.name = "nuv";
  const std::string script = completion_script(shell.value_or(Shell::Bash), with_builtin_help(std::move(root)));
  auto written = context.out.write_all(script);
  if (!written) return std::unexpected(exit::CliError::from_io(written.error()));
  return {};
}

}  // namespace nuv_cli::commands::completions
