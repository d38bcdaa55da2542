// The retry record's life: what a command line keeps and withholds, how the kept line is shown,
// what a run left to retry, records kept by older programs, and the file on disk.

#include "commands/state/retry/command.hpp"
#include "commands/state/run/options.hpp"
#include "commands/state/test/command.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace retry = nuv_cli::commands::state_retry;
namespace executor = nuv_sdk::contracts::executor;
namespace fs = std::filesystem;
using nuv_cli::commands::state_run::RunKind;
using Words = std::vector<std::string>;

// A file that can't be opened gives an empty string rather than an error, so callers compare the
// text with something non-empty or check that the file exists by other means. Binary mode keeps
// the bytes as they are on disk.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory of its own with a state database path in it. The database itself is
// never created here: the record's place is derived from the path alone.
class RetryRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test's name does so
    // for tests within one process. Anything left under the same name is removed first, because
    // several tests depend on starting without a record.
    dir_ = fs::temp_directory_path() / ("nuv-cli-retry-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    settings_.state_db = {(dir_ / "state.db").string(), nuv_cli::commands::origin::Default{}};
  }
  void TearDown() override {
    // The overload that takes an error code keeps a failed removal from throwing out of the
    // teardown.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The record `keep_last_run` keeps for `nuv state build {words}` in this environment.
  std::optional<retry::KeptRun> keep(Words words, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const nuv_cli::cli::Command definition = nuv_cli::commands::state_run::run_command(RunKind::Build);
    // The parser expects the command's own name as the first word, so it is put in front of the
    // words under test.
    words.insert(words.begin(), "build");
    auto matches = nuv_cli::cli::parse(definition, words, env);
    EXPECT_TRUE(matches) << (matches ? "" : matches.error().text);
    // An empty result also comes back for a dry run, so the expectation above is what tells a line
    // that didn't parse from one that was deliberately not kept.
    if (!matches) return std::nullopt;
    return retry::keep_last_run(definition, *matches, settings_);
  }

  // The record lies beside the database and is named after it: `state.db` gives
  // `state.db.last-run.json`.
  fs::path record_path() const { return dir_ / "state.db.last-run.json"; }

  fs::path dir_;
  nuv_cli::commands::DbtSettings settings_;
};

// An empty `want` means the whole line is refused, which differs from a `SplitArgs` with two empty
// lists: that is the right answer for a line without words.
struct SplitCase {
  std::string_view name;
  Words words;
  std::optional<retry::SplitArgs> want;
};

TEST(SplitKeptArgs, KeepsHarmlessValuesAndWithholdsTheRest) {
  // The first list of `SplitArgs` holds words to keep, the second the names of what was withheld,
  // without dashes. `--` stands there for everything after it, so `--vars {key: secret} --
  // --threads 8` leaves only `vars` and `--`. A `--` with nothing behind it withholds nothing and
  // isn't named.
  const SplitCase cases[] = {
      {"select, vars and dbt's arguments",
       {"--select", "orders", "--vars", "{key: secret}", "--", "--threads", "8"},
       retry::SplitArgs{{"--select", "orders"}, {"vars", "--"}}},
      {"flags are kept as they are", {"--dry-run", "--full-refresh"}, retry::SplitArgs{{"--dry-run", "--full-refresh"}, {}}},
      {"a withheld option twice is named once",
       {"--vars", "a", "--target", "prod", "--vars", "b"},
       retry::SplitArgs{{"--target", "prod"}, {"vars"}}},
      {"a kept option twice keeps both values",
       {"--select", "a", "--select", "b"},
       retry::SplitArgs{{"--select", "a", "--select", "b"}, {}}},
      {"a kept value is taken as it is", {"--select", "--odd"}, retry::SplitArgs{{"--select", "--odd"}, {}}},
      {"nothing after --", {"--dry-run", "--"}, retry::SplitArgs{{"--dry-run"}, {}}},
      {"a withheld option at the end", {"--vars"}, retry::SplitArgs{{}, {"vars"}}},
      {"every kept option", {"--state-db", "x.db", "--dbt", "/opt/dbt", "--sources", "s.json"},
       retry::SplitArgs{{"--state-db", "x.db", "--dbt", "/opt/dbt", "--sources", "s.json"}, {}}},
      {"nothing", {}, retry::SplitArgs{}},
      {"a short option", {"-s", "orders"}, std::nullopt},
      {"an unknown option", {"--yes"}, std::nullopt},
      {"a bare word", {"orders"}, std::nullopt},
      {"a lone dash", {"-"}, std::nullopt},
      {"a kept option without its value", {"--select"}, std::nullopt},
  };
  // The definition tells which options exist and which take a value; that is how `--odd` after
  // `--select` is read as a value and not as an unknown option.
  const nuv_cli::cli::Command definition = nuv_cli::commands::state_run::run_command(RunKind::Build);
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry::split_kept_args(definition, c.words), c.want);
  }
}

