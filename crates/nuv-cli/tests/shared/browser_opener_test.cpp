// Handing a page to a browser: which program is chosen, that the path arrives as one argument
// with no shell in between, how each kind of program's end is judged, and that a browser that
// stays open does not hold the command.

#include <nuv_cli/commands/shared/browser_opener.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;
using nuv_cli::commands::browser_opener::absolute_on_disk;
using nuv_cli::commands::browser_opener::choose_opener;
using nuv_cli::commands::browser_opener::open_with;
using nuv_cli::commands::browser_opener::Opener;
using nuv_cli::commands::browser_opener::OpenerKind;

// An unset variable and an empty one both fall back to xdg-open. The kind is compared along with
// the name, because open_with judges the program's end by it.
TEST(BrowserOpener, BrowserWinsOverTheDesktopOpenerWhenItNamesAProgram) {
  const struct {
    const char* name;
    std::optional<std::string_view> browser;
    Opener want;
  } cases[] = {
      {"unset", std::nullopt, {"xdg-open", OpenerKind::Desktop}},
      {"empty", "", {"xdg-open", OpenerKind::Desktop}},
      {"a program", "firefox", {"firefox", OpenerKind::Browser}},
      {"text with spaces stays one program name", "my browser --new-tab", {"my browser --new-tab", OpenerKind::Browser}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_opener(c.browser), c.want);
  }
}

// Gives each test a directory of its own and shell scripts that stand in for browsers. A script
// leaves its pid and arguments in files there, which the test reads back through recorded() once
// open_with has returned.
class OpenWith : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep tests running in parallel processes out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("nuv-opener-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same pid would bring stale recordings with
    // it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A program that records its arguments (count, then each on a line) and its pid, then runs `tail`.
  fs::path script(const std::string& name, const std::string& tail) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the script is flushed and closed at the end of this statement;
    // a file still open for writing could be refused when it is executed.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "echo $$ > '" << (dir_ / "pid").string() << "'\n"
                        << "{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > '" << (dir_ / "args").string() << "'\n"
                        << "echo noise\n"
                        << tail << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string recorded(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(OpenWith, ThePathIsOneArgumentAndNoShellReadsIt) {
  // A shell reading this name would split it at the spaces and the semicolon and run the touch.
  // The page itself is never created, since the script just records what it was given.
  const fs::path page = dir_ / "a page; $(touch hacked) `x`.html";
  const fs::path program = script("browser", "exit 0");
  EXPECT_TRUE(open_with({program.string(), OpenerKind::Browser}, page));
  // The first line is the argument count and the second the path, so a path split in two would
  // show as a different count.
  EXPECT_EQ(recorded("args"), "1\n" + page.string() + "\n");
  // A touch would land in the working directory of whatever shell ran it, so both the test's
  // directory and the current one are looked at.
  EXPECT_FALSE(fs::exists(dir_ / "hacked"));
  EXPECT_FALSE(fs::exists("hacked"));
}

TEST_F(OpenWith, EachKindJudgesTheProgramsEndItsOwnWay) {
  // The same exit code 3 counts as opened for a browser, which had started, and as a failure for
  // the desktop opener, whose exit status is its answer. Death by a signal is a failure for the
  // desktop opener too.
  const struct {
    const char* name;
    OpenerKind kind;
    const char* tail;
    bool opened;
  } cases[] = {
      {"browser that fails after starting", OpenerKind::Browser, "exit 3", true},
      {"desktop opener that succeeds", OpenerKind::Desktop, "exit 0", true},
      {"desktop opener that fails", OpenerKind::Desktop, "exit 3", false},
      {"desktop opener killed", OpenerKind::Desktop, "kill -9 $$", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two desktop cases that exit share a file name, as their tails begin with the same
    // letter; the later one overwrites the script of the earlier.
    const fs::path program = script(std::string("program-") + std::to_string(static_cast<int>(c.kind)) + c.tail[0],
                                    c.tail);
    EXPECT_EQ(open_with({program.string(), c.kind}, dir_ / "page.html"), c.opened);
    // Reaped: no child of this process is left behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST_F(OpenWith, AProgramThatCantStartIsNotOpened) {
  for (const OpenerKind kind : {OpenerKind::Browser, OpenerKind::Desktop}) {
    EXPECT_FALSE(open_with({"nuv-no-such-browser-anywhere", kind}, dir_ / "page.html"));
    EXPECT_FALSE(open_with({(dir_ / "missing").string(), kind}, dir_ / "page.html"));
  }
  // A newly created file has no execute permission, so this covers a program that exists but can't
  // be run, beside the two that aren't found.
  std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
  EXPECT_FALSE(open_with({(dir_ / "not-executable").string(), OpenerKind::Browser}, dir_ / "page.html"));
}

TEST_F(OpenWith, ABrowserThatStaysOpenDoesNotHoldTheCommand) {
  // The browser would stay for an hour: the command coming back at all shows it isn't held.
  const fs::path program = script("stays", "exec sleep 3600");
  // The short wait bounds how long a browser is watched; one still running when it ends counts as
  // opened.
  EXPECT_TRUE(open_with({program.string(), OpenerKind::Browser}, dir_ / "page.html", std::chrono::milliseconds(200)));
  // The script ends in exec, so sleep takes over the shell's pid and the recorded number is that
  // of the process to kill.
  const pid_t child = std::stoi(recorded("pid"));
  ::kill(child, SIGKILL);
  // Getting the pid back shows the program was still an unreaped child of this process; the wait
  // also leaves no zombie for later tests.
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

TEST_F(OpenWith, PathsAreMadeAbsoluteOnDiskWhenTheyExist) {
  std::ofstream(dir_ / "page.html") << "x";
  fs::create_directory_symlink(dir_, dir_ / "link");
  // The expected side is made canonical as well, because the temporary directory may itself be
  // reached through a symbolic link.
  EXPECT_EQ(absolute_on_disk(dir_ / "link" / "." / "page.html"), fs::canonical(dir_) / "page.html");
  // A path that isn't on disk comes back unchanged, still relative.
  EXPECT_EQ(absolute_on_disk("no/such/page.html"), fs::path("no/such/page.html"));
}

}  // namespace
