// The zsh script: one function per command path, each describing its options and positionals
// to `_arguments` and handing the words after a sub-command to that sub-command's function.

#include "commands/completions/model.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::completions {

namespace {

// Help text inside the brackets of an `_arguments` option form, itself inside single quotes.
std::string bracket_text(std::string_view text) {
  std::string out;
  for (char letter : text) {
    if (letter == '\n') {
      out.push_back(' ');
      continue;
    }
    // A bare bracket would end the description and a bare colon would start the next field: "see
    // [a:b]" becomes `see \[a\:b\]`.
    if (letter == '[' || letter == ']' || letter == ':' || letter == '\\') out.push_back('\\');
    out.push_back(letter);
  }
  // Quoting for the shell comes last. Done earlier, the backslash it adds for a quote would be
  // doubled by the escaping above.
  return single_quoted_posix(out);
}

// A name or value inside an action or a description list, itself inside single quotes.
std::string colon_text(std::string_view text) {
  std::string out;
  for (char letter : text) {
    if (letter == '\n') {
      out.push_back(' ');
      continue;
    }
    if (letter == ':' || letter == '\\' || letter == '(' || letter == ')' || letter == ' ') out.push_back('\\');
    out.push_back(letter);
  }
  return single_quoted_posix(out);
}

// A name in a `_describe` list, where only a colon needs its backslash.
std::string describe_name(std::string_view text) {
  std::string out;
  for (char letter : text) {
    if (letter == ':') out.push_back('\\');
    out.push_back(letter);
  }
  return single_quoted_posix(out);
}

// Only line breaks need replacing here: `_describe` splits an entry at its first unescaped colon,
// so later colons in the description do no harm.
std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& letter : out) {
    if (letter == '\n') letter = ' ';
  }
  return out;
}

// Values {json, text} give `(json text)`. With no fixed values the action is `_default`, zsh's
// ordinary completion.
std::string value_action(const std::vector<std::string>& values) {
  if (values.empty()) return "_default";
  std::string action = "(";
  for (std::size_t index = 0; index < values.size(); ++index) {
    if (index > 0) action.push_back(' ');
    action += colon_text(values[index]);
  }
  return action + ")";
}

// Writes the short and the long name as separate forms. A repeatable option -c/--config with value
// name PATH gives `'*-c+[help]:PATH:_default'` and `'*--config=[help]:PATH:_default'`. The
// backslash ending each form continues the `_arguments` command on the next line.
std::string option_forms(const CompletionOption& option) {
  std::string forms;
  // A leading `*` tells `_arguments` to keep offering the option after it has been used.
  const std::string repeat = option.repeatable ? "*" : "";
  const std::string value =
      option.takes_value ? fmt::format(":{}:{}", colon_text(option.value_name), value_action(option.values)) : "";
  if (option.short_name != 0) {
    // `+` lets the value follow the letter directly or as the next word; the `=` of the long form
    // allows `--name=value` or the next word.
    forms += fmt::format("'{}-{}{}[{}]{}' \\\n", repeat, option.short_name, option.takes_value ? "+" : "",
                         bracket_text(option.help), value);
  }
  if (!option.long_name.empty()) {
    forms += fmt::format("'{}--{}{}[{}]{}' \\\n", repeat, option.long_name, option.takes_value ? "=" : "",
                         bracket_text(option.help), value);
  }
  return forms;
}

std::string positional_form(const CompletionPositional& positional) {
  // `trailing` wins over `required`: such a positional takes all remaining words. Otherwise one
  // colon marks a required argument and two an optional one.
  const std::string head = positional.trailing ? "*::" : (positional.required ? ":" : "::");
  return fmt::format("'{}{} -- {}:{}' \\\n", head, colon_text(positional.name), bracket_text(positional.help),
                     value_action(positional.values));
}

std::string level_functions(const CompletionLevel& level) {
  const std::string name = join_path(level.path, "__");
  std::string forms;
  for (const CompletionOption& option : level.options) forms += option_forms(option);
  for (const CompletionPositional& positional : level.positionals) forms += positional_form(positional);
  if (level.subcommands.empty()) {
    // `-s` allows single-letter options to be stacked and `-S` stops option completion after `--`.
    return fmt::format(
        "_{0}() {{\n"
        "    _arguments -s -S \\\n"
        "{1}"
        "        && return 0\n"
        "    return 1\n"
        "}}\n\n",
        name, forms);
  }
  std::string dispatch;
  std::string described;
  for (const CompletionSubcommand& sub : level.subcommands) {
    // The called name must equal the one the sub-command's own level builds with join_path():
    // `_nuv__config` for config under nuv.
    dispatch += fmt::format("                ('{}')\n                    _{}__{} && ret=0\n                    ;;\n",
                            single_quoted_posix(sub.name), name, sub.name);
    described += fmt::format("        '{}:{}'\n", describe_name(sub.name), single_quoted_posix(one_line(sub.about)));
  }
  // The first `::` form completes the sub-command's name, and `*:::` cuts `words` down to what
  // follows it. The `state` branch then puts the name back in front and moves CURRENT by one, so
  // the sub-command's function sees its own name as the first word. `-C` lets `_arguments` change
  // `curcontext` for that state.
  return fmt::format(
      "_{0}() {{\n"
      "    local context curcontext=\"$curcontext\" state line ret=1\n"
      "    typeset -A opt_args\n"
      "    _arguments -s -S -C \\\n"
      "{1}"
      "':: :_{0}_commands' \\\n"
      "'*::: :->{0}' \\\n"
      "        && ret=0\n"
      "    case $state in\n"
      "        ({0})\n"
      "            words=($line[1] \"${{words[@]}}\")\n"
      "            (( CURRENT += 1 ))\n"
      "            curcontext=\"${{curcontext%:*:*}}:{0}-command-$line[1]:\"\n"
      "            case $line[1] in\n"
      "{2}"
      "            esac\n"
      "            ;;\n"
      "    esac\n"
      "    return ret\n"
      "}}\n\n"
      "_{0}_commands() {{\n"
      "    local commands\n"
      "    commands=(\n"
      "{3}"
      "    )\n"
      "    _describe -t commands '{0} commands' commands \"$@\"\n"
      "}}\n\n",
      name, forms, dispatch, described);
}

}  // namespace

std::string zsh_script(const std::vector<CompletionLevel>& levels) {
  const std::string program = levels.front().path.front();
  std::string functions;
  for (const CompletionLevel& level : levels) functions += level_functions(level);
  // `#compdef` has to be the first line for zsh to autoload the file. When autoloaded, the body
  // itself runs as the completion function and must call the one it has just defined; when
  // sourced, it registers that function instead.
  return fmt::format(
      "#compdef {0}\n\n"
      "{1}"
      "if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n"
      "    _{0} \"$@\"\n"
      "else\n"
      "    compdef _{0} {0}\n"
      "fi\n",
      program, functions);
}

}  // namespace nuv_cli::commands::completions