// Three sources meet here: typed options that may be kept, typed ones that must not be, and
// variables. Only the first leave values in the record, the second leave their names, and the
// variables leave nothing.
TEST_F(RetryRecordTest, KeepsWhatWasTypedInTheDefinitionsOrder) {
  const auto kept =
      keep({"--vars", "{password: hunter2}", "--full-refresh", "--select", "orders", "--select", "customers",
            "--dbt-output", "capture", "--", "--threads", "8"},
           {{"DBT_TARGET", "prod"}, {"DBT_PROFILES_DIR", "/etc/dbt"}});
  // A fatal check, as the lines below dereference the result.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->record.command, "build");
  // `--full-refresh` was typed before `--select` but comes last here, while the two values of
  // `--select` stay in the order they were typed.
  EXPECT_EQ(kept->record.args,
            (Words{"--select", "orders", "--select", "customers", "--dbt-output", "capture", "--full-refresh"}));
  EXPECT_EQ(kept->record.withheld, (Words{"vars", "--"}));
  // Outcome, scope and run id are unknown until the run ends; `finish_last_run` fills them in.
  EXPECT_FALSE(kept->record.outcome);
  EXPECT_FALSE(kept->record.scope);
  EXPECT_FALSE(kept->record.run_id);
  EXPECT_EQ(kept->path, record_path());

  // Written at once, privately, without a line feed at the end and without the secret.
  const std::string text = read_text(record_path());
  EXPECT_EQ(text, retry::last_run_text(kept->record));
  EXPECT_NE(text.back(), '\n');
  // The value of `--vars` and the arguments after `--` must not reach the disk in any field, so
  // the raw text is searched instead of the parsed record.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("threads"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(record_path().c_str(), &info), 0);
  // The mask drops the file type bits. Only the owner may read or write the record.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Withheld options come after the kept ones, with a quoted placeholder, since an unquoted `<`
  // would be a redirection to a shell.
  EXPECT_EQ(retry::last_command_line(kept->record),
            "nuv state build --select orders --select customers --dbt-output capture --full-refresh --vars "
            "'<not kept>' -- '<not kept>'");
}

// A retry reads the environment anew, so a value kept from a variable would freeze what was set at
// the time. A typed option is kept even when a variable names the same setting: `--target prod`
// wins over `DBT_TARGET=dev`.
TEST_F(RetryRecordTest, OptionsFromVariablesAreTakenAgainNotKept) {
  const auto from_env = keep({}, {{"DBT_TARGET", "prod"}, {"DBT_FULL_REFRESH", "true"}});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->record.args, Words{});
  const auto typed = keep({"--target", "prod"}, {{"DBT_TARGET", "dev"}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->record.args, (Words{"--target", "prod"}));
}

// `keep_last_run` returns nothing for a dry run and doesn't touch the file, so looking at a plan
// doesn't lose the command that could be retried.
TEST_F(RetryRecordTest, ADryRunLeavesTheEarlierRecord) {
  ASSERT_TRUE(keep({"--select", "orders"}));
  const std::string before = read_text(record_path());
  EXPECT_FALSE(keep({"--dry-run", "--select", "customers"}));
  EXPECT_EQ(read_text(record_path()), before);
}

