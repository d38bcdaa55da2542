// Commands run inside the process for a tool leave it as they found it: the working directory,
// the environment, the log filter, SIGPIPE's disposition, and standard output, which carries the
// protocol and must never see a byte of theirs.

#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/logging.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace tools = nuv_cli::commands::mcp_tools;

std::vector<std::string> environment_now() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

void (*sigpipe_disposition())(int) {
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler;
}

TEST(McpRunCli, InnerRunsLeaveTheProcessAsTheyFoundIt) {
  // As in `nuv mcp`: the outer run installed the log subscriber and ignores SIGPIPE.
  nuv_cli::logging::init(nuv_cli::logging::Level::Warn, false);
  const auto old_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  int protocol[2];
  ASSERT_EQ(::pipe(protocol), 0);
  ASSERT_EQ(::fcntl(protocol[0], F_SETFL, O_NONBLOCK), 0);
  const int saved_stdout = ::dup(1);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_EQ(::dup2(protocol[1], 1), 1);

  const std::filesystem::path cwd = std::filesystem::current_path();
  const std::vector<std::string> environment = environment_now();
  const std::optional<nuv_cli::logging::Filter> filter = nuv_cli::logging::installed_filter();
  const auto sigpipe = sigpipe_disposition();

  const std::vector<std::vector<std::string>> runs = {
      {"--help"},
      {"--log-level", "trace", "lineage", "columns", "--target-dir=/nonexistent/target", "--model=orders"},
      {"-vvv", "state", "policies", "--target-dir=/nonexistent/target"},
      {"lineage", "columns"},
      {"version"},
      {"no-such-command"},
      {"lineage", "impact", "--target-dir=/nonexistent/target", "--column=orders.id=removed"},
      {"--log-level", "trace", "lineage", "compare", "--target-dir=/nonexistent/target", "--observed=/nonexistent.csv"},
      {"config", "show"},
      {"lineage", "--help"},
  };
  std::size_t errors = 0;
  for (int round = 0; round < 5; ++round) {
    for (const std::vector<std::string>& args : runs) errors += tools::run_cli(args).is_error() ? 1 : 0;
  }
  EXPECT_GE(errors, 30u);  // the failing runs failed, and said so in their results

  EXPECT_EQ(std::filesystem::current_path(), cwd);
  EXPECT_EQ(environment_now(), environment);
  EXPECT_EQ(nuv_cli::logging::installed_filter(), filter);
  EXPECT_EQ(sigpipe_disposition(), sigpipe);
  char byte = 0;
  EXPECT_EQ(::read(protocol[0], &byte, 1), -1) << "an inner run wrote on standard output";

  ASSERT_EQ(::dup2(saved_stdout, 1), 1);
  ::close(saved_stdout);
  ::close(protocol[0]);
  ::close(protocol[1]);
  std::signal(SIGPIPE, old_sigpipe);
}

TEST(McpRunCli, AFailedRunGivesTheCommandsCode) {
  const std::vector<std::string> args = {"lineage", "columns", "--target-dir=/nonexistent/target", "--model=orders"};
  const nuv_mcp::ToolOutput outcome = tools::run_cli(args);
  ASSERT_TRUE(outcome.is_error());
  const std::string& text = std::get<nuv_mcp::ToolOutput::Error>(outcome.value).text;
  EXPECT_NE(text.find("(NUV-E0201)"), std::string::npos) << text;
  EXPECT_EQ(text.find("error["), std::string::npos) << text;
}

}  // namespace
