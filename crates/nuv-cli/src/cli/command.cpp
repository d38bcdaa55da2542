/*
 * A command-line parser driven by data: a tree of `Command` and `Arg` values defines what is
 * accepted and also supplies the usage, help and error texts. `Parser::run` walks the words once,
 * pushing a `Level` for each sub-command it enters. It then fills gaps from variables and
 * defaults, checks conflicts, required arguments and a missing sub-command in that order, and
 * folds the levels into nested `Matches`. Nothing is printed here: help and version requests come
 * back as a `ParseError` with finished text, just as mistakes do.
 */
#include <nuv_cli/cli/command.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nuv_cli::cli {

// The id doubles as the long name. It is copied first and moved second, so these two assignments
// cannot be swapped.
Arg long_option(std::string id, std::string value_name, std::string help) {
  Arg arg;
  arg.id = id;
  arg.long_name = std::move(id);
  arg.value_name = std::move(value_name);
  arg.help = std::move(help);
  return arg;
}

// Like `long_option`, but a switch without a value. `record` refuses a second use of it.
Arg long_flag(std::string id, std::string help) {
  Arg arg;
  arg.id = id;
  arg.long_name = std::move(id);
  arg.action = ArgAction::SetTrue;
  arg.help = std::move(help);
  return arg;
}

// The trailing argument takes the first word the parser does not recognise, an unknown option
// included, and everything after it. Being hidden keeps it out of the usage line and the help.
Command any_words_command(std::string name, std::string about) {
  Command command;
  command.name = std::move(name);
  command.about = std::move(about);
  Arg args;
  args.id = "args";
  args.value_name = "ARGS";
  args.hidden = true;
  args.trailing = true;
  command.arg(std::move(args));
  return command;
}

Command& Command::arg(Arg argument) {
  args.push_back(std::move(argument));
  return *this;
}

Command& Command::subcommand(Command command) {
  subcommands.push_back(std::move(command));
  return *this;
}

// Looks at this command's own arguments only. Conflicts and needs are resolved through it, so both
// name arguments of the same command.
const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& argument : args) {
    if (argument.id == id) return &argument;
  }
  return nullptr;
}

const Command* Command::find_subcommand(std::string_view wanted) const {
  for (const Command& command : subcommands) {
    if (command.name == wanted) return &command;
  }
  return nullptr;
}

// After a parse, null means that the argument was not given and that neither a variable nor a
// default filled it.
const ArgMatch* Matches::get(std::string_view id) const {
  const auto found = args_.find(id);
  return found == args_.end() ? nullptr : &found->second;
}

// The view points into the stored match and is valid only as long as these matches are. Further
// values are ignored.
std::optional<std::string_view> Matches::get_one(std::string_view id) const {
  const ArgMatch* match = get(id);
  if (match == nullptr || match->values.empty()) return std::nullopt;
  return std::string_view(match->values.front());
}

std::vector<std::string> Matches::get_many(std::string_view id) const {
  const ArgMatch* match = get(id);
  return match == nullptr ? std::vector<std::string>{} : match->values;
}

bool Matches::get_flag(std::string_view id) const {
  const ArgMatch* match = get(id);
  if (match == nullptr) return false;
  // A switch is on when given, or when its variable says "true" (the parse allows only true or false).
  return match->occurrences > 0 ||
         (match->source == ValueSource::EnvVariable && !match->values.empty() && match->values.front() == "true");
}

// Counts uses on the command line. A value from a variable or a default leaves the count at 0.
std::size_t Matches::get_count(std::string_view id) const {
  const ArgMatch* match = get(id);
  return match == nullptr ? 0 : match->occurrences;
}

std::optional<ValueSource> Matches::value_source(std::string_view id) const {
  const ArgMatch* match = get(id);
  if (match == nullptr) return std::nullopt;
  return match->source;
}

// The name and the pointer both refer into this object, so the result must not outlive it.
std::optional<std::pair<std::string_view, const Matches*>> Matches::subcommand() const {
  if (subcommand_.empty()) return std::nullopt;
  return std::pair<std::string_view, const Matches*>{subcommand_name_, &subcommand_.front()};
}

// Creates a missing entry, which also makes `contains` true. `finish_level` skips arguments that
// have an entry, so creating one without a value would suppress its variable and default.
ArgMatch& Matches::entry(std::string_view id) {
  auto found = args_.find(id);
  if (found == args_.end()) found = args_.emplace(std::string(id), ArgMatch{}).first;
  return found->second;
}

// The container holds at most one element, and an empty one means that no sub-command was used.
// Clearing first keeps `front()` the current one.
void Matches::set_subcommand(std::string name, Matches matches) {
  subcommand_name_ = std::move(name);
  subcommand_.clear();
  subcommand_.push_back(std::move(matches));
}

