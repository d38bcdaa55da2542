// Running dbt once: the child's streams by output mode, the tail, the environment it gets, the
// log events of every invocation, and the stop request. /bin/sh stands in for dbt.

#include <nuv_provider_dbt/executor/executor.hpp>

#include "log_recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

namespace nuv_provider_dbt::executor {
namespace {

using testing_support::g_logged;

// The recorder's list of log events is shared by the whole program, so recording starts and stops
// around each test to keep one test's events out of the next.
class Invoke : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::start_recording(); }
  void TearDown() override { testing_support::stop_recording(); }

  static std::vector<std::string> messages() { return testing_support::logged_messages(); }

  // /bin/sh as the dbt program, running `script`.
  static std::vector<std::string> script(std::string text) { return {"-c", std::move(text)}; }
};

TEST_F(Invoke, StreamsByOutputMode) {
  struct Case {
    std::string_view name;
    DbtOutput output;
    bool capture_stdout;
    bool through_invoke;
    std::string stdout_text;
    std::string tail;
  };
  // Writes to both streams and fails. `out` has no newline, so the tail `outerr` shows that both
  // streams ran into one text in the order they were written.
  const std::string program = "printf 'out'; printf 'err\\n' >&2; exit 3";
  // In Capture mode the tail holds both streams. In Stderr mode dbt's standard error is shown
  // directly, so the tail has at most the standard output, and only when that is captured. invoke
  // never returns the standard output as text.
  const Case cases[] = {
      {"captured: standard output straight into standard error", DbtOutput::Capture, true, false, "out", "outerr\n"},
      {"captured, standard output only in the tail", DbtOutput::Capture, false, false, "", "outerr\n"},
      {"invoke keeps the tail only", DbtOutput::Capture, true, true, "", "outerr\n"},
      {"shown, standard output captured", DbtOutput::Stderr, true, false, "out", "out"},
      {"shown: nothing collected", DbtOutput::Stderr, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbtExecutor shell("/bin/sh", "target", c.output);
    auto run = c.through_invoke ? shell.invoke(script(program)) : shell.invoke_with(script(program), c.capture_stdout);
    // A non-zero exit is still a result, with `succeeded` false. An error is kept for runs that
    // never started or were stopped.
    ASSERT_TRUE(run.has_value()) << nuv_sdk::error::to_string(run.error());
    EXPECT_FALSE(run->succeeded);
    EXPECT_EQ(run->stdout_text, c.stdout_text);
    EXPECT_EQ(run->tail, c.tail);
  }
  DbtExecutor shown("/bin/sh", "target", DbtOutput::Stderr);
  auto run = shown.invoke(script("exit 1"));
  ASSERT_TRUE(run.has_value());
  // The tail is empty when the output was shown, so the failure text points upwards instead of
  // repeating it.
  EXPECT_EQ(nuv_sdk::error::to_string(DbtExecutor::failure("`dbt compile` failed", run->tail)),
            "`dbt compile` failed; see dbt's output above");
}

TEST_F(Invoke, OutputIsDecodedAndCutToItsTail) {
  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  // `\377` is the byte FF, which can't occur in UTF-8, so it comes back as U+FFFD.
  auto bytes = shell.invoke_with(script("printf 'a\\377b\\n'"), true);
  ASSERT_TRUE(bytes.has_value());
  // The literal is split because `\xBDb` would read the `b` as one more hex digit.
  EXPECT_EQ(bytes->stdout_text, "a\xEF\xBF\xBD" "b\n");
  EXPECT_EQ(bytes->tail, "a\xEF\xBF\xBD" "b\n");

  // Many megabytes through the reader: the tail is the last 20 pieces, and nothing else is kept.
  auto chatty = shell.invoke(script("yes line | head -c 20000000; printf 'last\\n' >&2"));
  ASSERT_TRUE(chatty.has_value());
  EXPECT_TRUE(chatty->succeeded);
  std::string want;
  // The text after the final newline counts as an empty piece, so 18 lines, `last` and that piece
  // make up the 20.
  for (int line = 0; line < 18; ++line) want += "line\n";
  EXPECT_EQ(chatty->tail, want + "last\n");
  EXPECT_EQ(chatty->stdout_text, "");
}

// NUV passes the target itself, so DBT_TARGET is taken out of the child's environment, while the
// engine-prefixed name, other variables and DBT_DEBUG go through.
TEST_F(Invoke, ChildEnvironmentKeepsOutNuvsOwnOptions) {
  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  shell.env = {{"DBT_TARGET", "prod"}, {"DBT_ENGINE_TARGET", "x"}, {"NUV_TEST_EXTRA", "y"}, {"DBT_DEBUG", "1"}};
  auto run = shell.invoke_with(
      script("printf '%s %s %s %s' \"${DBT_TARGET-unset}\" \"$DBT_ENGINE_TARGET\" \"$NUV_TEST_EXTRA\" \"$DBT_DEBUG\""),
      true);
  ASSERT_TRUE(run.has_value());
  // `${DBT_TARGET-unset}` prints `unset` only when the variable doesn't exist; one that was merely
  // emptied would print nothing.
  EXPECT_EQ(run->stdout_text, "unset x y 1");
}

TEST_F(Invoke, LogsEveryInvocationWithoutValues) {
  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  // The same secret is put in the environment and in the vars, the two places from which it could
  // reach a log event.
  shell.env = {{"DBT_ENV_SECRET_PASSWORD", "hunter2"}, {"A_NAME", "v"}};
  shell.vars = "{password: hunter2}";
  auto run = shell.invoke_with({"-c", "exit 4", "--vars", "{password: hunter2}"}, true);
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(messages(), (std::vector<std::string>{"running dbt", "dbt settings", "dbt finished"}));
  EXPECT_EQ(g_logged[0].level, nuv_core::log::Level::Info);
  // The command is logged in its display form, with the value of `--vars` removed.
  EXPECT_EQ(g_logged[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"command", "/bin/sh -c 'exit 4' --vars '[value removed]'"}}));
  EXPECT_EQ(g_logged[1].level, nuv_core::log::Level::Debug);
  // Only the names of the variables are logged, in sorted order, and never their values.
  EXPECT_EQ(g_logged[1].fields, (std::vector<std::pair<std::string, std::string>>{
                                    {"env", "[A_NAME, DBT_ENV_SECRET_PASSWORD]"}, {"output", "Capture"}}));
  EXPECT_EQ(g_logged[2].level, nuv_core::log::Level::Info);
  ASSERT_EQ(g_logged[2].fields.size(), 2u);
  EXPECT_EQ(g_logged[2].fields[0], (std::pair<std::string, std::string>{"exit", "4"}));
  EXPECT_EQ(g_logged[2].fields[1].first, "seconds");
  // The time differs from run to run, so the test only asks that it reads as a number.
  EXPECT_NO_THROW((void)std::stod(g_logged[2].fields[1].second));

  // Starts an empty list, so that the checks below see the events of the next call alone.
  g_logged.clear();
  auto signalled = shell.invoke(script("kill -9 $$"));
  ASSERT_TRUE(signalled.has_value());
  EXPECT_FALSE(signalled->succeeded);
  // The shell kills itself with a signal and so has no exit status, which is logged as `none`.
  EXPECT_EQ(g_logged.back().fields.front(), (std::pair<std::string, std::string>{"exit", "none"}));

  g_logged.clear();
  DbtExecutor missing("/nonexistent/dbt", "target", DbtOutput::Capture);
  auto failed = missing.invoke({"compile"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(failed.error()), "couldn't start `/nonexistent/dbt`: No such file or directory");
  // The first two events are sent before the start is tried, so they appear even for a program
  // that doesn't exist.
  EXPECT_EQ(messages(), (std::vector<std::string>{"running dbt", "dbt settings"})) << "dbt never finished";
}

