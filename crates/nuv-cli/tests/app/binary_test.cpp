// End-to-end runs of the built `nuv` program, one behaviour each, through the shell so that
// redirections and pipes are the real ones.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Result of one shell run. A status of -1 means the shell did not exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory and runs the program there through run. Tests are skipped, not
// failed, when the program cannot be found.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("NUV_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "NUV_BINARY_DIR is not set";
    nuv_ = std::filesystem::path(binary_dir) / "crates/nuv-cli/nuv";
    if (!std::filesystem::exists(nuv_)) GTEST_SKIP() << "no nuv binary at " << nuv_;
    // Process id and test name together keep tests apart when several processes run at once.
    dir_ = std::filesystem::temp_directory_path() / ("nuv-cli-e2e-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "home");
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs after a skip in SetUp, when dir_ may still be empty. The error code
    // overload keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Runs `script` with `$NUV` naming the program, in a clean environment, in the temporary
  // directory; `env` adds assignments such as "NUV_LOG=x".
  Outcome run(const std::string& script, const std::string& env = "") {
    // The outer shell puts `script` in single quotes, so $NUV is expanded by the inner bash and a
    // script must not contain a single quote itself. `env` stands outside those quotes, so the
    // outer shell expands it first. `env -i` drops the caller's variables, which could otherwise
    // change the program's configuration.
    const std::string command = "cd '" + dir_.string() + "' && env -i HOME='" + (dir_ / "home").string() +
                                "' PATH=/usr/bin:/bin ASAN_OPTIONS=detect_leaks=0 NUV='" + nuv_.string() + "' " + env +
                                " /bin/bash -c '" + script + "' >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    // std::system returns a wait status, not an exit code, so it has to be unpacked: an exit with
    // 2 arrives as 2 only through WEXITSTATUS.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_file(dir_ / "out.txt");
    outcome.err = read_file(dir_ / "err.txt");
    return outcome;
  }

  std::filesystem::path nuv_;
  std::filesystem::path dir_;
};

TEST_F(Binary, HelpAndVersion) {
  // Without a command the usage text is an error, so it goes to standard error with status 2,
  // whereas requested help goes to standard output with status 0.
  const Outcome bare = run("$NUV");
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: nuv [OPTIONS] <COMMAND>"), std::string::npos);

  const Outcome long_help = run("$NUV --help");
  EXPECT_EQ(long_help.status, 0);
  EXPECT_TRUE(long_help.out.ends_with("See docs/cli.md for details, error codes and environment variables.\n"));
  EXPECT_EQ(long_help.err, "");

  const Outcome short_help = run("$NUV -h");
  EXPECT_EQ(short_help.status, 0);
  // The short help is told apart by leaving out the exit status section.
  EXPECT_EQ(short_help.out.find("Exit status:"), std::string::npos);

  const Outcome version_flag = run("$NUV --version");
  EXPECT_EQ(version_flag.status, 0);
  EXPECT_EQ(version_flag.out, "nuv 0.0.1\n");
}

TEST_F(Binary, VersionCommandInEachMode) {
  // Standard output is redirected to a file here, and without an output flag the result is the
  // plain format.
  const Outcome plain = run("$NUV version");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "nuv: 0.0.1\nsdk: 0.6\noutput schema: 1.0\n");

  const Outcome human = run("$NUV --output human --color never version");
  EXPECT_EQ(human.status, 0);
  // Labels are padded to the longest one plus two spaces: "output schema" has 13 characters, so
  // values start after 15, and "nuv" gets 12 spaces.
  EXPECT_EQ(human.out, "nuv            0.0.1\nsdk            0.6\noutput schema  1.0\n");

  const char* source_dir = std::getenv("NUV_SOURCE_DIR");
  // A missing NUV_SOURCE_DIR fails the test, unlike a missing NUV_BINARY_DIR, which skips it.
  ASSERT_NE(source_dir, nullptr);
  const Outcome json = run("$NUV --json version");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            read_file(std::filesystem::path(source_dir) / "crates/nuv-cli/tests/golden/version_envelope.json"));
  EXPECT_EQ(json.err, "");
}

TEST_F(Binary, PlannedCommandsAreNotImplemented) {
  for (const char* name : {"usage", "ci", "lsp", "agent"}) {
    SCOPED_TRACE(name);
    // The extra words check that unknown flags and arguments reach the planned command as
    // pass-through words and do not turn status 3 into usage status 2.
    const Outcome outcome = run(std::string("$NUV ") + name + " --stdio x");
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with(std::string("error[NUV-E0003]: `nuv ") + name +
                                        "` is not implemented yet\n  hint: planned for "));
  }
  const Outcome json = run("$NUV ci --json");
  EXPECT_EQ(json.status, 3);
  // In JSON mode the failure is part of the envelope on standard output, so standard error stays
  // empty.
  EXPECT_NE(json.out.find("\"command\": \"ci\""), std::string::npos);
  EXPECT_EQ(json.err, "");
}

