#pragma once
// The command-line parser of nuv: command definitions as plain data, a parse into `Matches` that
// remember where each value came from (the command line, the run environment or a default), and
// the help, version and usage texts. Environment fallbacks read the variables handed to `parse`,
// never the live process environment, so an in-process run sees only its own environment.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_cli::cli {

struct PossibleValue {
  std::string name;
  std::string help;
  friend bool operator==(const PossibleValue&, const PossibleValue&) = default;
};

enum class ArgAction : std::uint8_t {
  Set,      // one value; giving the option twice is a usage error
  Append,   // one value per occurrence
  Count,    // counts occurrences, takes no value (-v, -vv)
  SetTrue,  // a switch; giving it twice is a usage error
};

struct Arg {
  std::string id;
  char short_name = 0;     // 0: none
  std::string long_name;   // empty: none; an arg with neither is positional
  std::string value_name;  // shown as <VALUE_NAME>; the upper-cased id when empty
  std::string help;
  std::vector<PossibleValue> possible_values;  // empty: any text
  ArgAction action = ArgAction::Set;
  bool global = false;  // accepted before or after any sub-command; kept in the matches of its command
  bool required = false;
  bool hidden = false;                     // left out of help and usage
  bool trailing = false;                   // positional that takes every further word, hyphens included
  bool last = false;                       // trailing positional taken only after `--`
  bool any_bytes = false;                  // a path: any bytes, not only UTF-8 (JSON output checks its own)
  std::optional<std::uint64_t> max_value;  // when set, the value must be a whole number 0..max
  bool ip_address = false;                 // the value must be an IPv4 or IPv6 address (no host name)
  std::string env;                         // variable of the run environment read when the option is absent
  std::optional<std::string> default_value;
  std::vector<std::string> conflicts_with;  // ids of args that may not be given together with this one
  std::vector<std::string> needs;           // ids of args that must be given whenever this one is

  [[nodiscard]] bool is_positional() const { return short_name == 0 && long_name.empty(); }
  [[nodiscard]] bool takes_value() const { return action == ArgAction::Set || action == ArgAction::Append; }
  friend bool operator==(const Arg&, const Arg&) = default;
};

struct Command {
  std::string name;
  std::string version;          // non-empty only on the top-level command: adds -V/--version
  std::string about;            // one line, shown in lists and by -h
  std::string long_about;       // shown by --help and `help` instead of `about` when set
  std::string after_long_help;  // appended by --help and `help` only
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  bool arg_required_else_help = false;  // no word at all shows the help, as a usage error
  bool hidden = false;

  Command& arg(Arg argument);
  Command& subcommand(Command command);
  [[nodiscard]] const Arg* find_arg(std::string_view id) const;
  [[nodiscard]] const Command* find_subcommand(std::string_view name) const;

  friend bool operator==(const Command&, const Command&) = default;
};

// `--{id}` taking one value, shown as <VALUE_NAME>.
[[nodiscard]] Arg long_option(std::string id, std::string value_name, std::string help);
// The switch `--{id}`.
[[nodiscard]] Arg long_flag(std::string id, std::string help);
// A command that takes any further words (a hidden trailing "args"): one that is announced but
// not built yet, so that it can answer so whatever it was given.
[[nodiscard]] Command any_words_command(std::string name, std::string about);

enum class ValueSource : std::uint8_t { DefaultValue, EnvVariable, CommandLine };

struct ArgMatch {
  std::vector<std::string> values;  // raw words as given (bytes of the OS strings)
  std::size_t occurrences = 0;      // times given on the command line
  ValueSource source = ValueSource::CommandLine;

  friend bool operator==(const ArgMatch&, const ArgMatch&) = default;
};

// The parse result of one command level. Global args live in the matches of the command that
// defines them, whichever level they were typed at.
class Matches {
 public:
  [[nodiscard]] const ArgMatch* get(std::string_view id) const;
  [[nodiscard]] bool contains(std::string_view id) const { return get(id) != nullptr; }
  // The first value, or none when the arg is absent.
  [[nodiscard]] std::optional<std::string_view> get_one(std::string_view id) const;
  [[nodiscard]] std::vector<std::string> get_many(std::string_view id) const;
  // A switch: given on the command line, or its variable set to "true".
  [[nodiscard]] bool get_flag(std::string_view id) const;
  [[nodiscard]] std::size_t get_count(std::string_view id) const;
  [[nodiscard]] std::optional<ValueSource> value_source(std::string_view id) const;
  // The chosen sub-command's name and its own matches, or none.
  [[nodiscard]] std::optional<std::pair<std::string_view, const Matches*>> subcommand() const;

  ArgMatch& entry(std::string_view id);
  void set_subcommand(std::string name, Matches matches);

  friend bool operator==(const Matches&, const Matches&) = default;

 private:
  std::map<std::string, ArgMatch, std::less<>> args_;
  std::string subcommand_name_;
  std::vector<Matches> subcommand_;  // zero or one
};

enum class ErrorKind : std::uint8_t {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  InvalidUtf8,
  MissingValue,
  UnexpectedValue,
  RepeatedArgument,
  MissingRequiredArgument,
  MissingSubcommand,
  ArgumentConflict,
};

// A short description of the kind, such as "unrecognized subcommand" or "invalid value for one
// of the arguments", for messages that can't show the parser's whole text.
[[nodiscard]] std::string_view describe(ErrorKind kind);

struct ParseError {
  ErrorKind kind = ErrorKind::UnknownArgument;
  std::string text;  // the whole text to show, ending with a line break
  // Help and version requests go to standard output with status 0; everything else is an error.
  [[nodiscard]] bool is_request() const { return kind == ErrorKind::DisplayHelp || kind == ErrorKind::DisplayVersion; }
};

using EnvVars = std::span<const std::pair<std::string, std::string>>;

// Parses `words` (the program name first) against `root`.
[[nodiscard]] std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string> words,
                                                       EnvVars env);

// Help of the command reached from `root` through `path` (sub-command names). The long form is
// what --help and `help` show; the short form is -h's.
[[nodiscard]] std::string render_help(const Command& root, std::span<const std::string> path, bool long_form);

}  // namespace nuv_cli::cli
