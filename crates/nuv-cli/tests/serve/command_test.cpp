// The serve report as a reader sees it, and the server run's start failures.

#include <nuv_cli/present/backend/plain.hpp>

#include "commands/serve/report.hpp"
#include "commands/serve/runtime.hpp"

#include <nuv_lineage/graph/column_graph.hpp>

#include <nuv_core/json/reader.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <thread>

namespace {

namespace serve = nuv_cli::commands::serve;
namespace web = nuv_web::server;

// Renders the report through the plain backend, so the tests search the text that is printed
// rather than the report's fields.
std::string plain_view(const serve::ServeReport& report) {
  std::string out;
  nuv_cli::present::backend::plain::render(report.view(), out);
  return out;
}

TEST(ServeReport, ShowsTheUrlTheReloadRowAndTheWarningWhenExposed) {
  serve::ServeReport report;
  report.summary.target_dir = "target";
  report.summary.dialect = "generic";
  report.url = "http://127.0.0.1:8765/";
  const std::string quiet = plain_view(report);
  EXPECT_NE(quiet.find("Dashboard"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("http://127.0.0.1:8765/"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("when the dbt artifacts or the state store change"), std::string::npos) << quiet;
  EXPECT_NE(quiet.find("info: press Ctrl-C to stop"), std::string::npos) << quiet;
  // The warning must be absent while exposed keeps its default; the second half sets it and
  // expects the warning.
  EXPECT_EQ(quiet.find("beyond loopback"), std::string::npos) << quiet;

  // The same report is used again with just these two flags changed, so the differences in the
  // text come from them.
  report.exposed = true;
  report.watching = false;
  const std::string loud = plain_view(report);
  EXPECT_NE(loud.find("listening beyond loopback: anyone who can reach this address"), std::string::npos) << loud;
  EXPECT_NE(loud.find("off"), std::string::npos) << loud;

  nuv_core::json::Writer out;
  report.write_json(out);
  const auto json = nuv_core::json::parse(out.text());
  ASSERT_TRUE(json.has_value());
  std::vector<std::string> keys;
  // Collected in document order, so the comparison fails on a reordered or extra key as well as on
  // a missing one.
  for (const auto& member : json->as_object()->members()) keys.emplace_back(member.key.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "url", "exposed", "watching"}));
}

// Port 0 lets the kernel pick a free port, which the listening callback then reports.
web::ServeOptions on_port(std::uint16_t port) {
  return web::ServeOptions(web::SocketAddress{*web::parse_ip("127.0.0.1"), port});
}

// The snapshot is loaded before the socket is bound, so a failed load ends the run without calling
// the listening callback.
TEST(ServeRuntime, AFirstSnapshotThatFailsBindsNothing) {
  bool listened = false;
  const auto ended = serve::run_server(
      on_port(0), [] { return std::expected<web::Snapshot, std::string>(std::unexpected(std::string("no manifest"))); },
      [&](const web::SocketAddress&) { listened = true; });
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(web::to_string(ended.error()), "no manifest");
  EXPECT_FALSE(listened);

  // A loader that throws is a load failure too.
  const auto thrown = serve::run_server(
      on_port(0), []() -> std::expected<web::Snapshot, std::string> { throw std::runtime_error("broke"); },
      [](const web::SocketAddress&) {});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(web::to_string(thrown.error()), "broke");
}

TEST(ServeRuntime, ATakenPortIsABindFailureForTheConfiguredAddress) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // Both input and output: it must hold the buffer's size before the call.
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);

  // The loader succeeds here, so the failure can only come from the address. The first socket
  // stays open until this returns, because closing it earlier would free the port.
  const auto ended = serve::run_server(
      on_port(port),
      [] {
        return std::expected<web::Snapshot, std::string>(
            web::Snapshot({}, "target", nuv_lineage::graph::ColumnGraph::from_nodes({})));
      },
      [](const web::SocketAddress&) {});
  ::close(taken);
  ASSERT_FALSE(ended.has_value());
  // Tells a bind failure from a load failure, which is another alternative of the same error type.
  ASSERT_TRUE(std::holds_alternative<web::BindError>(ended.error()));
  EXPECT_EQ(web::to_string(ended.error()), fmt::format("cannot serve on 127.0.0.1:{}: Address already in use", port));
}

// A connection to the port on 127.0.0.1, or -1.
int connect_to(std::uint16_t port) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ServeRuntime, ARequestWhoseHeaderNeverEndsIsClosedAndSigtermStopsTheServer) {
  web::ServeOptions options = on_port(0);
  // Short enough for a quick test, and the lower bound on the wait below is derived from it.
  options.header_timeout = std::chrono::milliseconds(300);
  std::promise<std::uint16_t> listening;
  std::thread server([&] {
    const auto ended = serve::run_server(
        options,
        [] {
          return std::expected<web::Snapshot, std::string>(
              web::Snapshot({}, "target", nuv_lineage::graph::ColumnGraph::from_nodes({})));
        },
        [&](const web::SocketAddress& bound) { listening.set_value(bound.port); });
    EXPECT_TRUE(ended.has_value());
  });
  // Blocks until the server listens. With port 0 the number isn't known before the callback hands
  // it over, and connecting sooner could be refused.
  const std::uint16_t port = listening.get_future().get();
  const int stalled = connect_to(port);
  ASSERT_GE(stalled, 0);
  // Ends inside the Host value, with no blank line, so the server keeps waiting for the rest of
  // the header.
  const std::string partial = "GET /healthz HTTP/1.1\r\nHost: localh";
  ASSERT_EQ(::send(stalled, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  const auto sent = std::chrono::steady_clock::now();
  char byte = 0;
  // Blocks until the server acts: 0 is an orderly close, 1 would be the start of an answer and -1
  // a reset.
  EXPECT_EQ(::recv(stalled, &byte, 1, 0), 0);  // closed without an answer
  const auto waited = std::chrono::steady_clock::now() - sent;
  // 50 ms under the timeout, because the server may start its timer at the connection, before sent
  // is taken. If that was 20 ms earlier, the measured wait is about 280 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  ::close(stalled);

  const int idle = connect_to(port);  // open, silent: closed at once by the stop
  ASSERT_GE(idle, 0);
  // The server ends although a client still holds a connection open.
  ::kill(::getpid(), SIGTERM);
  // Returning from the join is itself the check, and idle is closed only afterwards so that the
  // connection is open during the stop. The signal goes to the whole test process, which survives
  // because the running server handles it.
  server.join();
  ::close(idle);
}

}  // namespace