TEST_F(RetryRecordTest, FinishingAddsOutcomeScopeAndRunId) {
  auto kept = keep({"--select", "orders"});
  ASSERT_TRUE(kept);
  // The three lists are the nodes that failed, the nodes that didn't run, and the sources whose
  // checks failed.
  retry::LastOutcome outcome{{"model.shop.orders"}, {}, {}};
  retry::finish_last_run(std::move(*kept), outcome, "shop/dev", "run-1");
  // Read back from disk, because `finish_last_run` takes the record over and what matters is what
  // it wrote.
  const auto read = retry::read_last_run(read_text(record_path()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->outcome, outcome);
  EXPECT_EQ(read->scope, "shop/dev");
  EXPECT_EQ(read->run_id, "run-1");
}

// A command refused by a run's lock keeps its own line, naming that run; the run, as it ends,
// leaves the line as it is and gives its outcome to the holder it names, and so does it for the
// record of a second command refused meanwhile, which names the same holder.
TEST_F(RetryRecordTest, ARefusedCommandNamesTheHolderWhichFinishesIntoIt) {
  auto holder = keep({"--full-refresh"});
  ASSERT_TRUE(holder);
  const nuv_cli::cli::Command definition = nuv_cli::commands::state_run::run_command(RunKind::Build);
  // The first refusal finds the holder's own record in the file; the second finds the record of
  // the first refused command and must take the holder from it, not name that command as the
  // holder.
  for (const Words& refused : {Words{"build", "--select", "orders"}, Words{"build", "--select", "customers"}}) {
    auto matches = nuv_cli::cli::parse(definition, refused, {});
    ASSERT_TRUE(matches);
    retry::keep_refused_run(definition, *matches, settings_);
  }
  const auto kept = retry::read_last_run(read_text(record_path()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->args, (Words{"--select", "customers"}));
  ASSERT_TRUE(kept->lock_holder);
  // The comparison is with the record the holder still has in memory, since its file has been
  // replaced by then.
  EXPECT_TRUE(retry::is_holder(*kept->lock_holder, holder->record));
  EXPECT_FALSE(kept->lock_holder->outcome);

  const retry::LastOutcome outcome{{"model.shop.orders"}, {"model.shop.revenue"}, {}};
  // A copy is passed, so `holder` stays usable. The file now belongs to the refused command, and
  // the outcome has to go into its `lock_holder` part.
  retry::finish_last_run(*holder, outcome, "shop/dev", "run-1");
  const auto finished = retry::read_last_run(read_text(record_path()));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->args, (Words{"--select", "customers"}));
  EXPECT_FALSE(finished->outcome);
  ASSERT_TRUE(finished->lock_holder);
  EXPECT_EQ(finished->lock_holder->outcome, outcome);
  // `holder_record` turns the holder part back into a record of its own, with the holder's
  // arguments and not those of the refused command.
  EXPECT_EQ(retry::holder_record(*finished->lock_holder).args, (Words{"--full-refresh"}));

  // Another run that isn't the holder leaves the record alone.
  auto other = keep({"--select", "x"});
  ASSERT_TRUE(other);
  // `keep` has just replaced the file with the record of `other`, so the finished one is put back
  // before `other` ends.
  ASSERT_TRUE(retry::write_last_run(record_path(), *finished));
  retry::finish_last_run(*other, {}, "shop/dev", "run-2");
  const auto left = retry::read_last_run(read_text(record_path()));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, *finished);
}

TEST_F(RetryRecordTest, WritingCreatesTheDirectoryAndAFailureKeepsTheOldFile) {
  retry::LastRun record;
  record.command = "run";
  // Neither `a` nor `a/b` exists yet.
  const fs::path nested = dir_ / "a/b/state.db.last-run.json";
  ASSERT_TRUE(retry::write_last_run(nested, record));
  EXPECT_EQ(read_text(nested), retry::last_run_text(record));

  // A directory in the record's place can't be replaced: the error comes back and no
  // temporary file is left behind.
  fs::create_directories(dir_ / "taken/inside");
  EXPECT_FALSE(retry::write_last_run(dir_ / "taken", record));
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // A directory iterator gives its entries in no particular order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Words{"a", "taken"}));
}

// Makes a node with only the two fields the outcome is judged by; failed checks are chained on
// where a case needs them.
executor::NodeExecution ran(std::string id, executor::NodeExecutionStatus status) {
  executor::NodeExecution node;
  node.unique_id = std::move(id);
  node.status = status;
  return node;
}

struct OutcomeCase {
  std::string_view name;
  bool recorded;
  retry::LastOutcome want;
};

