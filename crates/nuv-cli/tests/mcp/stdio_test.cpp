// The stdio loop: lines in through a pipe, replies out, one line each; blank and carriage-return
// lines, bytes that are not UTF-8, a last line without a line feed, and a writer that fails.

#include "commands/mcp/stdio.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace {

using nuv_mcp::protocol::Server;

// The replies to `input` fed through a pipe, and the loop's result.
struct Served {
  std::string out;
  bool ok = false;
};

// Runs the loop to its end over a pipe. When the caller passes its own writer the local buffer is
// never used, so `out` stays empty and only `ok` has meaning.
Served serve(const std::string& input, nuv_cli::io::ByteWriter* writer = nullptr) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Feeding needs its own thread: a pipe holds a limited amount, so writing a megabyte before
  // anyone reads would block forever. Closing the write end afterwards is what gives the loop its
  // end of input.
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t written = ::write(fds[1], rest.data(), rest.size());
      // A write may take only part of the data, so the view moves on by the count returned; an
      // error ends the feeding.
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fds[1]);
  });
  const Server server("nuv", "0.0.1", "");
  nuv_cli::io::BufferWriter buffer;
  Served served;
  served.ok = nuv_cli::commands::mcp::serve_stdio(server, fds[0], writer != nullptr ? *writer : buffer).has_value();
  // Join before the read end closes: a write to a pipe without a reader raises SIGPIPE, and the
  // thread also uses locals by reference. Input for a loop that stops early must therefore fit in
  // the pipe, or this waits forever.
  feeder.join();
  ::close(fds[0]);
  served.out = buffer.text();
  return served;
}

// Fails each write with EPIPE while `flush` succeeds, so a failed loop can only come from
// `write_all`.
class ClosedWriter final : public nuv_cli::io::ByteWriter {
 public:
  std::expected<void, nuv_cli::io::IoError> write_all(std::string_view) override {
    return std::unexpected(nuv_cli::io::from_errno(EPIPE));
  }
  std::expected<void, nuv_cli::io::IoError> flush() override { return {}; }
};

TEST(McpStdio, LinesAndReplies) {
  const std::string ping7 = R"({"jsonrpc":"2.0","id":7,"result":{}})";
  // The id is null because no request could be read from the line; -32700 is the JSON-RPC code for
  // a parse error.
  const std::string not_utf8 = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not UTF-8"}})";
  struct Case {
    std::string name;
    std::string input;
    std::string out;
  };
  // Blank includes U+3000, the bytes e3 80 80, not just ASCII space. A bad line gets its error and
  // the loop goes on to the next. A request without an id is a notification and gets no reply. In
  // the method name the literal and the escaped é both leave as c3 a9, whereas a string id is
  // echoed with its escape intact.
  const std::vector<Case> cases = {
      {"empty input", "", ""},
      {"one ping", "{\"id\":7,\"method\":\"ping\"}\n", ping7 + "\n"},
      {"no final line feed", "{\"id\":7,\"method\":\"ping\"}", ping7 + "\n"},
      {"carriage return and line feed", "{\"id\":7,\"method\":\"ping\"}\r\n", ping7 + "\n"},
      {"blank lines", "\n \t\n\r\n\xe3\x80\x80\n{\"id\":7,\"method\":\"ping\"}\n", ping7 + "\n"},
      {"bytes that are no UTF-8", "\xff\n{\"id\":7,\"method\":\"ping\"}\n", not_utf8 + "\n" + ping7 + "\n"},
      {"a notification", "{\"method\":\"ping\"}\n{\"id\":7,\"method\":\"ping\"}\n", ping7 + "\n"},
      {"non-ASCII stays UTF-8", "{\"id\":7,\"method\":\"é\\u00e9\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"method `\xc3\xa9\xc3\xa9` is not "
       "supported\"}}\n"},
      {"a string id leaves as it came", "{\"id\":\"é\\u00e9\",\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":\"é\\u00e9\",\"result\":{}}\n"},
  };
  for (const Case& test_case : cases) {
    const Served served = serve(test_case.input);
    EXPECT_TRUE(served.ok) << test_case.name;
    EXPECT_EQ(served.out, test_case.out) << test_case.name;
  }
}

TEST(McpStdio, ALongLineIsReadWhole) {
  // Past the read size many times over, and split across reads.
  const std::string id(1 << 20, 'a');
  // The id alone is 1,048,576 bytes. The ping after it shows that reading resumes exactly at the
  // next line.
  const Served served = serve("{\"id\":\"" + id + "\",\"method\":\"ping\"}\n{\"id\":7,\"method\":\"ping\"}\n");
  EXPECT_EQ(served.out, "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
}

TEST(McpStdio, AFailedWriteEndsTheLoop) {
  ClosedWriter closed;
  EXPECT_FALSE(serve("{\"id\":7,\"method\":\"ping\"}\n", &closed).ok);
  // The same writer does no harm here: a notification produces no reply, so `write_all` is not
  // reached.
  EXPECT_TRUE(serve("{\"method\":\"ping\"}\n", &closed).ok);  // nothing to write, nothing failed
}

}  // namespace