namespace {

constexpr std::string_view k_help_command_about = "Print this message or the help of the given subcommand(s)";

// Whether the option has no value before `next`: the end, or a word that starts another option.
// A negative number after an option that takes a whole number is its value, so that the refusal
// is about the value, not a missing one.
bool value_missing(const Arg& argument, std::span<const std::string> words, std::size_t next) {
  if (next >= words.size()) return true;
  const std::string_view word = words[next];
  // An empty word and a lone `-` count as values.
  if (word.size() <= 1 || word.front() != '-') return false;
  const bool negative_number = word[1] >= '0' && word[1] <= '9';
  // For an option with a `max_value`, `-5` is taken as its value and then refused by
  // `check_value`. For other options `-5` means that the value is missing.
  return !(argument.max_value && negative_number);
}

std::string value_name_of(const Arg& argument) {
  if (!argument.value_name.empty()) return argument.value_name;
  std::string name = argument.id;
  // The cast matters: `std::toupper` is undefined for a negative `char`, which a non-ASCII byte
  // can be.
  for (char& letter : name) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return name;
}

// "--output <OUTPUT>", "-v, --verbose" as used inside messages.
std::string display_name(const Arg& argument) {
  if (argument.is_positional()) {
    const std::string name = fmt::format("<{}>", value_name_of(argument));
    return argument.trailing ? name + "..." : name;
  }
  // The long form is preferred, so an option with both forms is shown by its long name.
  std::string text =
      argument.long_name.empty() ? fmt::format("-{}", argument.short_name) : fmt::format("--{}", argument.long_name);
  if (argument.takes_value()) text += fmt::format(" <{}>", value_name_of(argument));
  return text;
}

// The commands from the root to the one being parsed.
using CommandPath = std::vector<const Command*>;

// Describes the last command of the path. For a root `nuv` that requires a command it gives `nuv
// [OPTIONS] <COMMAND>`. The path must not be empty.
std::string usage_line(const CommandPath& path) {
  std::string line;
  for (const Command* command : path) {
    if (!line.empty()) line += ' ';
    line += command->name;
  }
  const Command& last = *path.back();
  line += " [OPTIONS]";
  for (const Arg& argument : last.args) {
    if (!argument.is_positional() || argument.hidden) continue;
    const std::string name = value_name_of(argument);
    // Tested before `trailing`, because such an argument can be both and the usage has to show the
    // `--` it needs.
    if (argument.last) {
      line += fmt::format(" [-- <{}>...]", name);
    } else if (argument.trailing) {
      line += argument.required ? fmt::format(" <{}>...", name) : fmt::format(" [{}]...", name);
    } else {
      line += argument.required ? fmt::format(" <{}>", name) : fmt::format(" [{}]", name);
    }
  }
  if (!last.subcommands.empty()) line += last.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

// The usage line belongs to the deepest command reached when the error was found, not to the root.
std::string error_text(const CommandPath& path, std::string_view message) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_line(path));
}

// One entry of a help section, shared by commands, arguments and options; `append_rows` does the
// layout. Each part of `extra` starts with a space, so it can be joined directly to `help`.
struct HelpRow {
  std::string left;
  std::string help;
  std::vector<PossibleValue> values;
  std::string extra;  // "[env: X]" and "[default: y]"
};

// Lists the command's own options, then the global options of the commands above it, nearest
// first. This is the order in which `find_option` searches.
std::vector<HelpRow> option_rows(const CommandPath& path, bool long_form) {
  std::vector<HelpRow> rows;
  const auto add = [&](const Arg& argument) {
    if (argument.hidden || argument.is_positional()) return;
    HelpRow row;
    // Options without a letter get four spaces, the width of `-v, `, so the long names line up.
    row.left = argument.short_name != 0 ? fmt::format("-{}, ", argument.short_name) : std::string("    ");
    if (!argument.long_name.empty()) {
      row.left += "--" + argument.long_name;
    } else {
      // Cuts the comma and space when no long name follows: `-v, ` becomes `-v`.
      row.left.resize(row.left.size() - 2);
    }
    if (argument.takes_value()) row.left += fmt::format(" <{}>", value_name_of(argument));
    row.help = argument.help;
    row.values = argument.possible_values;
    if (!argument.env.empty()) row.extra += fmt::format(" [env: {}]", argument.env);
    if (argument.default_value) row.extra += fmt::format(" [default: {}]", *argument.default_value);
    rows.push_back(std::move(row));
  };
  for (const Arg& argument : path.back()->args) add(argument);
  // Counts down from the command just above the last one. With three commands it visits 1 and then
  // 0; with the root alone it does not run.
  for (std::size_t level = path.size() - 1; level-- > 0;) {
    for (const Arg& argument : path[level]->args) {
      if (argument.global) add(argument);
    }
  }
  // Help and version are added by hand because the parser handles them without a declared `Arg`.
  // The version row has the same condition as in the parser: root level, with a version set.
  rows.push_back(HelpRow{"-h, --help",
                         long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')",
                         {},
                         {}});
  if (path.size() == 1 && !path.front()->version.empty())
    rows.push_back(HelpRow{"-V, --version", "Print version", {}, {}});
  return rows;
}