// If a run was recorded, what succeeded needs no retry; if it wasn't, that work is lost to the
// state and goes into the first list as well. Nodes that didn't run stay in the second list either
// way.
TEST(LastOutcomeOf, RecordedRunsRetryWhatFailedUnrecordedOnesEverything) {
  executor::ExecutionReport execution;
  // `model.shop.b` appears twice and ahead of `model.shop.a`: the result must name it once and be
  // sorted. `model.shop.c` was built, but its failed check `t1` makes it count as failed.
  execution.nodes = {
      ran("model.shop.b", executor::NodeExecutionStatus::Failed),
      ran("model.shop.a", executor::NodeExecutionStatus::Succeeded),
      ran("model.shop.c", executor::NodeExecutionStatus::Succeeded).with_checks_failed({"t1"}),
      ran("model.shop.d", executor::NodeExecutionStatus::NotRun),
      ran("model.shop.b", executor::NodeExecutionStatus::Failed),
  };
  execution.sources = {
      ran("source.shop.raw.x", executor::NodeExecutionStatus::Succeeded),
      ran("source.shop.raw.y", executor::NodeExecutionStatus::Succeeded).with_checks_failed({"t2"}),
  };
  // Reused nodes whose tests ran: judged by their tests as built nodes are.
  execution.tested = {
      ran("model.shop.e", executor::NodeExecutionStatus::Failed).with_checks_failed({"t3"}),
      ran("model.shop.f", executor::NodeExecutionStatus::Succeeded),
      ran("model.shop.g", executor::NodeExecutionStatus::NotRun),
  };
  const OutcomeCase cases[] = {
      {"recorded",
       true,
       {{"model.shop.b", "model.shop.c", "model.shop.e"}, {"model.shop.d", "model.shop.g"}, {"source.shop.raw.y"}}},
      {"not recorded",
       false,
       {{"model.shop.a", "model.shop.b", "model.shop.c", "model.shop.e", "model.shop.f"},
        {"model.shop.d", "model.shop.g"},
        {"source.shop.raw.x", "source.shop.raw.y"}}},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry::LastOutcome::of(execution, c.recorded), c.want);
  }
  EXPECT_TRUE(retry::LastOutcome::of(executor::ExecutionReport{}, true).empty());
}

// The fixed time lets whole records be compared, and it is the same one the JSON texts of the
// dashboard test carry. The schema version keeps its default, the current one.
retry::LastRun record_of(std::string command, Words args, Words withheld = {}) {
  retry::LastRun record;
  record.command = std::move(command);
  record.args = std::move(args);
  record.withheld = std::move(withheld);
  record.recorded_at = *nuv_core::state::Timestamp::parse("2026-03-01T09:30:00Z");
  return record;
}

// One record and its four renderings: the line as kept, the line with sensitive values redacted,
// and the hint for a plain retry and for `--failed`.
struct DisplayCase {
  std::string_view name;
  retry::LastRun record;
  std::string last_command_line;
  std::string retry_command_line;
  std::string retry_hint;
  std::string retry_hint_failed;
};

TEST(RetryDisplay, KeptLinesWithPlaceholders) {
  // `/srv/my target` is kept and shown in the first line but redacted in the second. The hints
  // name only what was withheld, because the user has to supply that again; with nothing withheld
  // the bare command is enough.
  const DisplayCase cases[] = {
      {"vars and dbt arguments withheld",
       record_of("build", {"--select", "orders+", "--target-dir", "/srv/my target", "--dry-run"}, {"vars", "--"}),
       "nuv state build --select orders+ --target-dir '/srv/my target' --dry-run --vars '<not kept>' -- '<not kept>'",
       "nuv state build --select orders+ --target-dir '<redacted>' --dry-run --vars '<redacted>' -- '<redacted>'",
       "nuv state retry --vars '<value>' -- '<dbt arguments>'",
       "nuv state retry --failed --vars '<value>' -- '<dbt arguments>'"},
      {"nothing withheld", record_of("test", {"--select", "it's"}), "nuv state test --select 'it'\\''s'",
       "nuv state test --select 'it'\\''s'", "nuv state retry", "nuv state retry --failed"},
      {"an empty value", record_of("run", {"--exclude", ""}), "nuv state run --exclude ''", "nuv state run --exclude ''",
       "nuv state retry", "nuv state retry --failed"},
  };
  for (const DisplayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry::last_command_line(c.record), c.last_command_line);
    EXPECT_EQ(retry::retry_command_line(c.record), c.retry_command_line);
    EXPECT_EQ(retry::retry_hint(c.record, false), c.retry_hint);
    EXPECT_EQ(retry::retry_hint(c.record, true), c.retry_hint_failed);
  }
}

