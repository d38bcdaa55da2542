// The elvish script: an argument completer that joins the typed sub-command words into a key and
// looks up that command's candidates.

#include "commands/completions/model.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::completions {

namespace {

// Produces a complete Elvish string literal, including the outer quotes, so callers must not add
// their own. Newlines become spaces to keep a description on one line: `a`, newline, `b` gives `'a
// b'`.
std::string elvish_quoted(std::string_view text) {
  std::string flat(text);
  for (char& letter : flat) {
    if (letter == '\n') letter = ' ';
  }
  return "'" + single_quoted_doubling(flat) + "'";
}

}  // namespace

// Builds an Elvish map from command path to a block of `cand` calls. As in `bash_script`, the
// first level and its path must not be empty, since they supply the program name.
std::string elvish_script(const std::vector<CompletionLevel>& levels) {
  const std::string program = levels.front().path.front();
  std::string table;
  for (const CompletionLevel& level : levels) {
    std::string candidates;
    for (const CompletionOption& option : level.options) {
      if (option.short_name != 0)
        candidates += fmt::format("            cand -{} {}\n", option.short_name, elvish_quoted(option.help));
      if (!option.long_name.empty())
        candidates += fmt::format("            cand --{} {}\n", option.long_name, elvish_quoted(option.help));
    }
    for (const CompletionPositional& positional : level.positionals) {
      for (const std::string& value : positional.values)
        candidates += fmt::format("            cand {} {}\n", elvish_quoted(value), elvish_quoted(positional.help));
    }
    for (const CompletionSubcommand& sub : level.subcommands)
      candidates += fmt::format("            cand {} {}\n", elvish_quoted(sub.name), elvish_quoted(sub.about));
    // The key must be joined with `;` exactly as the script builds `$command`. The value is a
    // lambda, so only the chosen level's candidates are produced.
    table += fmt::format("        &{}= {{\n{}        }}\n", elvish_quoted(join_path(level.path, ";")), candidates);
  }
  // `$words[1..-1]` drops the program name and the word being typed. For `nuv completions`
  // followed by an unfinished word, `$command` grows from `nuv` to `nuv;completions`. The loop
  // ends at the first word starting with `-`, and a path without a key yields no candidates.
  return fmt::format(
      "use builtin;\n"
      "use str;\n"
      "\n"
      "set edit:completion:arg-completer[{0}] = {{|@words|\n"
      "    fn cand {{|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '$desc\n"
      "    }}\n"
      "    var command = '{0}'\n"
      "    for word $words[1..-1] {{\n"
      "        if (str:has-prefix $word '-') {{\n"
      "            break\n"
      "        }}\n"
      "        set command = $command';'$word\n"
      "    }}\n"
      "    var completions = [\n"
      "{1}"
      "    ]\n"
      "    if (has-key $completions $command) {{\n"
      "        $completions[$command]\n"
      "    }}\n"
      "}}\n",
      program, table);
}

}  // namespace nuv_cli::commands::completions
