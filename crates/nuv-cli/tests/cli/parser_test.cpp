/*
 * Feeds word lists and environment pairs straight to `nuv_cli::cli::parse`, with no process
 * started, and checks the matches or the error that come back. The first tests go through
 * `parse_words`, which builds nuv's own command tree from the default registry, so adding or
 * renaming a command can change their results. The later ones declare a small root named `t` by
 * hand to pin down one rule at a time: where a value came from, how a switch reads its variable,
 * what `--` separates. Help and version requests arrive on the error side too, with the text to
 * print.
 */
#include <nuv_cli/app.hpp>
#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/registry.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using nuv_cli::cli::ErrorKind;
using nuv_cli::cli::ValueSource;

// parse_words sets exactly one of the two. Tests must check which one before reading it.
struct Parsed {
  std::optional<nuv_cli::cli::Matches> matches;
  std::optional<nuv_cli::cli::ParseError> error;
};

// Puts the program name in front, as in a real argument vector, so callers list only what follows
// `nuv`. The environment is passed in as pairs and is empty by default, which keeps variables of
// the machine running the tests out of the result.
Parsed parse_words(std::vector<std::string> words, std::vector<std::pair<std::string, std::string>> env = {}) {
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  const nuv_cli::cli::Command root = nuv_cli::app::root_command(registry);
  words.insert(words.begin(), "nuv");
  auto parsed = nuv_cli::cli::parse(root, words, env);
  if (parsed) return {std::move(*parsed), std::nullopt};
  return {std::nullopt, parsed.error()};
}

// A word list that must not yield matches, and the kind of error it must yield.
struct FailureCase {
  std::string_view name;
  std::vector<std::string> words;
  ErrorKind kind;
};

// Help and version are kinds of ParseError here, so requests and mistakes share one table.
TEST(Parser, RequestsAndUsageErrors) {
  // Some rows depend on position. `version --version` fails because that flag belongs to the top
  // level, while a global flag counts as the same one on both sides of the command: `--json
  // version --json` is a repeat, and `-v version -q` a conflict. The width 65536 is one above the
  // largest 16-bit value, 65535.
  const FailureCase cases[] = {
      {"no argument shows help as an error", {}, ErrorKind::DisplayHelpOnMissingArgumentOrSubcommand},
      {"--json alone lacks a command", {"--json"}, ErrorKind::MissingSubcommand},
      {"short help", {"-h"}, ErrorKind::DisplayHelp},
      {"long help", {"--help"}, ErrorKind::DisplayHelp},
      {"help sub-command", {"help"}, ErrorKind::DisplayHelp},
      {"help of a command", {"help", "agent"}, ErrorKind::DisplayHelp},
      {"help of an unknown command", {"help", "bogus"}, ErrorKind::InvalidSubcommand},
      {"version", {"--version"}, ErrorKind::DisplayVersion},
      {"short version", {"-V"}, ErrorKind::DisplayVersion},
      {"version only on the top level", {"version", "--version"}, ErrorKind::UnknownArgument},
      {"unknown command", {"bogus"}, ErrorKind::InvalidSubcommand},
      {"unknown flag", {"--bogus", "version"}, ErrorKind::UnknownArgument},
      {"--json with --output", {"--json", "--output", "plain", "version"}, ErrorKind::ArgumentConflict},
      {"--log-level with -v", {"--log-level", "info", "-v", "version"}, ErrorKind::ArgumentConflict},
      {"--log-level with --quiet", {"version", "--quiet", "--log-level=info"}, ErrorKind::ArgumentConflict},
      {"-v with --quiet", {"-v", "version", "-q"}, ErrorKind::ArgumentConflict},
      {"unknown output value", {"--output", "yaml", "version"}, ErrorKind::InvalidValue},
      {"width out of range", {"--width", "65536", "version"}, ErrorKind::InvalidValue},
      {"width not a number", {"--width=wide", "version"}, ErrorKind::InvalidValue},
      {"missing value", {"version", "--profile"}, ErrorKind::MissingValue},
      {"switch given a value", {"--json=yes", "version"}, ErrorKind::UnexpectedValue},
      {"switch given twice", {"--json", "version", "--json"}, ErrorKind::RepeatedArgument},
      {"extra word after version", {"version", "extra"}, ErrorKind::UnknownArgument},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse_words(c.words);
    ASSERT_TRUE(parsed.error.has_value());
    EXPECT_EQ(parsed.error->kind, c.kind);
    EXPECT_FALSE(parsed.error->text.empty());
    // The text ends its own last line, so a caller can print it as it is.
    EXPECT_EQ(parsed.error->text.back(), '\n');
  }
}

