/*
 * Walks the command tree once and copies it into a flat list of levels, so the script writers need
 * no recursion and no access to the argument definitions. flatten() drives the walk and turns each
 * visible argument into an option or a positional. The joining and quoting helpers at the end are
 * shared by the writers, which add the outer quotes themselves.
 */
#include "commands/completions/model.hpp"

#include <utility>

namespace nuv_cli::commands::completions {

namespace {

CompletionOption option_of(const cli::Arg& argument) {
  CompletionOption option;
  option.short_name = argument.short_name;
  option.long_name = argument.long_name;
  option.help = argument.help;
  option.takes_value = argument.takes_value();
  option.repeatable = argument.action == cli::ArgAction::Append || argument.action == cli::ArgAction::Count;
  // An option without a value name falls back on its id. The field is filled for plain flags too,
  // so check `takes_value` before using it.
  option.value_name = argument.value_name.empty() ? argument.id : argument.value_name;
  for (const cli::PossibleValue& value : argument.possible_values) option.values.push_back(value.name);
  return option;
}

CompletionPositional positional_of(const cli::Arg& argument) {
  CompletionPositional positional;
  positional.name = argument.id;
  positional.help = argument.help;
  positional.required = argument.required;
  positional.trailing = argument.trailing;
  for (const cli::PossibleValue& value : argument.possible_values) positional.values.push_back(value.name);
  return positional;
}

}  // namespace

// Walks depth first with an explicit stack. The root comes out first, and the script writers rely
// on that when they take the program name from levels.front().
std::vector<CompletionLevel> flatten(const cli::Command& root) {
  struct Pending {
    // Points into the tree under `root`, which must stay unchanged during the walk.
    const cli::Command* command;
    std::vector<std::string> path;
    std::vector<CompletionOption> inherited;  // global options of the ancestors
  };
  std::vector<CompletionLevel> levels;
  std::vector<Pending> pending{{&root, {root.name}, {}}};
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    CompletionLevel level;
    level.path = next.path;
    level.options = next.inherited;
    // Starts from the inherited options, so a global option of the root reaches the grandchildren
    // as well as the children.
    std::vector<CompletionOption> globals = next.inherited;
    for (const cli::Arg& argument : next.command->args) {
      if (argument.hidden) continue;
      if (argument.is_positional()) {
        level.positionals.push_back(positional_of(argument));
        continue;
      }
      level.options.push_back(option_of(argument));
      if (argument.global) globals.push_back(option_of(argument));
    }
    for (const cli::Command& sub : next.command->subcommands) {
      if (!sub.hidden) level.subcommands.push_back({sub.name, sub.about});
    }
    // Pushed in reverse so that they come out in definition order.
    for (auto sub = next.command->subcommands.rbegin(); sub != next.command->subcommands.rend(); ++sub) {
      // Skipping a hidden command here drops its whole subtree, since its children are pushed only
      // when it is visited.
      if (sub->hidden) continue;
      std::vector<std::string> path = next.path;
      path.push_back(sub->name);
      pending.push_back({&*sub, std::move(path), globals});
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

// For example {nuv, config} with "__" gives `nuv__config`.
std::string join_path(const std::vector<std::string>& path, std::string_view separator) {
  std::string joined;
  for (const std::string& word : path) {
    if (!joined.empty()) joined += separator;
    joined += word;
  }
  return joined;
}

std::string single_quoted_posix(std::string_view text) {
  std::string out;
  for (char letter : text) {
    if (letter == '\'') {
      // Closes the quoted string, adds an escaped quote and opens the string again: it's becomes
      // it'\''s.
      out += "'\\''";
    } else {
      out.push_back(letter);
    }
  }
  return out;
}

std::string single_quoted_doubling(std::string_view text) {
  std::string out;
  for (char letter : text) {
    out.push_back(letter);
    if (letter == '\'') out.push_back('\'');
  }
  return out;
}

}  // namespace nuv_cli::commands::completions
