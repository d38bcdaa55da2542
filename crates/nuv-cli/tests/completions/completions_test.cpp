/*
 * Generates completion scripts from the full command definition and tries them in real shells: a
 * syntax check first, then completion requests in fish and bash. A script goes from
 * `completion_script` into a `ScriptFile`, whose path is pasted into a command line for `run`, so
 * the file object must outlive that call. The last two tests need no shell: they search the script
 * text for command names and turn shell names back into values.
 */
#include <nuv_cli/commands/completions/command.hpp>

#include <nuv_cli/app.hpp>
#include <nuv_cli/commands/registry.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using nuv_cli::commands::completions::completion_script;
using nuv_cli::commands::completions::Shell;
using nuv_cli::commands::completions::with_builtin_help;

// Starts from the same root that the parser tests use, then hands it to `with_builtin_help` by
// move, so the tree is not copied.
nuv_cli::cli::Command full_definition() {
  nuv_cli::cli::Command root = nuv_cli::app::root_command(nuv_cli::commands::default_registry());
  return with_builtin_help(std::move(root));
}

// Looks in three fixed directories and ignores PATH, so a shell installed elsewhere counts as
// missing.
bool installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a shell command line; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  // Error output is merged in, so that a shell's complaint shows up in the failure message of the
  // test.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  std::array<char, 4096> buffer{};
  // Reads until the end of the output before closing. Stopping early could leave the command
  // writing to a pipe that nobody reads.
  std::size_t read = 0;
  while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), read);
  // `pclose` waits for the command and returns a wait status, which is decoded below; -1 stands
  // for an end other than a normal exit.
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Holds a script in a temporary file for as long as the object lives. One object owns one path and
// deletes it at the end of its scope.
class ScriptFile {
 public:
  explicit ScriptFile(const std::string& text) {
    std::string pattern = (fs::temp_directory_path() / "nuv-completion-XXXXXX").string();
    // `mkstemp` creates the file and writes the chosen name over the X's, which is why the pattern
    // must be a modifiable string. The descriptor is not needed, as the text is written through a
    // stream.
    const int fd = ::mkstemp(pattern.data());
    ::close(fd);
    path_ = pattern;
    // The stream closes with this statement, so a shell started afterwards reads the whole script.
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~ScriptFile() { fs::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct SyntaxCase {
  Shell shell;
  const char* program;
  const char* check;  // the command line that checks a script's syntax, before the path
};

TEST(Completions, ScriptsPassTheShellsOwnSyntaxCheck) {
  const nuv_cli::cli::Command root = full_definition();
  const SyntaxCase cases[] = {
      {Shell::Bash, "bash", "bash -n "},
      {Shell::Zsh, "zsh", "zsh -n "},
      {Shell::Fish, "fish", "fish -n "},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.program);
    if (!installed(c.program)) {
      // A missing shell fails the test but the loop goes on, so the other shells are still
      // checked.
      ADD_FAILURE() << c.program << " is not installed (scripts/install-deps installs it)";
      continue;
    }
    const ScriptFile script(completion_script(c.shell, root));
    const auto [output, status] = run(c.check + script.path());
    EXPECT_EQ(status, 0) << output;
  }
}

TEST(Completions, FishOffersCommandsAndTheirValues) {
  if (!installed("fish")) GTEST_SKIP() << "fish is not installed";
  const ScriptFile script(completion_script(Shell::Fish, full_definition()));
  // `complete -C` prints the candidates for a line as if it had been typed. A space at the end of
  // the line, as in `nuv completions `, asks for the next word instead of finishing the last one.
  const auto complete = [&](const std::string& line) {
    return run("fish --no-config -c 'source " + script.path() + "; complete -C \"" + line + "\"'");
  };
  const auto [commands, status] = complete("nuv sta");
  EXPECT_EQ(status, 0);
  EXPECT_NE(commands.find("state\t"), std::string::npos) << commands;
  const auto [shells, shells_status] = complete("nuv completions ");
  EXPECT_NE(shells.find("zsh"), std::string::npos) << shells;
  EXPECT_NE(shells.find("powershell"), std::string::npos) << shells;
  const auto [modes, modes_status] = complete("nuv --output ");
  EXPECT_NE(modes.find("plain"), std::string::npos) << modes;
}

TEST(Completions, BashOffersSubcommandsAndFlagValues) {
  const ScriptFile script(completion_script(Shell::Bash, full_definition()));
  // Plays the part of bash itself: fills in the words and the zero-based index of the one being
  // completed, calls `_nuv`, and prints the replies one to a line.
  const auto complete = [&](const std::string& words, int index) {
    return run("bash -c 'source " + script.path() + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
               std::to_string(index) + "; _nuv; printf \"%s\\n\" \"${COMPREPLY[@]}\"'");
  };
  const auto [top, top_status] = complete("nuv co", 1);
  EXPECT_EQ(top_status, 0) << top;
  EXPECT_EQ(top, "config\ncompletions\n");  // registration order
  // The words are nuv 0, state 1, `--color` 2 and an empty one at 3. The empty word has to be
  // there, as it is the one being completed.
  const auto [colors, colors_status] = complete("nuv state --color \"\"", 3);
  EXPECT_EQ(colors, "auto\nalways\nnever\n");
}

TEST(Completions, EveryShellCoversEveryVisibleCommand) {
  const nuv_cli::cli::Command root = full_definition();
  for (Shell shell : nuv_cli::commands::completions::k_shells) {
    SCOPED_TRACE(std::string(nuv_cli::commands::completions::shell_name(shell)));
    const std::string script = completion_script(shell, root);
    for (const nuv_cli::cli::Command& command : root.subcommands) {
      // Hidden commands are not required in the script, nor does this test forbid them.
      if (!command.hidden) {
        EXPECT_NE(script.find(command.name), std::string::npos) << command.name;
      }
    }
    // Fish declares a long option by its bare name after `-l`; the other scripts contain it with
    // its dashes.
    EXPECT_NE(script.find(shell == Shell::Fish ? "-l json" : "--json"), std::string::npos);
  }
}

// Both directions must know each shell in `k_shells`; an unknown name gives an empty result.
TEST(Completions, ShellNamesRoundTrip) {
  for (Shell shell : nuv_cli::commands::completions::k_shells)
    EXPECT_EQ(nuv_cli::commands::completions::shell_from_name(nuv_cli::commands::completions::shell_name(shell)),
              shell);
  EXPECT_FALSE(nuv_cli::commands::completions::shell_from_name("tcsh"));
}

}  // namespace