TEST(Parser, LongHelpCarriesTheExitStatusTableAndShortHelpDoesNot) {
  const std::string long_help = parse_words({"--help"}).error->text;
  const std::string footer =
      "Exit status:\n  0  success\n  1  failure\n  2  usage\n  3  not implemented\n  4  config\n  5  check failed\n\n"
      "See docs/cli.md for details, error codes and environment variables.\n";
  // Stops here if the help is shorter than the footer; otherwise the unsigned subtraction below
  // would wrap to a huge offset and `substr` would throw.
  ASSERT_GE(long_help.size(), footer.size());
  EXPECT_EQ(long_help.substr(long_help.size() - footer.size()), footer);
  // The `help` command and `--help` must give the same long text, byte for byte; `-h` is the short
  // form.
  EXPECT_EQ(parse_words({"help"}).error->text, long_help);
  EXPECT_EQ(parse_words({"-h"}).error->text.find("Exit status:"), std::string::npos);
  EXPECT_EQ(parse_words({"--version"}).error->text, "nuv 0.0.1\n");
}

// The order is part of the contract: a newly registered command has to be added to this list at
// its place, and `help` stays last.
TEST(Parser, HelpListsCommandsInRegistrationOrderThenHelp) {
  const std::string help = parse_words({"-h"}).error->text;
  std::size_t last = 0;
  for (std::string_view name : {"state", "erd", "usage", "ci", "lsp", "agent", "lineage", "serve", "mcp", "doctor",
                                "config", "version", "completions", "help"}) {
    // The line break, two-space indent and trailing space tie the match to the start of a list
    // entry. A bare search for `ci` or `version` could stop inside a description or another word.
    const std::size_t at = help.find(std::string("\n  ") + std::string(name) + " ");
    ASSERT_NE(at, std::string::npos) << name;
    // Each entry must start after the previous one, so a single pass checks both presence and
    // order.
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

// A planned command still has a help page, with its milestone in brackets, but its pass-through
// words are left out of it.
TEST(Parser, PlannedCommandHelpShowsMilestoneAndHidesArgs) {
  const std::string help = parse_words({"help", "agent"}).error->text;
  EXPECT_NE(help.find("Analytics-engineering agent and skills [planned: M6 NUV Agent (v0.6.0)]"), std::string::npos);
  EXPECT_EQ(help.find("ARGS"), std::string::npos);
}

// The flags all follow the command, yet their values are read from the top-level matches. `-vv` is
// two uses of `-v` and gives 2, `-ojson` carries its value without a space, and `--width 0` shows
// that zero is within the range.
TEST(Parser, GlobalFlagsAnywhereClusteredAndAttached) {
  const Parsed parsed = parse_words({"version", "-vv", "-ojson", "--color=never", "--width", "0", "--profile", "dev"});
  ASSERT_TRUE(parsed.matches) << parsed.error->text;
  const nuv_cli::app::GlobalArgs globals = nuv_cli::app::GlobalArgs::from_arg_matches(*parsed.matches);
  EXPECT_EQ(globals.log.verbose, 2);
  EXPECT_EQ(globals.output.output, nuv_cli::output::Mode::Json);
  EXPECT_EQ(globals.output.color, nuv_cli::output::ColorChoice::Never);
  EXPECT_EQ(globals.output.width, 0);
  EXPECT_EQ(globals.profile, "dev");
  EXPECT_EQ(parsed.matches->subcommand()->first, "version");
}

// After `lsp` the words belong to that command, even those that look like global flags. `--json`
// therefore lands in `args` and the top-level switch stays off.
TEST(Parser, PassThroughWordsKeepHyphens) {
  const Parsed parsed = parse_words({"lsp", "--stdio", "x", "--json"});
  ASSERT_TRUE(parsed.matches) << parsed.error->text;
  const auto sub = parsed.matches->subcommand();
  // The extra parentheses keep the commas of the list from being read as further macro arguments.
  EXPECT_EQ(sub->second->get_many("args"), (std::vector<std::string>{"--stdio", "x", "--json"}));
  EXPECT_FALSE(parsed.matches->get_flag("json"));
}

// One option has a variable and no default, the other a default and no variable, so each source
// can be told apart in a single parse.
TEST(Parser, ValueSourcesOfEnvironmentAndDefaults) {
  nuv_cli::cli::Command root;
  root.name = "t";
  nuv_cli::cli::Arg dir;
  dir.id = "target-dir";
  dir.long_name = "target-dir";
  dir.env = "DBT_TARGET_PATH";
  root.arg(dir);
  nuv_cli::cli::Arg mode;
  mode.id = "mode";
  mode.long_name = "mode";
  mode.default_value = "fast";
  root.arg(mode);
  const std::vector<std::pair<std::string, std::string>> env{{"DBT_TARGET_PATH", "out"}};

  // The first word is the program name and is skipped, so this is a command line without
  // arguments.
  const std::vector<std::string> bare{"t"};
  auto from_env = nuv_cli::cli::parse(root, bare, env);
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->value_source("target-dir"), ValueSource::EnvVariable);
  EXPECT_EQ(from_env->get_one("target-dir"), "out");
  // A default counts as a value with a source of its own, which lets a caller tell it from one the
  // user gave.
  EXPECT_EQ(from_env->value_source("mode"), ValueSource::DefaultValue);

  // The variable is still set to `out` here; the flag's `x` must win and the reported source must
  // change with it.
  const std::vector<std::string> given{"t", "--target-dir", "x"};
  auto from_flag = nuv_cli::cli::parse(root, given, env);
  ASSERT_TRUE(from_flag);
  EXPECT_EQ(from_flag->value_source("target-dir"), ValueSource::CommandLine);
  EXPECT_EQ(from_flag->get_one("target-dir"), "x");

  // An empty variable counts as unset.
  const std::vector<std::pair<std::string, std::string>> empty{{"DBT_TARGET_PATH", ""}};
  auto from_empty = nuv_cli::cli::parse(root, bare, empty);
  ASSERT_TRUE(from_empty);
  // This option has no default, so with its variable empty it has no value at all, not an empty
  // one.
  EXPECT_FALSE(from_empty->contains("target-dir"));
}

// A switch takes no value on the command line, but its variable has to hold one: `true` and
// `false` are accepted, other text is refused.
TEST(Parser, ASwitchReadsTrueOrFalseFromItsVariable) {
  nuv_cli::cli::Command root;
  root.name = "t";
  nuv_cli::cli::Arg refresh;
  refresh.id = "full-refresh";
  refresh.long_name = "full-refresh";
  refresh.action = nuv_cli::cli::ArgAction::SetTrue;
  refresh.env = "DBT_FULL_REFRESH";
  root.arg(refresh);
  const std::vector<std::string> bare{"t"};
  const std::vector<std::string> given{"t", "--full-refresh"};
  // `source` is empty when neither the command line nor the variable set the switch.
  struct Case {
    std::string_view value;
    std::vector<std::string> words;
    bool on;
    std::optional<ValueSource> source;
  };
  // `false` in the variable leaves the switch off but still counts as set by the environment. With
  // the flag also given, the flag wins and the switch is on. An empty variable leaves no source.
  const Case cases[] = {
      {"true", bare, true, ValueSource::EnvVariable},
      {"false", bare, false, ValueSource::EnvVariable},
      {"false", given, true, ValueSource::CommandLine},
      {"", bare, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::pair<std::string, std::string>> env{{"DBT_FULL_REFRESH", std::string(c.value)}};
    auto parsed = nuv_cli::cli::parse(root, c.words, env);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get_flag("full-refresh"), c.on);
    EXPECT_EQ(parsed->value_source("full-refresh"), c.source);
  }
  const std::vector<std::pair<std::string, std::string>> yes{{"DBT_FULL_REFRESH", "yes"}};
  auto refused = nuv_cli::cli::parse(root, bare, yes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, nuv_cli::cli::ErrorKind::InvalidValue);
  // The inner `find` gives the first line break and the outer one the second, so just the first
  // two lines are compared and the usage text after them may change freely.
  EXPECT_EQ(refused.error().text.substr(0, refused.error().text.find('\n', refused.error().text.find('\n') + 1)),
            "error: invalid value 'yes' for '--full-refresh'\n  [possible values: true, false]");
}

// The positional is filled from behind `--` alone; in front of it, words are parsed as options or
// refused.
TEST(Parser, ALastPositionalTakesOnlyWhatFollowsTheDoubleDash) {
  nuv_cli::cli::Command root;
  root.name = "t";
  nuv_cli::cli::Arg verbose;
  verbose.id = "verbose";
  verbose.long_name = "verbose";
  verbose.action = nuv_cli::cli::ArgAction::SetTrue;
  root.arg(verbose);
  nuv_cli::cli::Arg passed;
  passed.id = "dbt-args";
  passed.value_name = "DBT_ARGS";
  passed.trailing = true;
  // `trailing` is set together with `last` so that the words after `--` are collected as a list,
  // including those starting with a hyphen.
  passed.last = true;
  root.arg(passed);
  const std::vector<std::pair<std::string, std::string>> env;

  // The first `--verbose` sets the switch. The second stands after `--`, so it is passed on as a
  // plain word and does not count as a repeat, which would be an error.
  const std::vector<std::string> after{"t", "--verbose", "--", "--threads", "8", "--verbose"};
  auto parsed = nuv_cli::cli::parse(root, after, env);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->get_many("dbt-args"), (std::vector<std::string>{"--threads", "8", "--verbose"}));
  EXPECT_TRUE(parsed->get_flag("verbose"));

  const std::vector<std::string> before{"t", "stray"};
  auto refused = nuv_cli::cli::parse(root, before, env);
  ASSERT_FALSE(refused);
  // The whole message is compared, so the usage line must show where the words belong: `[--
  // <DBT_ARGS>...]`.
  EXPECT_EQ(refused.error().text,
            "error: unexpected argument 'stray' found\n\nUsage: t [OPTIONS] [-- <DBT_ARGS>...]\n\nFor more information, "
            "try '--help'.\n");
  // An unknown option before `--` is an error too, not the first word for dbt.
  for (const std::string_view unknown : {"--dry-run", "-x"}) {
    const std::vector<std::string> words{"t", std::string(unknown)};
    auto unknown_option = nuv_cli::cli::parse(root, words, env);
    ASSERT_FALSE(unknown_option) << unknown;
    EXPECT_EQ(unknown_option.error().kind, nuv_cli::cli::ErrorKind::UnknownArgument);
  }
}

}  // namespace
