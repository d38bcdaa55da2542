// End-to-end runs of `completions`, `config explain` and the colour decision of human mode, on
// the built program, through the shell so that pipes and pseudo-terminals are real.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// What one script run left behind. `status` is the exit code from 0 to 255, or -1 when the command
// did not exit normally, so the two cases can't be confused.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads byte for byte, with no newline translation. A file that can't be opened gives an empty
// string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own directory with an empty home and a work directory, and skips the test
// when there is no built program to run.
class ShellCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary_dir = std::getenv("NUV_BINARY_DIR");
    if (binary_dir == nullptr) GTEST_SKIP() << "NUV_BINARY_DIR is not set";
    nuv_ = fs::path(binary_dir) / "crates/nuv-cli/nuv";
    if (!fs::exists(nuv_)) GTEST_SKIP() << "no nuv binary at " << nuv_;
    // Process id and test name together keep parallel processes, and tests within one process, out
    // of each other's files. `dir_` is set only after the skips above, which leaves it empty for a
    // skipped test.
    dir_ = fs::temp_directory_path() / ("nuv-shell-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown runs after a skipped SetUp too; an empty `dir_` then means there is nothing to
    // delete. The error code keeps a failed removal from throwing.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Runs `script` in the work directory with `$NUV` naming the program and a clean environment;
  // `env` adds assignments.
  Outcome run(const std::string& script, const std::string& env = "") {
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before bash reads it.
    std::ofstream(dir_ / "script.sh") << script << "\n";
    // `env` stands after the defaults because the later assignment wins: `TERM=dumb` replaces
    // `TERM=xterm`. It is pasted unquoted, so the shell splits it into assignments, and
    // `NO_COLOR=` sets the variable to an empty value. The script goes through a file, which
    // spares it a second level of quoting.
    const std::string command = "cd '" + (dir_ / "work").string() + "' && env -i HOME='" + (dir_ / "home").string() +
                                "' PATH=/usr/bin:/bin TERM=xterm ASAN_OPTIONS=detect_leaks=0 NUV='" + nuv_.string() +
                                "' " + env + " /bin/bash '" + (dir_ / "script.sh").string() + "' >'" +
                                (dir_ / "out.txt").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    const int raw = std::system(command.c_str());
    Outcome outcome;
    // `std::system` returns a wait status, not an exit code; it must be decoded before it can be
    // compared with 2, for example.
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    outcome.out = read_file(dir_ / "out.txt");
    outcome.err = read_file(dir_ / "err.txt");
    return outcome;
  }

  fs::path nuv_;
  fs::path dir_;
};

// Looks for ESC `[`, the start of the terminal sequences that set colours.
bool has_escape(const std::string& text) { return text.find("\x1b[") != std::string::npos; }

// `script` runs its command on a pseudo-terminal, which is how the program sees a terminal
// although run() sends the output to a file. The `| cat` cases give it a pipe instead.
TEST_F(ShellCommands, HumanModeColourFollowsTheTerminalAndTheSettings) {
  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  struct ColourCase {
    std::string_view name;
    std::string script;
    std::string env;
    bool coloured;
  };
  // Each row changes one thing against the coloured `terminal` row or the redirected `auto` row.
  // The two `NO_COLOR=1` rows show the order of the rules: the variable turns colour off on a
  // terminal, yet loses to `--color always`.
  const ColourCase cases[] = {
      {"terminal", "script -qc \"$NUV version\" /dev/null", "", true},
      {"NO_COLOR set", "script -qc \"$NUV version\" /dev/null", "NO_COLOR=1", false},
      {"NO_COLOR empty counts as unset", "script -qc \"$NUV version\" /dev/null", "NO_COLOR=", true},
      {"dumb terminal", "script -qc \"$NUV version\" /dev/null", "TERM=dumb", false},
      {"unknown terminal in capitals", "script -qc \"$NUV version\" /dev/null", "TERM=UNKNOWN", false},
      {"plain mode", "script -qc \"$NUV -o plain version\" /dev/null", "", false},
      {"colour never", "script -qc \"$NUV --color never version\" /dev/null", "", false},
      {"always, redirected", "$NUV -o human --color always version | cat", "", true},
      {"always beats NO_COLOR", "$NUV -o human --color always version | cat", "NO_COLOR=1", true},
      {"auto, redirected", "$NUV -o human version | cat", "", false},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const Outcome outcome = run(c.script, c.env);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // A pipeline's status is that of its last command, here `cat`, so the version text is what
    // shows that the program itself ran.
    EXPECT_NE(outcome.out.find("0.0.1"), std::string::npos) << outcome.out;
    EXPECT_EQ(has_escape(outcome.out), c.coloured) << outcome.out;
  }
}