TEST(RetryDisplay, RedactedArguments) {
  // Everything after `--` shrinks to a single `<redacted>`, so not even the number of arguments
  // shows. Names such as the selection and the environment stay readable, while paths don't.
  EXPECT_EQ(retry::redact_args(Words{"--select", "a", "--target-dir", "/x", "--dry-run", "--environment", "prod", "--",
                                     "--threads", "8"}),
            (Words{"--select", "a", "--target-dir", "<redacted>", "--dry-run", "--environment", "prod", "--",
                   "<redacted>"}));
  EXPECT_EQ(retry::redact_args(Words{"--resource-type", "model", "--dbt", "/opt/dbt"}),
            (Words{"--resource-type", "model", "--dbt", "<redacted>"}));
  // `--` is given first but printed last, as options placed after it would be taken for dbt's
  // arguments. It gets the second placeholder, the options get the first.
  EXPECT_EQ(retry::command_line(Words{"--", "vars", "profile"}, "V", "D"),
            (Words{"--vars", "V", "--profile", "V", "--", "D"}));
}

// The words a POSIX shell makes of `line`.
Words shell_split(const std::string& line) {
  const fs::path script = fs::temp_directory_path() / ("nuv-cli-split-" + std::to_string(::getpid()) + ".sh");
  // `set --` makes the shell parse the line into its positional parameters. Each is printed with a
  // NUL behind it, the one byte a shell word can't contain, so empty words and line feeds survive.
  // The temporary stream closes at the end of the statement, which puts the script on disk before
  // the shell reads it.
  std::ofstream(script) << "set -- " << line << "\nfor word in \"$@\"; do printf '%s\\0' \"$word\"; done\n";
  FILE* pipe = ::popen(("/bin/sh " + script.string()).c_str(), "r");
  std::string out;
  char buffer[256];
  // If the shell can't be started, the output stays empty and the caller's comparison fails.
  while (pipe != nullptr) {
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, pipe);
    if (read == 0) break;
    out.append(buffer, read);
  }
  if (pipe != nullptr) ::pclose(pipe);
  fs::remove(script);
  Words words;
  std::size_t start = 0;
  // Each NUL ends a word, so two in a row give an empty one: `a\0\0` becomes `a` and an empty
  // word.
  for (std::size_t end = out.find('\0'); end != std::string::npos; end = out.find('\0', start)) {
    words.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

TEST(RetryDisplay, AShellSplitsTheLineBackIntoTheSameWords) {
  // The values hold what a shell would otherwise act on: blanks, both quotes, expansions, a
  // backslash, a glob, a semicolon, a line feed and an empty word.
  const Words args = {"--select", "orders+", "--target-dir", "/tmp/a b/it's", "--exclude", "$HOME `id` \\ \"q\"",
                      "--select", "", "--environment", "préprod;*", "--target", "x\ty\nz"};
  const std::string line = retry::last_command_line(record_of("build", args, {"vars"}));
  Words want = {"nuv", "state", "build"};
  want.insert(want.end(), args.begin(), args.end());
  want.insert(want.end(), {"--vars", "<not kept>"});
  EXPECT_EQ(shell_split(line), want);
}

TEST(RetryDisplay, AWordWithANulIsShownUnquoted) {
  // The lengths are given because a plain literal would end at its NUL. One such word leaves the
  // whole line unquoted: `a b` loses its quotes too, though it has them in the next check.
  EXPECT_EQ(retry::shell_words(Words{"a b", std::string("x\0y", 3)}), std::string("a b x\0y", 7));
  EXPECT_EQ(retry::shell_words(Words{"a b", "c"}), "'a b' c");
}

TEST(UpgradeLastRun, OlderRecordsAreSplitAgain) {
  const std::optional<nuv_cli::cli::Command> build = retry::definition_of("build");
  ASSERT_TRUE(build);
  // The version alone decides: a current record isn't split again, even with `--vars` among its
  // arguments.
  retry::LastRun current = record_of("build", {"--vars", "x"});
  EXPECT_TRUE(std::holds_alternative<retry::Current>(retry::upgrade_last_run(current, build)));

  for (const std::uint32_t minor : {0u, 1u, 2u}) {
    SCOPED_TRACE(minor);
    // The old `profile` entry doesn't survive, as the withheld list is made anew from the
    // arguments.
    retry::LastRun old = record_of("build", {"--select", "orders", "--vars", "{secret: 1}", "--", "--threads", "4"},
                                   {"profile"});
    old.schema_version = {1, minor};
    old.outcome = retry::LastOutcome{{"model.shop.orders"}, {}, {}};
    old.scope = "shop/dev";
    old.run_id = "r1";
    const retry::Upgrade upgrade = retry::upgrade_last_run(old, build);
    ASSERT_TRUE(std::holds_alternative<retry::Upgraded>(upgrade));
    // Starting from a copy of the old record demands that outcome, scope, run id and time come
    // through the upgrade unchanged.
    retry::LastRun want = old;
    want.schema_version = retry::k_last_run_schema_version;
    want.args = {"--select", "orders"};
    want.withheld = {"vars", "--"};
    EXPECT_EQ(std::get<retry::Upgraded>(upgrade).record, want);

    // Without a definition the old arguments can't be split into kept and withheld, so the record
    // is given up rather than passed on with a possible secret. An option the definition doesn't
    // know has the same effect.
    EXPECT_TRUE(std::holds_alternative<retry::Unreadable>(retry::upgrade_last_run(old, std::nullopt)));
    old.args = {"--no-such-option"};
    EXPECT_TRUE(std::holds_alternative<retry::Unreadable>(retry::upgrade_last_run(old, build)));
  }
  EXPECT_FALSE(retry::definition_of("reset"));
  EXPECT_EQ(retry::definition_of("test"), nuv_cli::commands::state_test::test_command());
}

TEST_F(RetryRecordTest, TheDashboardsReaderGivesNothingForWhatItCantUse) {
  const fs::path state_db = dir_ / "state.db";
  EXPECT_FALSE(retry::last_run(state_db));  // no file: nothing, silently

  // Each call replaces the whole file and closes it before the reader opens it.
  const auto write = [&](std::string_view text) { std::ofstream(record_path(), std::ios::binary) << text; };
  // Well formed but for its version: 1.4 is newer than the 1.3 this program writes, and the next
  // text has a newer major version.
  write(R"({"schema_version":{"major":1,"minor":4},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_FALSE(retry::last_run(state_db));
  write(R"({"schema_version":{"major":2,"minor":0},"command":"run","args":[],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_FALSE(retry::last_run(state_db));
  // The version is right this time, but `recorded_at` is absent.
  write(R"({"schema_version":{"major":1,"minor":3},"command":"run","args":[]})");
  EXPECT_FALSE(retry::last_run(state_db));
  write("not json");
  EXPECT_FALSE(retry::last_run(state_db));
  // An older version, so the arguments are split again, and `--bogus` makes that fail.
  write(R"({"schema_version":{"major":1,"minor":1},"command":"run","args":["--bogus"],"recorded_at":"2026-03-01T09:30:00Z"})");
  EXPECT_FALSE(retry::last_run(state_db));

  // A 1.2 record that kept the value of --vars reads as 1.3 without it; the file stays as it is.
  const std::string old =
      R"({"schema_version":{"major":1,"minor":2},"command":"run","args":["--vars","{k: v}","--select","a"],)"
      R"("recorded_at":"2026-03-01T09:30:00Z","later":[1,{"x":null}],"outcome":null,"scope":null})";
  write(old);
  const std::optional<retry::LastRun> read = retry::last_run(state_db);
  ASSERT_TRUE(read);
  // Comparing the whole record shows that the unknown field `later` is ignored and that a null
  // outcome or scope reads as an absent one.
  EXPECT_EQ(*read, ([] {
              retry::LastRun want = record_of("run", {"--select", "a"}, {"vars"});
              return want;
            }()));
  // The upgrade happens in memory only; the reader never writes it back.
  EXPECT_EQ(read_text(record_path()), old);
}

}  // namespace
