// The fish script: one `complete` line per option, sub-command and value list, each guarded by a
// condition that holds only while the typed words lead to its command.

#include "commands/completions/model.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::completions {

namespace {

// Inside fish single quotes only a backslash and a quote need a backslash.
std::string fish_quoted(std::string_view text) {
  std::string out = "'";
  for (char letter : text) {
    // A line break becomes a space, which keeps each `complete` statement on one line of the
    // script.
    if (letter == '\n') {
      out.push_back(' ');
      continue;
    }
    if (letter == '\\' || letter == '\'') out.push_back('\\');
    out.push_back(letter);
  }
  return out + "'";
}

// The root's guard holds until a sub-command is typed. A deeper level needs each word of its path
// after the program name: path {nuv, config} with sub-command explain gives
// `__fish_seen_subcommand_from config; and not __fish_seen_subcommand_from explain`.
std::string condition_of(const CompletionLevel& level) {
  if (level.path.size() == 1) return "__fish_use_subcommand";
  std::string condition;
  for (std::size_t index = 1; index < level.path.size(); ++index) {
    if (!condition.empty()) condition += "; and ";
    condition += "__fish_seen_subcommand_from " + level.path[index];
  }
  // Without this part the parent's candidates would still be offered after one of its sub-commands
  // was typed.
  if (!level.subcommands.empty()) {
    condition += "; and not __fish_seen_subcommand_from";
    for (const CompletionSubcommand& sub : level.subcommands) condition += " " + sub.name;
  }
  return condition;
}

// fish splits the argument of `-a` at spaces, so one quoted string carries the whole list.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

std::string fish_script(const std::vector<CompletionLevel>& levels) {
  // `levels` must not be empty; flatten() puts the root first, and its path starts with the
  // program name.
  const std::string program = levels.front().path.front();
  std::string lines;
  for (const CompletionLevel& level : levels) {
    const std::string head = fmt::format("complete -c {} -n {}", program, fish_quoted(condition_of(level)));
    for (const CompletionOption& option : level.options) {
      std::string line = head;
      if (option.short_name != 0) line += fmt::format(" -s {}", option.short_name);
      if (!option.long_name.empty()) line += " -l " + option.long_name;
      if (!option.help.empty()) line += " -d " + fish_quoted(option.help);
      if (option.takes_value) {
        // `-r` makes the option need a value; `-f` turns file names off only where a fixed list
        // replaces them.
        line += " -r";
        if (!option.values.empty()) line += " -f -a " + fish_quoted(joined(option.values));
      }
      lines += line + "\n";
    }
    for (const CompletionPositional& positional : level.positionals) {
      if (positional.values.empty()) continue;
      lines += fmt::format("{} -f -a {}\n", head, fish_quoted(joined(positional.values)));
    }
    for (const CompletionSubcommand& sub : level.subcommands) {
      lines += fmt::format("{} -f -a {} -d {}\n", head, fish_quoted(sub.name), fish_quoted(sub.about));
    }
  }
  return lines;
}

}  // namespace nuv_cli::commands::completions