TEST_F(Binary, UsageErrors) {
  // Covers an unknown command, three pairs of conflicting flags and a missing command. Usage
  // errors stay plain text on standard error even when --json is given.
  for (const char* line : {"$NUV --json bogus", "$NUV --json --output plain version", "$NUV -v --quiet version",
                           "$NUV --log-level info -v version", "$NUV --json"}) {
    SCOPED_TRACE(line);
    const Outcome outcome = run(line);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(outcome.err.starts_with("error: "));
  }
}

TEST_F(Binary, ConfigurationAndLogFailures) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it. Each later write truncates the previous content.
  std::ofstream(dir_ / "nuv.toml") << "version = [\n";
  const Outcome broken = run("$NUV version");
  EXPECT_EQ(broken.status, 4);
  EXPECT_TRUE(broken.err.starts_with("error[NUV-E0101]: "));
  EXPECT_TRUE(broken.err.ends_with("\n  hint: fix the value named above; see docs/cli.md#configuration\n"));

  // A decode failure's text ends in a line break inside the configuration layer; the message
  // shown carries none, neither before the hint nor inside the JSON.
  std::ofstream(dir_ / "nuv.toml") << "settings = 3\n";
  const std::string unknown_key =
      "invalid configuration at `settings` (from project file " + (dir_ / "nuv.toml").string() +
      "): unknown field `settings`, expected one of `version`, `default_profile`, `project`, `output`, `log`, "
      "`state`, `providers`, `policy`";
  const Outcome unknown = run("$NUV version");
  EXPECT_EQ(unknown.status, 4);
  EXPECT_EQ(unknown.err,
            "error[NUV-E0102]: " + unknown_key + "\n  hint: fix the value named above; see docs/cli.md#configuration\n");
  const Outcome unknown_json = run("$NUV --json version");
  EXPECT_EQ(unknown_json.status, 4);
  // Matching the closing quote and comma right after the text proves that no line break was left
  // at the end of the message.
  EXPECT_NE(unknown_json.out.find("\"message\": \"" + unknown_key + "\",\n"), std::string::npos) << unknown_json.out;

  // The file must be valid from here on, or its own failure would hide the profile and log level
  // failures tested next.
  std::ofstream(dir_ / "nuv.toml") << "version = 1\n";
  const Outcome profile = run("$NUV --profile ci version");
  EXPECT_EQ(profile.status, 4);
  EXPECT_TRUE(profile.err.starts_with("error[NUV-E0104]: profile `ci` (selected by --profile) is not defined"));

  const Outcome nuv_log = run("$NUV version", "NUV_LOG=verbose");
  EXPECT_EQ(nuv_log.status, 4);
  EXPECT_EQ(
      nuv_log.err,
      "error[NUV-E0004]: invalid NUV_LOG value `verbose`\n  hint: use one of off, error, warn, info, debug, trace\n");

  const Outcome nuv_log_json = run("$NUV --json version", "NUV_LOG=verbose");
  EXPECT_EQ(nuv_log_json.status, 4);
  EXPECT_NE(nuv_log_json.out.find("\"code\": \"NUV-E0004\""), std::string::npos);
  EXPECT_EQ(nuv_log_json.err, "");

  // The outer shell runs printf, which turns octal 377 into the single byte 0xFF, a byte that
  // cannot occur in UTF-8.
  const Outcome non_text = run("$NUV version", "NUV_X=$(printf \"\\377\")");
  EXPECT_EQ(non_text.status, 4);
  EXPECT_EQ(non_text.err, "error[NUV-E0102]: environment variable NUV_X is not valid UTF-8\n");
}

TEST_F(Binary, WritingOutput) {
  // Writes to /dev/full fail with "no space left". The redirection inside the script overrides the
  // one to out.txt that run adds, so the failure can only be seen on standard error.
  const Outcome full = run("$NUV --json version >/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(full.err.starts_with("error[NUV-E0001]: failed to write output: "));

  // Standard output is a pipe whose reader is already gone, so the first write meets a broken pipe.
  const Outcome piped = run(
      "/usr/bin/python3 -c \"import os, subprocess, sys; r, w = os.pipe(); os.close(r); "
      "print(subprocess.run(sys.argv[1:], stdout=w).returncode, file=open(\\\"status.txt\\\", \\\"w\\\"))\" $NUV version");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(read_file(dir_ / "status.txt"), "0\n");
  EXPECT_EQ(piped.err, "");
}

TEST_F(Binary, DebugLogLinesOnStandardError) {
  const Outcome outcome = run("$NUV -vv version");
  EXPECT_EQ(outcome.status, 0);
  // The comparison is exact, so one more log line at this level would fail the test.
  EXPECT_EQ(outcome.err, "DEBUG dispatching command=version mode=Plain\n");
  const Outcome colored = run("$NUV -vv --color always version");
  // Only the level name is wrapped in colour codes, and the message itself stays unstyled.
  EXPECT_EQ(colored.err, "\x1b[34mDEBUG\x1b[0m dispatching command=version mode=Plain\n");
}

}  // namespace