TEST_F(Invoke, StopKillsDbtAtOnce) {
  // Declared before the thread that uses it: locals are destroyed in reverse order, so the thread
  // is joined while the source still exists.
  std::stop_source source;
  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  shell.stop = source.get_token();
  std::jthread stopper([&source] {
    // Gives the shell time to start, so that the stop reaches a running process rather than one
    // not yet started.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  // dbt would run for an hour: coming back at all shows the stop ended it.
  auto run = shell.invoke(script("echo started; exec sleep 3600"));
  // A stop is an error and not a failed run, so the caller can tell it from dbt exiting with a bad
  // status.
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(run.error()), "dbt was stopped");

  // A stop requested before the call ends it before dbt does anything.
  auto again = shell.invoke(script("exec sleep 3600"));
  // A stop source can't be reset, so the same executor refuses every later call as well.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(nuv_sdk::error::to_string(again.error()), "dbt was stopped");
}

// The background sleep inherits the pipes and keeps them open after the shell exits. Waiting for
// the end of the output would take an hour, so the exit of dbt itself must end the wait.
TEST_F(Invoke, DbtsExitEndsTheWaitWhileItsChildHoldsThePipes) {
  DbtExecutor shell("/bin/sh", "target", DbtOutput::Capture);
  // The child would hold the pipes for an hour: coming back at all shows dbt's exit ended the wait.
  auto run = shell.invoke_with(script("sleep 3600 & echo $!"), true);
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->succeeded);
  // The shell printed the id of the sleep, which is used to kill it afterwards. Empty text would
  // make std::stoi throw, so that is ruled out first.
  ASSERT_FALSE(run->stdout_text.empty());
  ::kill(std::stoi(run->stdout_text), SIGKILL);
}

