/*
 * Runs the application flow inside the test process, with buffers or failing writers in place of
 * the real streams. Most flow tests register a FakeModule, whose body decides the outcome and
 * whose Seen record shows what reached the command; they then compare status, output and error
 * text. ConfigDir adds a real nuv.toml on disk. The remaining tests compare the command line
 * parser with a parse against the full definition and check the registry's rules.
 */
#include <nuv_cli/app.hpp>
#include <nuv_cli/commands/registry.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

namespace {

using nuv_cli::exit::CliError;
using nuv_cli::exit::ExitCode;

std::string golden_version_envelope() {
  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  // An empty result stands for an unset variable or an unreadable file, and the caller must check
  // for it before comparing.
  if (source_dir == nullptr) return {};
  std::ifstream in(std::string(source_dir) + "/crates/nuv-cli/tests/golden/version_envelope.json", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InProcess, VersionEnvelopeFromABuffer) {
  const std::string golden = golden_version_envelope();
  ASSERT_FALSE(golden.empty());
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  nuv_cli::io::BufferWriter out;
  nuv_cli::io::BufferWriter err;
  // The environment is given both buffers, so they have to be declared before it and outlive the
  // run.
  const nuv_cli::app::Environment environment = nuv_cli::app::in_process_environment(out, err);
  const std::vector<std::string> args{"nuv", "version", "--json"};
  EXPECT_EQ(nuv_cli::app::run(registry, args, environment), ExitCode::Success);
  EXPECT_EQ(out.text(), golden);
  EXPECT_EQ(err.text(), "");
}

TEST(InProcess, TrailingJsonIsHoistedOutOfPassThroughWords) {
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  nuv_cli::io::BufferWriter out;
  nuv_cli::io::BufferWriter err;
  // --json comes after pass-through words, so without hoisting it would be handed to `usage` as a
  // word and the output would not be JSON.
  const std::vector<std::string> args{"nuv", "usage", "a", "b", "--json"};
  EXPECT_EQ(nuv_cli::app::run(registry, args, nuv_cli::app::in_process_environment(out, err)),
            ExitCode::NotImplemented);
  EXPECT_NE(out.text().find("\"command\": \"usage\""), std::string::npos);
  EXPECT_NE(out.text().find("\"code\": \"NUV-E0003\""), std::string::npos);
  EXPECT_EQ(err.text(), "");
}

// Smallest report that both output forms accept: "Fake" as text and {"ok": true} as the JSON
// result. Its id is "fake.report" while the command is "fake", so a test can see which of them the
// envelope carries.
struct FakeReport {
  static constexpr std::string_view k_command_id = "fake.report";
  [[nodiscard]] nuv_cli::present::view::ViewNode view() const { return {nuv_cli::present::view::Heading{"Fake"}}; }
  void write_json(nuv_core::json::Writer& out) const { out.begin_object().key("ok").boolean(true).end_object(); }
};

// What a fake command saw of its context.
struct Seen {
  bool ran = false;
  bool progress = false;
  std::optional<nuv_cli::module::ConfigFailure> config_failure;
};

// Command whose behaviour is supplied by the test. The record behind `seen` is not owned and must
// outlive the module.
class FakeModule final : public nuv_cli::module::Module {
 public:
  using Body = std::function<std::expected<void, CliError>(nuv_cli::module::Context&)>;
  FakeModule(std::string name, Body body, Seen* seen, bool accepts = false)
      : name_(std::move(name)), body_(std::move(body)), seen_(seen), accepts_(accepts) {}

  [[nodiscard]] nuv_cli::cli::Command command() const override {
    nuv_cli::cli::Command command;
    command.name = name_;
    return command;
  }
  [[nodiscard]] bool accepts_config_failure() const override { return accepts_; }
  [[nodiscard]] std::expected<void, CliError> run(const nuv_cli::cli::Matches&,
                                                  nuv_cli::module::Context& context) const override {
    // run is const, so observations go through the pointer and not into members. They are stored
    // before the body runs, so they are kept even when the body fails.
    seen_->ran = true;
    seen_->progress = context.progress;
    seen_->config_failure = context.config_failure;
    return body_(context);
  }

 private:
  std::string name_;
  Body body_;
  Seen* seen_;
  bool accepts_;
};

// Standard output whose reader is gone, or whose disk is full.
class FailingWriter final : public nuv_cli::io::ByteWriter {
 public:
  explicit FailingWriter(int os_error) : os_error_(os_error) {}
  std::expected<void, nuv_cli::io::IoError> write_all(std::string_view) override {
    // The bytes are dropped and the chosen errno is returned. flush succeeds, so the failure is
    // met on the write itself.
    return std::unexpected(nuv_cli::io::from_errno(os_error_));
  }
  std::expected<void, nuv_cli::io::IoError> flush() override { return {}; }

 private:
  int os_error_;
};

// Shared failure with a hint, so that the tests can check code, message and hint in both output
// forms.
CliError check_failure() {
  return CliError::make(ExitCode::CheckFailed, "NUV-E0501", "2 checks failed").with_hint("see above");
}

struct FlowRun {
  ExitCode status;
  std::string out;
  std::string err;
};

// Registers one fake command, runs it with no configuration directory and collects the result.
// With `out_override` the output goes to that writer, and FlowRun::out stays empty.
FlowRun run_fake(FakeModule::Body body, std::vector<std::string> args, Seen& seen,
                 nuv_cli::io::ByteWriter* out_override = nullptr) {
  nuv_cli::module::Registry registry;
  EXPECT_TRUE(registry.register_module(std::make_unique<FakeModule>("fake", std::move(body), &seen)));
  nuv_cli::io::BufferWriter out;
  nuv_cli::io::BufferWriter err;
  nuv_cli::io::ByteWriter& stdout_writer = out_override != nullptr ? *out_override : out;
  const nuv_cli::app::Environment environment{{},  {},    std::nullopt, std::nullopt, stdout_writer,
                                              err, false, false,        true,         true};
  // The application expects the program name as first word, which the tests leave out of their
  // lists.
  args.insert(args.begin(), "nuv");
  const ExitCode status = nuv_cli::app::run(registry, args, environment);
  return {status, out.text(), err.text()};
}

// emit_failed takes the report together with its failure and returns the error that the command
// must pass on. Dropping that return value would lose the failure status.
const auto k_emit_then_fail = [](nuv_cli::module::Context& context) -> std::expected<void, CliError> {
  return std::unexpected(context.emit_failed(FakeReport{}, check_failure()));
};
const auto k_emit = [](nuv_cli::module::Context& context) -> std::expected<void, CliError> {
  return context.emit(FakeReport{});
};

TEST(Flow, ReportWithItsFailureInJsonModeIsOneEnvelope) {
  Seen seen;
  const FlowRun run = run_fake(k_emit_then_fail, {"--json", "fake"}, seen);
  EXPECT_EQ(run.status, ExitCode::CheckFailed);
  EXPECT_EQ(run.err, "");
  // The result and the diagnostic share one envelope, so a consumer reads a single JSON document
  // even when the command failed. "command" holds the report's id, not the name typed.
  EXPECT_EQ(run.out,
            "{\n  \"schema_version\": {\n    \"major\": 1,\n    \"minor\": 0\n  },\n  \"command\": \"fake.report\",\n"
            "  \"nuv_version\": \"0.0.1\",\n  \"result\": {\n    \"ok\": true\n  },\n  \"diagnostics\": [\n    {\n"
            "      \"level\": \"error\",\n      \"code\": \"NUV-E0501\",\n      \"message\": \"2 checks failed\",\n"
            "      \"hint\": \"see above\"\n    }\n  ]\n}\n");
}

TEST(Flow, ReportWithItsFailureInPlainModeGoesToBothStreams) {
  Seen seen;
  const FlowRun run = run_fake(k_emit_then_fail, {"fake"}, seen);
  EXPECT_EQ(run.status, ExitCode::CheckFailed);
  // In plain mode the report is still shown on standard output, and only the failure goes to
  // standard error.
  EXPECT_EQ(run.out, "Fake\n");
  EXPECT_EQ(run.err, "error[NUV-E0501]: 2 checks failed\n  hint: see above\n");
}

TEST(Flow, ClosedPipe) {
  // On success a closed pipe ends quietly with status 0.
  Seen seen;
  FailingWriter pipe(EPIPE);
  const FlowRun ok = run_fake(k_emit, {"fake"}, seen, &pipe);
  EXPECT_EQ(ok.status, ExitCode::Success);
  EXPECT_EQ(ok.err, "");
  // A failed command keeps its failure status, in plain and in json mode alike.
  for (const char* mode : {"--output=plain", "--json"}) {
    SCOPED_TRACE(mode);
    const FlowRun failed = run_fake(k_emit_then_fail, {mode, "fake"}, seen, &pipe);
    EXPECT_EQ(failed.status, ExitCode::CheckFailed);
    // In JSON mode the failure would normally sit in the envelope. With the pipe closed the
    // envelope cannot be delivered, so the failure is written to standard error as text.
    EXPECT_EQ(failed.err, "error[NUV-E0501]: 2 checks failed\n  hint: see above\n");
  }
}

TEST(Flow, DiskFullIsReportedOnStandardErrorEvenInJsonMode) {
  Seen seen;
  FailingWriter full(ENOSPC);
  const FlowRun run = run_fake(k_emit, {"--json", "fake"}, seen, &full);
  // Unlike a closed pipe, a full disk means lost output, so a command that succeeded still ends
  // with a failure status.
  EXPECT_EQ(run.status, ExitCode::Failure);
  EXPECT_EQ(run.err, "error[NUV-E0001]: failed to write output: No space left on device\n");
}

TEST(Flow, ProgressFollowsTheLogLevel) {
  const struct {
    std::vector<std::string> args;
    bool progress;
  } cases[] = {
      {{"fake"}, true},
      {{"--quiet", "fake"}, false},
      {{"fake", "-v"}, true},
      {{"--log-level", "off", "fake"}, false},
      {{"--log-level=trace", "fake"}, true},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps `ran` and `progress` from carrying over from the previous
    // one.
    Seen seen;
    const FlowRun run = run_fake(k_emit, c.args, seen);
    EXPECT_EQ(run.status, ExitCode::Success);
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.progress, c.progress) << c.args.front();
  }
}

TEST(Flow, FailureMessagesOnStandardErrorAreDisplaySafe) {
  Seen seen;
  const FlowRun run = run_fake(
      [](nuv_cli::module::Context&) -> std::expected<void, CliError> {
        return std::unexpected(
            CliError::make(ExitCode::Failure, "NUV-E0201", "bad name `x\x1b[2J`").with_hint("a\x07"));
      },
      {"fake"}, seen);
  // Escape (0x1b) and bell (0x07) each become U+FFFD, whose UTF-8 bytes are EF BF BD. The rest of
  // the sequence, "[2J", stays as harmless visible text.
  EXPECT_EQ(run.err, "error[NUV-E0201]: bad name `x\xEF\xBF\xBD[2J`\n  hint: a\xEF\xBF\xBD\n");
}

// A temporary working directory holding one nuv.toml.
class ConfigDir : public ::testing::Test {
 protected:
  // Must be called before run_in_dir, because it is what sets dir_. The process id and test name
  // keep concurrent test processes apart.
  void write_config(std::string_view text) {
    dir_ = std::filesystem::temp_directory_path() / ("nuv-cli-flow-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "nuv.toml") << text;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Like run_fake, but the run starts from dir_ and `accepts` decides whether the command runs
  // despite a configuration failure. `non_utf8` lists the names of variables whose values are not
  // text.
  FlowRun run_in_dir(std::vector<std::string> args, Seen& seen, bool accepts, std::vector<std::string> non_utf8 = {}) {
    nuv_cli::module::Registry registry;
    EXPECT_TRUE(registry.register_module(std::make_unique<FakeModule>("fake", k_emit, &seen, accepts)));
    nuv_cli::io::BufferWriter out;
    nuv_cli::io::BufferWriter err;
    const nuv_cli::app::Environment environment{
        {}, std::move(non_utf8), std::nullopt, dir_, out, err, false, false, true, true};
    args.insert(args.begin(), "nuv");
    const ExitCode status = nuv_cli::app::run(registry, args, environment);
    return {status, out.text(), err.text()};
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigDir, BrokenFileStopsCommandsButNotTheOneThatAcceptsIt) {
  write_config("version = [\n");
  Seen refused;
  const FlowRun stopped = run_in_dir({"--json", "fake"}, refused, false);
  // The command must not have started at all, which the status alone would not show.
  EXPECT_FALSE(refused.ran);
  EXPECT_EQ(stopped.status, ExitCode::Config);
  EXPECT_NE(stopped.out.find("\"code\": \"NUV-E0101\""), std::string::npos);
  EXPECT_NE(stopped.out.find("\"hint\": \"fix the value named above; see docs/cli.md#configuration\""),
            std::string::npos);

  Seen accepted;
  const FlowRun ran = run_in_dir({"fake"}, accepted, true);
  EXPECT_TRUE(accepted.ran);
  EXPECT_EQ(ran.status, ExitCode::Success);
  // An accepting command runs normally and finds the failure in its context, so it can report it
  // itself.
  ASSERT_TRUE(accepted.config_failure);
  EXPECT_EQ(accepted.config_failure->code, "NUV-E0101");
}

TEST_F(ConfigDir, NonTextVariableAndUndefinedProfileCombine) {
  write_config("version = 1\n");
  Seen seen;
  // Two independent failures meet here: the variable is not text and the profile does not exist.
  const FlowRun ran = run_in_dir({"--profile", "nope", "fake"}, seen, true, {"NUV_A"});
  EXPECT_EQ(ran.status, ExitCode::Success);
  ASSERT_TRUE(seen.config_failure);
  // The first failure supplies the code, and the second is appended to the message after "; also"
  // with its own code, so neither is lost.
  EXPECT_EQ(seen.config_failure->code, "NUV-E0102");
  EXPECT_EQ(
      seen.config_failure->message,
      "environment variable NUV_A is not valid UTF-8; also NUV-E0104: profile `nope` (selected by --profile) is not "
      "defined; no profiles are defined");

  Seen refused;
  const FlowRun stopped = run_in_dir({"fake"}, refused, false, {"NUV_A", "NUV_B"});
  EXPECT_FALSE(refused.ran);
  EXPECT_EQ(stopped.status, ExitCode::Config);
  // With two bad variables, only the first in the list is named.
  EXPECT_EQ(stopped.err, "error[NUV-E0102]: environment variable NUV_A is not valid UTF-8\n");
}

TEST_F(ConfigDir, UnknownDbtSettingIsAConfigurationFailure) {
  // The file is valid TOML, and only the key `threads` is unknown to the dbt provider, so this
  // reaches the check of provider settings.
  write_config("version = 1\n[providers.x]\nkind = \"dbt\"\n[providers.x.settings]\nthreads = 4\n");
  Seen seen;
  const FlowRun stopped = run_in_dir({"fake"}, seen, false);
  EXPECT_EQ(stopped.status, ExitCode::Config);
  // The message contains the path of the temporary file, so the text before and after it is
  // matched separately.
  EXPECT_NE(
      stopped.err.find("error[NUV-E0102]: invalid configuration at `providers.x.settings.threads` (from project file "),
      std::string::npos);
  EXPECT_NE(
      stopped.err.find("): unknown dbt setting; expected one of program, profile, profiles_dir, project_dir, target, "
                       "target_dir\n  hint: fix the value named above; see docs/cli.md#configuration\n"),
      std::string::npos);
  Seen doctor;
  EXPECT_EQ(run_in_dir({"fake"}, doctor, true).status, ExitCode::Success);
  ASSERT_TRUE(doctor.config_failure);
  EXPECT_EQ(doctor.config_failure->code, "NUV-E0102");
}

TEST_F(ConfigDir, OutputFlagOutranksTheConfiguredFormat) {
  write_config("version = 1\n[output]\nformat = \"json\"\n");
  Seen seen;
  // The first run shows that the file's format takes effect, without which the second would prove
  // nothing about the flag's precedence.
  EXPECT_TRUE(run_in_dir({"fake"}, seen, false).out.starts_with("{\n"));
  EXPECT_EQ(run_in_dir({"--output", "plain", "fake"}, seen, false).out, "Fake\n");
}

// The words split at spaces, after "nuv".
std::vector<std::string> command_line(std::string_view line) {
  std::vector<std::string> words{"nuv"};
  std::size_t start = 0;
  while (start < line.size()) {
    // At the last word find returns npos, which min turns into the line's length. For "state plan"
    // the ends are 5 and 10, giving "state" and "plan". Empty pieces from repeated spaces are
    // skipped.
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) words.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// What parsing against the whole definition gives: the matches (global flags among pass-through
// words moved in front and parsed again), or the status with what was written.
struct WholeParse {
  std::expected<nuv_cli::cli::Matches, ExitCode> result;
  std::string out;
  std::string err;
};

// Reference result for the comparison below: parse with the full definition, then once more if
// global flags had to be moved. For example, "usage a --json b" is parsed again as "usage --json a
// b".
WholeParse parse_against_whole(const nuv_cli::module::Registry& registry, std::vector<std::string> words) {
  nuv_cli::io::BufferWriter out;
  nuv_cli::io::BufferWriter err;
  const nuv_cli::app::Environment environment = nuv_cli::app::in_process_environment(out, err);
  const nuv_cli::cli::Command root = nuv_cli::app::root_command(registry);
  auto parsed = nuv_cli::app::parse(root, words, environment);
  // Hoisting needs the matches, so a failed first parse is final. Both parses write to the same
  // buffers, so any text from the second is compared too.
  if (parsed) {
    if (auto hoisted = nuv_cli::app::hoist_passthrough_globals(registry, *parsed, words)) {
      parsed = nuv_cli::app::parse(root, *hoisted, environment);
    }
  }
  return WholeParse{std::move(parsed), out.text(), err.text()};
}

TEST(CommandLine, ParsesAsAgainstTheWholeDefinition) {
  // The lines mix flags before and after commands, nested commands, words after "--", help,
  // version and errors. In "--profile state version" the word `state` is the flag's value and
  // `version` the command, while "--profile version" has no command left.
  const std::string_view lines[] = {
      "version",
      "--json version",
      "version --json",
      "-q -vv version",
      "--profile dev state plan --select a",
      "state plan --json",
      "state build --select a -- --full-refresh",
      "state build -- --threads 4 --json",
      "usage a --json b",
      "erd show --json",
      "lineage column --help",
      "completions bash",
      "--version",
      "version --version",
      "--help",
      "help version",
      "version --help",
      "state help plan",
      "version extra",
      "version --bogus",
      "--bogus version",
      "--profile version",
      "--profile state version",
      "--profile version state plan",
      "nosuch version",
      "state nosuch",
      "state",
  };
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  for (const std::string_view line : lines) {
    SCOPED_TRACE(line);
    const std::vector<std::string> words = command_line(line);
    const WholeParse want = parse_against_whole(registry, words);
    nuv_cli::io::BufferWriter out;
    nuv_cli::io::BufferWriter err;
    const nuv_cli::app::Environment environment = nuv_cli::app::in_process_environment(out, err);
    // Filled by parse_command_line with the definition it hands on, which is checked separately
    // from the matches.
    nuv_cli::cli::Command root;
    const auto got = nuv_cli::app::parse_command_line(registry, words, environment, root);
    EXPECT_EQ(got, want.result);
    EXPECT_EQ(out.text(), want.out);
    EXPECT_EQ(err.text(), want.err);
    // Help, version and error lines end with a status, so there is no chosen command to look up.
    if (!got) continue;
    const auto sub = got->subcommand();
    ASSERT_TRUE(sub.has_value());
    const nuv_cli::cli::Command* chosen = root.find_subcommand(sub->first);
    ASSERT_NE(chosen, nullptr) << "the definition handed on holds the command that runs";
    EXPECT_EQ(*chosen, registry.get(sub->first)->command());
    // Only a command that reads all the others, such as completions, is required here to receive
    // the complete definition.
    if (registry.get(sub->first)->reads_every_command()) {
      EXPECT_EQ(root, nuv_cli::app::root_command(registry));
    }
  }
}

TEST(Registry, RefusesReservedAndDuplicateNames) {
  Seen seen;
  nuv_cli::module::Registry registry;
  ASSERT_TRUE(registry.register_module(std::make_unique<FakeModule>("state", k_emit, &seen)));
  auto reserved = registry.register_module(std::make_unique<FakeModule>("help", k_emit, &seen));
  // The check must stop the test, because reading error() from a successful result is undefined.
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().kind, nuv_cli::module::RegistryErrorKind::Reserved);
  EXPECT_EQ(reserved.error().name, "help");
  auto duplicate = registry.register_module(std::make_unique<FakeModule>("state", k_emit, &seen));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, nuv_cli::module::RegistryErrorKind::Duplicate);
  // Refused modules leave no trace: only the first `state` remains. The next line shows that
  // lookup is case-sensitive.
  EXPECT_EQ(registry.modules().size(), 1u);
  EXPECT_EQ(registry.get("State"), nullptr);
}

TEST(Registry, DefaultOrderAndAnswers) {
  const nuv_cli::module::Registry registry = nuv_cli::commands::default_registry();
  std::vector<std::string> names;
  for (const auto& module : registry.modules()) names.push_back(module->command().name);
  // The order is part of the expectation, so a newly registered command has to be added here at
  // its position.
  EXPECT_EQ(names, (std::vector<std::string>{"state", "erd", "usage", "ci", "lsp", "agent", "lineage", "serve", "mcp",
                                             "doctor", "config", "version", "completions"}));
  for (const auto& module : registry.modules()) {
    const std::string name = module->command().name;
    SCOPED_TRACE(name);
    const bool passes_through =
        name == "state" || name == "erd" || name == "usage" || name == "ci" || name == "lsp" || name == "agent";
    EXPECT_EQ(module->passthrough_arg().has_value(), passes_through);
    EXPECT_EQ(module->accepts_config_failure(), name == "doctor");
    EXPECT_EQ(module->reads_every_command(), name == "completions");
    EXPECT_EQ(module->name(), name);
    // command() is called twice to show that it gives an equal definition each time, which the
    // comparisons of definitions above depend on.
    EXPECT_EQ(module->command(), module->command());
  }
}

}  // namespace