// Asks for scripts with `--json` set, to show that the output mode does not change what
// `completions` prints.
TEST_F(ShellCommands, CompletionScriptsWhateverTheMode) {
  struct ScriptCase {
    const char* shell;
    const char* check;
  };
  const ScriptCase cases[] = {{"bash", "bash -n"}, {"zsh", "zsh -n"}, {"fish", "fish -n"}};
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.shell);
    if (::access((std::string("/usr/bin/") + c.shell).c_str(), X_OK) != 0) {
      ADD_FAILURE() << c.shell << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    // The `&&` chain gives status 0 only if generation, syntax check and `head` all succeed. The
    // script goes to `s.txt`, so stdout holds just its first byte, which would be `{` for a JSON
    // document.
    const Outcome outcome =
        run(std::string("$NUV --json completions ") + c.shell + " > s.txt && " + c.check + " s.txt && head -c 1 s.txt");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.out, "{");  // the script itself, no envelope
  }
  if (::access("/usr/bin/fish", X_OK) == 0) {
    const Outcome fish = run("$NUV completions fish > s.fish && fish --no-config -c 'source s.fish; complete -C \"nuv sta\"'");
    EXPECT_EQ(fish.status, 0) << fish.err;
    // `rfind` from position 0 is a prefix test: the first candidate for `nuv sta` must be `state`,
    // followed by the tab that fish puts before a description.
    EXPECT_EQ(fish.out.rfind("state\t", 0), 0u) << fish.out;
  }
  // Status 2 is the usage error. Stdout stays empty, so a script redirected to a file never
  // receives an error message as its text.
  const Outcome unknown = run("$NUV completions tcsh");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  const Outcome missing = run("$NUV completions");
  EXPECT_EQ(missing.status, 2);
  // `head` leaves after one byte, which may close the pipe while the program is still writing. The
  // status is that of `head`; the empty stderr shows that the program makes no complaint about it.
  const Outcome closed = run("$NUV completions bash | head -c 1 >/dev/null");
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");
}

TEST_F(ShellCommands, ConfigExplainInEveryMode) {
  // run() starts in `work`, so this is found as the project file without a flag naming it.
  std::ofstream(dir_ / "work" / "nuv.toml") << "[output]\nwidth = 90\n";
  const Outcome plain = run("$NUV -o plain config explain output");
  EXPECT_EQ(plain.status, 0) << plain.err;
  // Plain rows are key, value and source with tabs between. The `-o plain` of this very run is
  // reported as a setting, under the flag's long name.
  EXPECT_NE(plain.out.find("output.format\t\"plain\"\tflag --output\n"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("output.width\t90\tproject file " + (dir_ / "work" / "nuv.toml").string() + "\n"),
            std::string::npos)
      << plain.out;

  const Outcome human = run("$NUV -o human --color never config explain output.width");
  EXPECT_EQ(human.status, 0) << human.err;
  // Human mode lines the columns up with spaces where plain mode has tabs.
  EXPECT_NE(human.out.find("output.width  90     project file"), std::string::npos) << human.out;

  const Outcome json = run("$NUV --json config explain");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"command\": \"config.explain\""), std::string::npos) << json.out;
  // With no key given the filter is null, not an empty string. The `flag` layer below comes from
  // `--json`, the one flag on this command line.
  EXPECT_NE(json.out.find("\"filter\": null"), std::string::npos);
  EXPECT_NE(json.out.find("\"layer\": \"flag\",\n"), std::string::npos);

  const Outcome bare = run("$NUV config");
  EXPECT_EQ(bare.status, 2);
}

// A project name holding 8-bit CSI (U+009B) and DEL reaches the JSON output escaped, never raw.
TEST_F(ShellCommands, ConfigExplainJsonEscapesControlCharacters) {
  // The doubled backslashes put TOML escapes in the file, not the characters; the TOML reader
  // turns them into U+009B and U+007F.
  std::ofstream(dir_ / "work" / "nuv.toml") << "[project]\nname = \"a\\u009bb\\u007fc\"\n";
  const Outcome json = run("$NUV --json config explain project.name");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"a\\u009bb\\u007fc\""), std::string::npos) << json.out;
  // U+009B is the two bytes C2 9B in UTF-8, so this searches for the raw form in the output.
  EXPECT_EQ(json.out.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(json.out.find('\x7F'), std::string::npos);
}

}  // namespace
