// The PowerShell script: a native argument completer that joins the typed sub-command words
// into a key and offers that command's candidates.

#include "commands/completions/model.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::completions {

namespace {

// Returns a complete literal with its outer quotes, so callers must not add their own.
std::string powershell_quoted(std::string_view text) {
  std::string flat(text);
  for (char& letter : flat) {
    if (letter == '\n') letter = ' ';
  }
  if (flat.empty()) flat = " ";  // CompletionResult refuses an empty tool tip
  return "'" + single_quoted_doubling(flat) + "'";
}

// The text is used twice, as what gets inserted and as the label in the list; the help becomes the
// tool tip.
std::string result(std::string_view text, std::string_view kind, std::string_view help) {
  return fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                     powershell_quoted(text), kind, powershell_quoted(help));
}

}  // namespace

// Each level becomes one arm of a `switch` whose key is its path joined with ";", the separator
// the script's own `-join` uses; the two must stay the same. For `nuv config ex` the script
// collects config, stops at ex because that is the word being completed, looks up `nuv;config` and
// keeps the candidates that start with ex.
std::string powershell_script(const std::vector<CompletionLevel>& levels) {
  // Needs at least one level, with the root first as flatten() returns it.
  const std::string program = levels.front().path.front();
  std::string arms;
  for (const CompletionLevel& level : levels) {
    std::string results;
    for (const CompletionOption& option : level.options) {
      if (option.short_name != 0) results += result(fmt::format("-{}", option.short_name), "ParameterName", option.help);
      if (!option.long_name.empty()) results += result("--" + option.long_name, "ParameterName", option.help);
    }
    for (const CompletionPositional& positional : level.positionals) {
      for (const std::string& value : positional.values) results += result(value, "ParameterValue", positional.help);
    }
    for (const CompletionSubcommand& sub : level.subcommands) results += result(sub.name, "ParameterValue", sub.about);
    // `break` leaves the `switch` once the arm has given its candidates.
    arms += fmt::format("        {} {{\n{}            break\n        }}\n",
                        powershell_quoted(join_path(level.path, ";")), results);
  }
  // Doubled braces come out as single ones. The arms go in as an argument, so fmt doesn't read
  // their braces again. The key starts with the literal program name rather than the typed first
  // word, so it also matches when the program is called by a path.
  return fmt::format(
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n"
      "\n"
      "Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = @(\n"
      "        '{0}'\n"
      "        for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
      "            $element = $commandElements[$i]\n"
      "            if ($element -isnot [StringConstantExpressionAst] -or\n"
      "                $element.StringConstantType -ne [StringConstantType]::BareWord -or\n"
      "                $element.Value.StartsWith('-') -or\n"
      "                $element.Value -eq $wordToComplete) {{\n"
      "                break\n"
      "            }}\n"
      "            $element.Value\n"
      "        }}) -join ';'\n"
      "\n"
      "    $completions = @(switch ($command) {{\n"
      "{1}"
      "    }})\n"
      "\n"
      "    $completions.Where{{ $_.CompletionText -like \"$wordToComplete*\" }} |\n"
      "        Sort-Object -Property ListItemText\n"
      "}}\n",
      program, arms);
}

}  // namespace nuv_cli::commands::completions
