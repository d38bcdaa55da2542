#pragma once
// The command definition flattened into what completion scripts need: one level per command
// path, each with the options it accepts (its own and the global ones of its ancestors), its
// visible sub-commands and its positional arguments.

#include <nuv_cli/cli/command.hpp>

#include <string>
#include <vector>

namespace nuv_cli::commands::completions {

struct CompletionOption {
  char short_name = 0;    // 0: none
  std::string long_name;  // empty: none
  std::string help;
  std::string value_name;           // for options that take a value
  std::vector<std::string> values;  // the possible values; empty: any text
  bool takes_value = false;
  bool repeatable = false;
};

struct CompletionPositional {
  std::string name;
  std::string help;
  std::vector<std::string> values;
  bool required = false;
  bool trailing = false;
};

struct CompletionSubcommand {
  std::string name;
  std::string about;
};

struct CompletionLevel {
  std::vector<std::string> path;  // the program name first
  std::vector<CompletionOption> options;
  std::vector<CompletionPositional> positionals;
  std::vector<CompletionSubcommand> subcommands;
};

// Every visible command in pre-order (a command, then its sub-commands in definition order).
[[nodiscard]] std::vector<CompletionLevel> flatten(const cli::Command& root);

// The path's words joined with `separator`.
[[nodiscard]] std::string join_path(const std::vector<std::string>& path, std::string_view separator);

std::string bash_script(const std::vector<CompletionLevel>& levels);
std::string zsh_script(const std::vector<CompletionLevel>& levels);
std::string fish_script(const std::vector<CompletionLevel>& levels);
std::string elvish_script(const std::vector<CompletionLevel>& levels);
std::string powershell_script(const std::vector<CompletionLevel>& levels);

// Text inside single quotes for shells where a quote is written as quote, backslash, quote,
// quote (bash, zsh, fish use '\'' ; fish also needs backslashes doubled).
[[nodiscard]] std::string single_quoted_posix(std::string_view text);
// Text inside single quotes for shells that double a single quote (elvish, PowerShell).
[[nodiscard]] std::string single_quoted_doubling(std::string_view text);

}  // namespace nuv_cli::commands::completions