TEST(ChildProcess, StoppedChildIsKilledAndReaped) {
  process::Spawn spawn{"/bin/sleep", {"30"}, process::current_environment(), process::Stream::Pipe,
                       process::Stream::Pipe};
  auto child = process::Child::start(spawn);
  ASSERT_TRUE(child.has_value());
  const int pid = child->pid();
  std::stop_source source;
  // Requested before the wait begins, so the test needs neither a second thread nor a delay.
  source.request_stop();
  auto finished = child->finish(source.get_token());
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), std::errc::operation_canceled);
  // A zombie would still answer signal 0, so this also shows that finish waited for the child it
  // killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone and reaped";
}

// Whether the process is gone: no such process, or a zombie nobody reaped yet.
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // No readable line means there is no such process any more.
  if (!std::getline(stat, line)) return true;
  // The name in brackets may itself contain `)`, so the last one is used. The state letter stands
  // two further on: in `42 (sleep) Z 1` the bracket is at 9 and the `Z` at 11.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ChildProcess, AStopEndsTheChildsWholeGroupAndKillsWhatIgnoresTerm) {
  // The shell and the sleep it starts both ignore SIGTERM: the grace runs out and both are killed.
  process::Spawn spawn{"/bin/sh", {"-c", "trap '' TERM; sleep 3600 & echo $!; wait"}, process::current_environment(),
                       process::Stream::Pipe, process::Stream::Null};
  auto child = process::Child::start(spawn);
  ASSERT_TRUE(child.has_value());
  std::stop_source source;
  std::string printed;
  const auto started = std::chrono::steady_clock::now();
  auto exit = child->run(
      [&](bool, std::string_view bytes) {
        // The process id may arrive in parts, so the bytes are collected until the newline shows
        // that it is complete. By then the shell ignores SIGTERM and the sleep has been started,
        // so the stop meets exactly the case under test.
        printed += bytes;
        if (printed.find('\n') != std::string::npos) source.request_stop();
      },
      source.get_token());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(exit.has_value());
  EXPECT_EQ(exit.error(), std::errc::operation_canceled);
  // Killing the group outright would take far less time, so a wait this long shows that SIGTERM
  // was tried and given its time first.
  EXPECT_GE(took.count(), 0.9) << "SIGTERM came first, with its grace";
  const int grandchild = std::stoi(printed);
  // Killed with its group, it is reaped by init a moment later, however busy the machine.
  for (int i = 0; i < 6000 && !process_gone(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop before this polls at most 6000 times with 20 ms between, about two minutes, and ends
  // as soon as the process is gone.
  EXPECT_TRUE(process_gone(grandchild)) << "what dbt started goes with it";
}

// Failures to run the program must come out of start itself, not as an exit status of a child that
// was created and then failed.
TEST(ChildProcess, AChildThatCantStartFailsWithTheSystemsError) {
  process::Spawn missing{"no-such-program-anywhere", {}, process::current_environment(), process::Stream::Pipe,
                         process::Stream::Pipe};
  auto none = process::Child::start(missing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), std::errc::no_such_file_or_directory);
  // This file exists but has no execute permission, which must give a different error from a
  // missing program.
  process::Spawn not_executable{"/etc/passwd", {}, process::current_environment(), process::Stream::Pipe,
                                process::Stream::Pipe};
  auto denied = process::Child::start(not_executable);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(), std::errc::permission_denied);
}

TEST(ChildProcess, ReadsNoMoreThanTheReadSizeAtOnce) {
  process::Spawn spawn{"/bin/sh", {"-c", "head -c 100000 /dev/zero"}, process::current_environment(),
                       process::Stream::Pipe, process::Stream::Null};
  // 100000 bytes need at least 13 reads of this size, since 12 reads bring only 98304. The
  // callback therefore has to be called several times.
  spawn.read_size = 8192;
  auto child = process::Child::start(spawn);
  ASSERT_TRUE(child.has_value());
  std::size_t total = 0;
  std::size_t largest = 0;
  auto exit = child->run([&](bool, std::string_view bytes) {
    total += bytes.size();
    largest = std::max(largest, bytes.size());
  });
  ASSERT_TRUE(exit.has_value());
  // The pieces must add up to the full output, so the limit on each read may not lose or repeat
  // any bytes.
  EXPECT_EQ(total, 100000u);
  EXPECT_LE(largest, 8192u);
}

}  // namespace
}  // namespace nuv_provider_dbt::executor