// Brackets show an optional argument and angle brackets a required one, as in the usage line. The
// help is the only place that mentions the variable.
std::vector<HelpRow> positional_rows(const Command& command) {
  std::vector<HelpRow> rows;
  for (const Arg& argument : command.args) {
    if (!argument.is_positional() || argument.hidden) continue;
    HelpRow row;
    row.left =
        argument.required ? fmt::format("<{}>", value_name_of(argument)) : fmt::format("[{}]", value_name_of(argument));
    if (argument.trailing) row.left += "...";
    row.help = argument.help;
    row.values = argument.possible_values;
    if (!argument.env.empty()) row.extra += fmt::format(" [env: {}]", argument.env);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The long form gives each row its own block with the possible values listed below it; the short
// form puts each row on one line in two columns. An empty section prints no title.
void append_rows(std::string& out, std::string_view title, const std::vector<HelpRow>& rows, bool long_form) {
  if (rows.empty()) return;
  out += fmt::format("\n{}:\n", title);
  if (long_form) {
    for (std::size_t index = 0; index < rows.size(); ++index) {
      const HelpRow& row = rows[index];
      out += fmt::format("  {}\n", row.left);
      std::string body = row.help + row.extra;
      if (!body.empty()) out += fmt::format("          {}\n", body);
      if (!row.values.empty()) {
        out += "\n          Possible values:\n";
        for (const PossibleValue& value : row.values) {
          out += value.help.empty() ? fmt::format("          - {}\n", value.name)
                                    : fmt::format("          - {}: {}\n", value.name, value.help);
        }
      }
      // A blank line goes between blocks but not after the last one, since the next section brings
      // its own.
      if (index + 1 < rows.size()) out += '\n';
    }
    return;
  }
  std::size_t width = 0;
  for (const HelpRow& row : rows) width = std::max(width, row.left.size());
  for (const HelpRow& row : rows) {
    // Pads the left column to the widest entry. With entries of 5 and 9 characters the shorter
    // gets four extra spaces, so the help texts start in the same column. A row without help would
    // end in that padding, which is trimmed below.
    std::string line = fmt::format("  {:<{}}  {}{}", row.left, width, row.help, row.extra);
    if (!row.values.empty()) {
      std::string names;
      for (const PossibleValue& value : row.values) names += (names.empty() ? "" : ", ") + value.name;
      line += fmt::format(" [possible values: {}]", names);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
}

// Expects a path from the root to the command being described; the root is needed for the usage
// line and the inherited options.
std::string help_text(const CommandPath& path, bool long_form) {
  const Command& command = *path.back();
  std::string out;
  // The long form falls back to the short description when there is no long one.
  const std::string& about = long_form && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) out += about + "\n\n";
  out += fmt::format("Usage: {}\n", usage_line(path));
  if (!command.subcommands.empty()) {
    std::vector<HelpRow> rows;
    for (const Command& sub : command.subcommands) {
      if (!sub.hidden) rows.push_back(HelpRow{sub.name, sub.about, {}, {}});
    }
    rows.push_back(HelpRow{"help", std::string(k_help_command_about), {}, {}});
    // Commands use the one-line layout even in the long help.
    append_rows(out, "Commands", rows, false);
  }
  append_rows(out, "Arguments", positional_rows(command), long_form);
  append_rows(out, "Options", option_rows(path, long_form), long_form);
  if (long_form && !command.after_long_help.empty()) out += "\n" + command.after_long_help + "\n";
  return out;
}

// Joins the names with commas and adds no quotes.
std::string quoted_list(const std::vector<PossibleValue>& values) {
  std::string names;
  for (const PossibleValue& value : values) names += (names.empty() ? "" : ", ") + value.name;
  return names;
}

// One level of the walk: the command and where its matches and positional index are.
struct Level {
  const Command* command;
  Matches matches;
  // How many ordinary positionals are already filled, and so the position of the next one to fill.
  std::size_t next_positional = 0;
  // Once set, words at this level are no longer looked up as sub-command names.
  bool positional_started = false;
};

// Serves a single parse: `run` changes the state as it goes and moves the matches out at the end.
// The definition, the words and the variables are only referred to and must live as long as the
// parser does.
class Parser {
 public:
  // The root's level is there from the start, so `levels_.back()` can be used without a check.
  Parser(const Command& root, std::span<const std::string> words, EnvVars env) : words_(words), env_(env) {
    levels_.push_back(Level{&root, {}, 0, false});
  }

  std::expected<Matches, ParseError> run();

 private:
  CommandPath path() const {
    CommandPath commands;
    for (const Level& level : levels_) commands.push_back(level.command);
    return commands;
  }
  // Takes the usage line from the current path, so an error found after entering a sub-command
  // shows that sub-command's usage.
  std::unexpected<ParseError> fail(ErrorKind kind, std::string_view message) const {
    return std::unexpected(ParseError{kind, error_text(path(), message)});
  }
  std::unexpected<ParseError> help(bool long_form) const {
    return std::unexpected(ParseError{ErrorKind::DisplayHelp, help_text(path(), long_form)});
  }

  // The option and the level whose matches receive it: the current command's own options
  // first, then the global options of the commands above it.
  std::pair<const Arg*, std::size_t> find_option(char short_name, std::string_view long_name) const;
  const Arg* trailing_arg() const;
  std::expected<void, ParseError> record(const Arg& argument, std::size_t level, std::optional<std::string> value);
  std::expected<void, ParseError> check_value(const Arg& argument, std::string_view value) const;
  std::expected<void, ParseError> check_switch_value(const Arg& argument, std::string_view value) const;
  std::expected<bool, ParseError> long_option(std::string_view word, std::size_t& index);
  std::expected<bool, ParseError> short_cluster(std::string_view word, std::size_t& index);
  std::expected<void, ParseError> plain_word(const std::string& word, std::size_t& index);
  std::expected<void, ParseError> start_trailing(std::string word);
  std::expected<void, ParseError> help_command(std::size_t index);
  std::expected<void, ParseError> finish_level(Level& level);

  std::span<const std::string> words_;
  EnvVars env_;
  std::vector<Level> levels_;
  bool after_double_dash_ = false;
  const Arg* trailing_ = nullptr;  // once set, every further word is its value
};

// Pass 0 or an empty name for the form that is not wanted. The returned level is the one that
// declares the option, so a global option typed after a sub-command is still recorded in its
// owner's matches. A null pointer means not found, and the level then has no meaning.
std::pair<const Arg*, std::size_t> Parser::find_option(char short_name, std::string_view long_name) const {
  for (std::size_t level = levels_.size(); level-- > 0;) {
    const bool own = level + 1 == levels_.size();
    for (const Arg& argument : levels_[level].command->args) {
      // Above the current command only global options can be seen; an ordinary root option is
      // unknown once a sub-command has been entered.
      if (argument.is_positional() || (!own && !argument.global)) continue;
      if (short_name != 0 && argument.short_name == short_name) return {&argument, level};
      if (!long_name.empty() && argument.long_name == long_name) return {&argument, level};
    }
  }
  return {nullptr, 0};
}

// Returns the argument that would start taking all remaining words at this point, or null. Only
// the first unfilled positional is considered, so ordinary positionals in front of a trailing one
// have to be filled first.
const Arg* Parser::trailing_arg() const {
  const Level& level = levels_.back();
  std::size_t position = 0;
  for (const Arg& argument : level.command->args) {
    if (!argument.is_positional()) continue;
    // Skips the filled positionals: with `next_positional` at 1, position 0 is passed over and the
    // second positional is examined.
    if (position++ < level.next_positional) continue;
    // Words for another program come only after `--`; before it, an unknown word is an error.
    if (argument.last && !after_double_dash_) return nullptr;
    return argument.trailing ? &argument : nullptr;
  }
  return nullptr;
}

// A switch read from its variable says yes or no, and nothing else.
std::expected<void, ParseError> Parser::check_switch_value(const Arg& argument, std::string_view value) const {
  // The comparison is exact, so `1`, `yes` and `TRUE` are refused.
  if (value == "true" || value == "false") return {};
  return fail(ErrorKind::InvalidValue,
              fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]", value, display_name(argument)));
}

// Runs the checks that the argument declares and stops at the first failure. Values from the
// command line and from variables pass through here; defaults and trailing words do not.
std::expected<void, ParseError> Parser::check_value(const Arg& argument, std::string_view value) const {
  // This comes first, so that for arguments limited to UTF-8 the messages below quote only valid
  // text. Its own message leaves the value out.
  if (!argument.trailing && !argument.any_bytes && !nuv_core::text::is_valid_utf8(value)) {
    return fail(ErrorKind::InvalidUtf8,
                fmt::format("invalid UTF-8 was detected in the value of '{}'", display_name(argument)));
  }
  if (!argument.possible_values.empty()) {
    const bool known = std::any_of(argument.possible_values.begin(), argument.possible_values.end(),
                                   [&](const PossibleValue& possible) { return possible.name == value; });
    if (!known) {
      return fail(ErrorKind::InvalidValue, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value,
                                                       display_name(argument), quoted_list(argument.possible_values)));
    }
  }
  if (argument.max_value) {
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // `from_chars` stops at the first character that is not a digit, so the end has to be compared
    // as well. With a maximum of 10, `10` passes, while `11`, `1x`, `-1` and the empty text are
    // refused. A number too large for 64 bits sets `error`.
    if (value.empty() || error != std::errc{} || end != value.data() + value.size() || number > *argument.max_value) {
      return fail(ErrorKind::InvalidValue,
                  fmt::format("invalid value '{}' for '{}': expected a whole number from 0 to {}", value,
                              display_name(argument), *argument.max_value));
    }
  }
  if (argument.ip_address) {
    const std::string text(value);
    // Sized for an IPv6 address, the longer of the two forms. The converted bytes are not kept,
    // since only the syntax is being checked.
    unsigned char address[16];
    if (::inet_pton(AF_INET, text.c_str(), address) != 1 && ::inet_pton(AF_INET6, text.c_str(), address) != 1) {
      return fail(ErrorKind::InvalidValue, fmt::format("invalid value '{}' for '{}': invalid IP address syntax", value,
                                                       display_name(argument)));
    }
  }
  return {};
}

// Stores one use of an option or an ordinary positional in the matches of the given level. A
// switch passes no value, so only its count and source change.
std::expected<void, ParseError> Parser::record(const Arg& argument, std::size_t level,
                                               std::optional<std::string> value) {
  ArgMatch& match = levels_[level].matches.entry(argument.id);
  const bool repeated = match.occurrences > 0;
  // Other actions may repeat: each use adds to `occurrences` and appends its value, if it has one.
  if (repeated && (argument.action == ArgAction::Set || argument.action == ArgAction::SetTrue)) {
    return fail(ErrorKind::RepeatedArgument,
                fmt::format("the argument '{}' cannot be used multiple times", display_name(argument)));
  }
  if (value) {
    auto checked = check_value(argument, *value);
    if (!checked) return std::unexpected(checked.error());
    match.values.push_back(std::move(*value));
  }
  match.occurrences += 1;
  match.source = ValueSource::CommandLine;
  return {};
}

std::expected<void, ParseError> Parser::start_trailing(std::string word) {
  // The result is dereferenced below without a check, so callers must have seen `trailing_arg()`
  // return non-null. `long_option` and `short_cluster` return false only in that case.
  trailing_ = trailing_arg();
  Level& level = levels_.back();
  level.positional_started = true;
  ArgMatch& match = level.matches.entry(trailing_->id);
  match.values.push_back(std::move(word));
  // The whole run counts as one occurrence; later words are appended in `run` without raising the
  // count.
  match.occurrences += 1;
  match.source = ValueSource::CommandLine;
  return {};
}

// Returns true when the word was consumed as an option, false when it starts pass-through words.
std::expected<bool, ParseError> Parser::long_option(std::string_view word, std::size_t& index) {
  const std::string_view body = word.substr(2);
  // Only the first `=` splits, so `--profile=a=b` gives the value `a=b`. `--profile=` gives an
  // empty value, which is not the same as a missing one.
  const std::size_t equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  std::optional<std::string> attached;
  if (equals != std::string_view::npos) attached = std::string(body.substr(equals + 1));

  auto [argument, level] = find_option(0, name);
  if (argument == nullptr) {
    // Reached only when no declared option has this name, so a command may define its own `help`
    // or `version`.
    if (name == "help" && !attached) return help(true);
    if (name == "version" && !attached && levels_.size() == 1 && !levels_.front().command->version.empty()) {
      const Command& root = *levels_.front().command;
      return std::unexpected(ParseError{ErrorKind::DisplayVersion, fmt::format("{} {}\n", root.name, root.version)});
    }
    // An unknown option starts the pass-through words if the command is ready for them, and is an
    // error otherwise.
    if (trailing_arg() != nullptr) return false;
    return fail(ErrorKind::UnknownArgument, fmt::format("unexpected argument '--{}' found", name));
  }
  if (!argument->takes_value()) {
    if (attached) {
      return fail(ErrorKind::UnexpectedValue, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                          *attached, display_name(*argument)));
    }
    auto recorded = record(*argument, level, std::nullopt);
    if (!recorded) return std::unexpected(recorded.error());
    return true;
  }
  // An attached value is accepted even if it starts with a dash: `--profile=-x` works, while
  // `--profile -x` is reported as a missing value.
  if (!attached) {
    if (value_missing(*argument, words_, index + 1)) {
      return fail(ErrorKind::MissingValue,
                  fmt::format("a value is required for '{}' but none was supplied", display_name(*argument)));
    }
    // `index` is the loop variable of `run`, so this also keeps the value from being read as the
    // next word.
    attached = words_[++index];
  }
  auto recorded = record(*argument, level, std::move(attached));
  if (!recorded) return std::unexpected(recorded.error());
  return true;
}

std::expected<bool, ParseError> Parser::short_cluster(std::string_view word, std::size_t& index) {
  // The cluster is walked twice. The first walk records nothing, so returning false leaves no
  // half-applied switches behind when the word turns out to be a pass-through word.
  const std::string_view letters = word.substr(1);
  // Check the whole cluster first: a cluster with an unknown letter may be pass-through words.
  for (std::size_t position = 0; position < letters.size(); ++position) {
    const char letter = letters[position];
    auto [argument, level] = find_option(letter, {});
    if (argument != nullptr) {
      // What follows this letter is its value, not further options, so it is not checked.
      if (argument->takes_value()) break;
      continue;
    }
    if (letter == 'h') break;
    if (letter == 'V' && levels_.size() == 1 && !levels_.front().command->version.empty()) break;
    // The whole word is passed through, including the known letters before this one.
    if (trailing_arg() != nullptr) return false;
    return fail(ErrorKind::UnknownArgument, fmt::format("unexpected argument '-{}' found", letter));
  }
  for (std::size_t position = 0; position < letters.size(); ++position) {
    const char letter = letters[position];
    auto [argument, level] = find_option(letter, {});
    // Letters are handled from left to right, so a repeated switch in front of `h` is reported
    // before the help is shown.
    if (argument == nullptr && letter == 'h') return help(false);
    // The first walk let through only declared letters, `h` and an available `V`, so an undeclared
    // letter here can only be `V`.
    if (argument == nullptr) {
      const Command& root = *levels_.front().command;
      return std::unexpected(ParseError{ErrorKind::DisplayVersion, fmt::format("{} {}\n", root.name, root.version)});
    }
    if (!argument->takes_value()) {
      auto recorded = record(*argument, level, std::nullopt);
      if (!recorded) return std::unexpected(recorded.error());
      continue;
    }
    std::string_view rest = letters.substr(position + 1);
    // With an option `n` that takes a value, `-nx` and `-n=x` both give `x`.
    if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
    std::string value(rest);
    // Tests the position and not whether `rest` is empty: `-n=` has an explicit empty value, while
    // `-n` alone takes the next word.
    if (position + 1 == letters.size()) {
      if (value_missing(*argument, words_, index + 1)) {
        return fail(ErrorKind::MissingValue,
                    fmt::format("a value is required for '{}' but none was supplied", display_name(*argument)));
      }
      value = words_[++index];
    }
    auto recorded = record(*argument, level, std::move(value));
    if (!recorded) return std::unexpected(recorded.error());
    // The value has used up the rest of the cluster.
    break;
  }
  return true;
}

// Does not return success: the result is either the help text or an error about an unknown name.
// On entry `index` is at the word `help`, so the loop starts with the word after it, and `help`
// alone describes the current command.
std::expected<void, ParseError> Parser::help_command(std::size_t index) {
  // `help` followed by sub-command names shows the long help of the command they lead to.
  while (++index < words_.size()) {
    const std::string& name = words_[index];
    const Command* sub = levels_.back().command->find_subcommand(name);
    if (sub == nullptr) {
      return fail(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", name));
    }
    // Entering the level makes it part of `path()`, from which the help text is built.
    levels_.push_back(Level{sub, {}, 0, false});
  }
  return help(true);
}

// Handles a word that is not an option. It is tried as a sub-command, then as the start of the
// trailing words, then as the next ordinary positional.
std::expected<void, ParseError> Parser::plain_word(const std::string& word, std::size_t& index) {
  Level& level = levels_.back();
  // After `--` or a first positional, a word that happens to equal a command name is treated as an
  // ordinary value.
  if (!level.command->subcommands.empty() && !level.positional_started && !after_double_dash_) {
    if (word == "help") return help_command(index);
    if (const Command* sub = level.command->find_subcommand(word)) {
      // Growing `levels_` can move its elements and leave the reference `level` dangling, so it
      // must not be used after this line.
      levels_.push_back(Level{sub, {}, 0, false});
      return {};
    }
  }
  if (trailing_arg() != nullptr) return start_trailing(word);
  std::size_t position = 0;
  for (const Arg& argument : level.command->args) {
    if (!argument.is_positional()) continue;
    if (position++ < level.next_positional) continue;
    if (argument.last) break;  // taken by `trailing_arg` after `--`, never before
    // Each ordinary positional takes one word, so the next plain word goes to the one after it.
    level.next_positional += 1;
    level.positional_started = true;
    return record(argument, levels_.size() - 1, word);
  }
  // A command that has sub-commands reports the word as an unknown command, others as an
  // unexpected argument.
  if (!level.command->subcommands.empty()) {
    return fail(ErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", word));
  }
  return fail(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", word));
}

// Fills what the command line left open. The order sets the precedence: a value from the command
// line wins over the variable, and the variable over the default.
std::expected<void, ParseError> Parser::finish_level(Level& level) {
  for (const Arg& argument : level.command->args) {
    if (level.matches.contains(argument.id)) continue;
    if (!argument.env.empty()) {
      const auto found =
          std::find_if(env_.begin(), env_.end(), [&](const auto& pair) { return pair.first == argument.env; });
      // A variable that is set but empty counts as unset, so the default can still apply.
      if (found != env_.end() && !found->second.empty()) {
        auto checked = argument.action == ArgAction::SetTrue ? check_switch_value(argument, found->second)
                                                             : check_value(argument, found->second);
        if (!checked) return std::unexpected(checked.error());
        ArgMatch& match = level.matches.entry(argument.id);
        match.values.push_back(found->second);
        // `occurrences` stays at 0, and `get_flag` therefore looks at the source as well.
        match.source = ValueSource::EnvVariable;
        continue;
      }
    }
    // Stored as declared, without passing through `check_value`.
    if (argument.default_value) {
      ArgMatch& match = level.matches.entry(argument.id);
      match.values.push_back(*argument.default_value);
      match.source = ValueSource::DefaultValue;
    }
  }
  return {};
}

std::expected<Matches, ParseError> Parser::run() {
  const Command& root = *levels_.front().command;
  // The first word is the program name, so a size of 1 means that nothing was typed.
  if (words_.size() <= 1 && root.arg_required_else_help) {
    return std::unexpected(ParseError{ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, help_text(path(), false)});
  }
  // The option handlers move `index` forward when they take the next word as a value.
  for (std::size_t index = 1; index < words_.size(); ++index) {
    const std::string& word = words_[index];
    // Tested before anything else: once the trailing words have begun, even `--` and known options
    // are kept as plain values.
    if (trailing_ != nullptr) {
      ArgMatch& match = levels_.back().matches.entry(trailing_->id);
      match.values.push_back(word);
      continue;
    }
    // Only the first `--` is dropped, as a later one goes to `plain_word`. From here on, dashes
    // have no special meaning.
    if (!after_double_dash_ && word == "--") {
      after_double_dash_ = true;
      continue;
    }
    if (!after_double_dash_ && word.size() > 2 && word.starts_with("--")) {
      auto consumed = long_option(word, index);
      if (!consumed) return std::unexpected(consumed.error());
      if (!*consumed) {
        auto started = start_trailing(word);
        if (!started) return std::unexpected(started.error());
      }
      continue;
    }
    // A lone `-` does not qualify and is handled as a plain word.
    if (!after_double_dash_ && word.size() > 1 && word.front() == '-' && word[1] != '-') {
      auto consumed = short_cluster(word, index);
      if (!consumed) return std::unexpected(consumed.error());
      if (!*consumed) {
        auto started = start_trailing(word);
        if (!started) return std::unexpected(started.error());
      }
      continue;
    }
    auto handled = plain_word(word, index);
    if (!handled) return std::unexpected(handled.error());
  }

  // Must run before the checks below, which depend on values filled from variables and defaults
  // and on their sources.
  for (Level& level : levels_) {
    auto finished = finish_level(level);
    if (!finished) return std::unexpected(finished.error());
  }
  // Conflicts count options given on the command line or by their variable, not defaults.
  for (const Level& level : levels_) {
    for (const Arg& argument : level.command->args) {
      const ArgMatch* match = level.matches.get(argument.id);
      if (match == nullptr || match->source == ValueSource::DefaultValue) continue;
      // It is enough for one of the two arguments to declare the conflict. Ids that this command
      // does not declare are ignored.
      for (const std::string& other_id : argument.conflicts_with) {
        const ArgMatch* other = level.matches.get(other_id);
        const Arg* other_arg = level.command->find_arg(other_id);
        if (other == nullptr || other_arg == nullptr || other->source == ValueSource::DefaultValue) continue;
        return fail(ErrorKind::ArgumentConflict, fmt::format("the argument '{}' cannot be used with '{}'",
                                                             display_name(argument), display_name(*other_arg)));
      }
    }
  }
  // Goes from the root downwards and stops at the first level with gaps, so one message lists the
  // missing arguments of a single command.
  for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
    const Level& level = levels_[depth];
    std::string missing;
    for (const Arg& argument : level.command->args) {
      // A default or a variable satisfies a required argument, because `finish_level` has already
      // made an entry for it.
      if (argument.required && !level.matches.contains(argument.id))
        missing += fmt::format("\n  {}", display_name(argument));
    }
    // An option given on the command line or by its variable brings the ones it needs.
    for (const Arg& argument : level.command->args) {
      const ArgMatch* match = level.matches.get(argument.id);
      if (match == nullptr || match->source == ValueSource::DefaultValue) continue;
      for (const std::string& needed_id : argument.needs) {
        const Arg* needed = level.command->find_arg(needed_id);
        if (needed == nullptr || level.matches.contains(needed_id)) continue;
        const std::string line = fmt::format("\n  {}", display_name(*needed));
        // Keeps an argument that is both required and needed, or needed by two options, from being
        // listed twice.
        if (missing.find(line) == std::string::npos) missing += line;
      }
    }
    if (!missing.empty()) {
      return fail(ErrorKind::MissingRequiredArgument, "the following required arguments were not provided:" + missing);
    }
  }
  // Only the deepest level can lack a sub-command, since the others were left by entering one.
  // This check comes after the one for missing arguments, which are therefore reported first.
  const Level& deepest = levels_.back();
  if (deepest.command->subcommand_required && !deepest.command->subcommands.empty()) {
    std::string names;
    for (const Command& sub : deepest.command->subcommands) {
      if (!sub.hidden) names += (names.empty() ? "" : ", ") + sub.name;
    }
    // `help` is accepted as a command without being declared, so it is added to the list here.
    names += (names.empty() ? "" : ", ") + std::string("help");
    return fail(ErrorKind::MissingSubcommand,
                fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                            deepest.command->name, names));
  }

  // Fold the levels back into one tree of matches.
  Matches result = std::move(levels_.back().matches);
  // Works from the inside out. With levels root, a and b, b's matches are stored in a's, and the
  // result in the root's. With the root alone the loop does not run.
  for (std::size_t depth = levels_.size() - 1; depth-- > 0;) {
    Matches parent = std::move(levels_[depth].matches);
    parent.set_subcommand(levels_[depth + 1].command->name, std::move(result));
    result = std::move(parent);
  }
  return result;
}

}  // namespace

// Gives a general phrase for the kind of error, without the names and values that the `text` of a
// `ParseError` contains.
std::string_view describe(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::DisplayHelp:
      return "help requested";
    case ErrorKind::DisplayVersion:
      return "version requested";
    case ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand:
      return "nothing given, so help is shown";
    case ErrorKind::UnknownArgument:
      return "unexpected argument found";
    case ErrorKind::InvalidSubcommand:
      return "unrecognized subcommand";
    case ErrorKind::InvalidValue:
      return "invalid value for one of the arguments";
    case ErrorKind::InvalidUtf8:
      return "invalid UTF-8 in one of the arguments";
    case ErrorKind::MissingValue:
      return "an argument is missing its value";
    case ErrorKind::UnexpectedValue:
      return "unexpected value for an argument found";
    case ErrorKind::RepeatedArgument:
      return "an argument was given more than once";
    case ErrorKind::MissingRequiredArgument:
      return "one or more required arguments were not provided";
    case ErrorKind::MissingSubcommand:
      return "a subcommand is required but one was not provided";
    case ErrorKind::ArgumentConflict:
      // Shares the final return, which also serves a value outside the enumeration.
      break;
  }
  return "an argument cannot be used with one or more of the other arguments";
}

// `words` starts with the program name, which is skipped. The matches keep their own copies of the
// values, so `words` may change afterwards.
std::expected<Matches, ParseError> parse(const Command& root, std::span<const std::string> words, EnvVars env) {
  Parser parser(root, words, env);
  return parser.run();
}

// `path` names the sub-commands below the root, without the root itself. An unknown name ends the
// walk and the help of the last command found is returned, whereas the `help` command reports an
// error.
std::string render_help(const Command& root, std::span<const std::string> path, bool long_form) {
  CommandPath commands{&root};
  for (const std::string& name : path) {
    const Command* sub = commands.back()->find_subcommand(name);
    if (sub == nullptr) break;
    commands.push_back(sub);
  }
  return help_text(commands, long_form);
}

}  // namespace nuv_cli::cli
