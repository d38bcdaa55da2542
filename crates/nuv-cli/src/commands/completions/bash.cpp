// The bash script: one completion function that first walks the typed words to find the
// sub-command they name, then offers that command's options, sub-commands and values.

#include "commands/completions/model.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::completions {

namespace {

// Joins a level's candidates into one space-separated string for `compgen -W`, which splits it
// again on whitespace, so a single candidate must not contain a space. Options come first, then
// positional values, then sub-command names. A level with option `-h`/`--help` and sub-command
// `run` gives `-h --help run`; a level with nothing to offer gives an empty string.
std::string words_of(const CompletionLevel& level) {
  std::string words;
  const auto add = [&](std::string_view word) {
    if (!words.empty()) words.push_back(' ');
    words += word;
  };
  for (const CompletionOption& option : level.options) {
    // A zero `short_name` means the option has no short form; an empty `long_name` likewise means
    // no long form.
    if (option.short_name != 0) add(fmt::format("-{}", option.short_name));
    if (!option.long_name.empty()) add("--" + option.long_name);
  }
  for (const CompletionPositional& positional : level.positionals) {
    for (const std::string& value : positional.values) add(value);
  }
  for (const CompletionSubcommand& sub : level.subcommands) add(sub.name);
  return words;
}

// The `case "${prev}"` arms for the options that take a value.
std::string value_arms(const CompletionLevel& level) {
  std::string arms;
  for (const CompletionOption& option : level.options) {
    if (!option.takes_value) continue;
    std::string pattern;
    if (!option.long_name.empty()) pattern = "--" + option.long_name;
    // Both spellings share one arm through the `|` alternation: long `shell` with short `s` gives
    // `--shell|-s`, and a short form alone gives `-s` with no leading bar.
    if (option.short_name != 0) pattern += fmt::format("{}-{}", pattern.empty() ? "" : "|", option.short_name);
    std::string values;
    for (const std::string& value : option.values) values += (values.empty() ? "" : " ") + value;
    // With no known values the arm returns an empty COMPREPLY, so the level's own words are not
    // offered where a value is expected. The `-o bashdefault -o default` registration then lets
    // bash fall back to its usual completion, such as file names.
    if (option.values.empty()) {
      arms += fmt::format("                {})\n                    COMPREPLY=()\n                    return 0\n"
                          "                    ;;\n",
                          pattern);
    } else {
      arms += fmt::format(
          "                {})\n                    COMPREPLY=($(compgen -W '{}' -- \"${{cur}}\"))\n"
          "                    return 0\n                    ;;\n",
          pattern, single_quoted_posix(values));
    }
  }
  return arms;
}

}  // namespace

// Needs at least one level, and the first level's path must not be empty: its first element
// becomes the program name, the function suffix and the starting value of `cmd`.
std::string bash_script(const std::vector<CompletionLevel>& levels) {
  const std::string program = levels.front().path.front();
  std::string walk;
  std::string arms;
  for (const CompletionLevel& level : levels) {
    const std::string name = join_path(level.path, "__");
    for (const CompletionSubcommand& sub : level.subcommands) {
      // Each arm is one step down the command tree. With `cmd` at `nuv`, the word `completions`
      // matches `'nuv,completions'` and sets `cmd` to `nuv__completions`, the same `__`-joined
      // form used as the key of the level arms below. A word that matches no arm leaves `cmd` as
      // it was.
      walk += fmt::format("            '{},{}')\n                cmd='{}__{}'\n                ;;\n",
                          single_quoted_posix(name), single_quoted_posix(sub.name), single_quoted_posix(name),
                          single_quoted_posix(sub.name));
    }
    // The dash test comes before the `prev` test, so a word starting with `-` gets the options
    // even right after an option that takes a value. Doubled braces are fmt escapes for literal
    // ones; the text from `value_arms` goes in as an argument and is not parsed for braces again.
    arms += fmt::format(
        "        '{}')\n"
        "            opts='{}'\n"
        "            if [[ ${{cur}} == -* ]]; then\n"
        "                COMPREPLY=($(compgen -W \"${{opts}}\" -- \"${{cur}}\"))\n"
        "                return 0\n"
        "            fi\n"
        "            case \"${{prev}}\" in\n"
        "{}"
        "                *)\n"
        "                    ;;\n"
        "            esac\n"
        "            COMPREPLY=($(compgen -W \"${{opts}}\" -- \"${{cur}}\"))\n"
        "            return 0\n"
        "            ;;\n",
        single_quoted_posix(name), single_quoted_posix(words_of(level)), value_arms(level));
  }
  // The walk stops before COMP_CWORD, so the word still being typed never selects a sub-command.
  // The version test guards `-o nosort`, which bash accepts only from 4.4 on; it keeps the
  // candidates in the order `words_of` produced.
  return fmt::format(
      "_{0}() {{\n"
      "    local i cur prev opts cmd\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "    cmd='{0}'\n"
      "    opts=''\n"
      "\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        case \"${{cmd}},${{COMP_WORDS[i]}}\" in\n"
      "{1}"
      "            *)\n"
      "                ;;\n"
      "        esac\n"
      "    done\n"
      "\n"
      "    case \"${{cmd}}\" in\n"
      "{2}"
      "    esac\n"
      "}}\n"
      "\n"
      "if [[ \"${{BASH_VERSINFO[0]}}\" -eq 4 && \"${{BASH_VERSINFO[1]}}\" -ge 4 || \"${{BASH_VERSINFO[0]}}\" -gt 4 ]]; then\n"
      "    complete -F _{0} -o nosort -o bashdefault -o default {0}\n"
      "else\n"
      "    complete -F _{0} -o bashdefault -o default {0}\n"
      "fi\n",
      program, walk, arms);
}

}  // namespace nuv_cli::commands::completions
