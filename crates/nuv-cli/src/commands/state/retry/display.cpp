/*
 * Writes recorded commands out as text for messages, hints and the dashboard. Each line is first
 * collected as separate words, kept arguments before withheld ones, and quoted only at the end, so
 * a placeholder with a space or angle brackets comes out in single quotes like any other word. The
 * lines differ in their placeholders and in how much of the kept values they reveal.
 */
#include "commands/state/retry/command.hpp"

#include <algorithm>

namespace nuv_cli::commands::state_retry {

namespace {

// Bytes a POSIX shell reads as part of a plain word, whatever the context.
bool is_bare(char byte) {
  // Whatever isn't listed leads to quotes, including `~`, `*`, `$` and the bytes of non-ASCII
  // letters.
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '@' || byte == '%' || byte == '+' || byte == '=' || byte == ':' || byte == ',' ||
         byte == '.' || byte == '/' || byte == '-';
}

// The word as one shell word: bare when it can be, else in single quotes, each quote inside
// written as '\''.
std::string shell_quoted(std::string_view word) {
  // An empty word needs its quotes, or it would vanish from the line. `a b` becomes `'a b'`, and
  // `it's` becomes `'it'\''s'`.
  if (!word.empty() && std::all_of(word.begin(), word.end(), is_bare)) return std::string(word);
  std::string out = "'";
  for (const char byte : word) {
    if (byte == '\'') {
      out += "'\\''";
    } else {
      out += byte;
    }
  }
  out += '\'';
  return out;
}

std::string joined(std::span<const std::string> words, bool quote) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += quote ? shell_quoted(word) : word;
  }
  return out;
}

std::vector<std::string> start_words(std::initializer_list<std::string_view> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

void append(std::vector<std::string>& words, std::vector<std::string> more) {
  std::move(more.begin(), more.end(), std::back_inserter(words));
}

}  // namespace

std::string shell_words(std::span<const std::string> words) {
  // A NUL can't be written in any shell word, so such a line is shown as it is.
  const bool quotable = std::none_of(words.begin(), words.end(),
                                     [](const std::string& word) { return word.find('\0') != std::string::npos; });
  return joined(words, quotable);
}

std::vector<std::string> command_line(std::span<const std::string> withheld, std::string_view value_placeholder,
                                      std::string_view dbt_placeholder) {
  std::vector<std::string> words;
  // Only noted in the loop, so that "--" is written last wherever it stands in the list; an option
  // after it would be read as dbt's. The names "--" and "vars" give `--vars <value> -- <dbt
  // arguments>`.
  bool dbt_arguments = false;
  for (const std::string& name : withheld) {
    if (name == "--") {
      dbt_arguments = true;
      continue;
    }
    words.push_back("--" + name);
    words.emplace_back(value_placeholder);
  }
  if (dbt_arguments) {
    words.emplace_back("--");
    words.emplace_back(dbt_placeholder);
  }
  return words;
}

std::vector<std::string> redact_args(std::span<const std::string> args) {
  std::vector<std::string> shown;
  // The option that the next values belong to; while it is empty, values are redacted. `--select a
  // --dbt x` is shown as `--select a --dbt <redacted>`, since `dbt` is kept but not on the shown
  // list.
  std::string_view option;
  for (const std::string& arg : args) {
    if (arg == "--") {
      shown.emplace_back("--");
      shown.emplace_back("<redacted>");
      break;
    }
    if (arg.starts_with("--")) {
      shown.push_back(arg);
      option = std::string_view(arg).substr(2);
      continue;
    }
    const bool visible =
        std::find(k_shown_value_options.begin(), k_shown_value_options.end(), option) != k_shown_value_options.end();
    shown.push_back(visible ? arg : std::string("<redacted>"));
  }
  return shown;
}

std::string last_command_line(const LastRun& record) {
  std::vector<std::string> words = start_words({"nuv", "state"});
  words.push_back(record.command);
  // Kept values appear in full here; `retry_command_line` is the one that redacts them.
  words.insert(words.end(), record.args.begin(), record.args.end());
  append(words, command_line(record.withheld, "<not kept>", "<not kept>"));
  return shell_words(words);
}

std::string retry_command_line(const LastRun& record) {
  std::vector<std::string> words = start_words({"nuv", "state"});
  words.push_back(record.command);
  append(words, redact_args(record.args));
  append(words, command_line(record.withheld, "<redacted>", "<redacted>"));
  return shell_words(words);
}

// Leaves out the command and its kept arguments, which `retry` takes from the record. With "vars"
// withheld and `failed` set, it gives `nuv state retry --failed --vars '<value>'`.
std::string retry_hint(const LastRun& record, bool failed) {
  std::vector<std::string> words = start_words({"nuv", "state", "retry"});
  if (failed) words.emplace_back("--failed");
  append(words, command_line(record.withheld, "<value>", "<dbt arguments>"));
  return shell_words(words);
}

}  // namespace nuv_cli::commands::state_retry
