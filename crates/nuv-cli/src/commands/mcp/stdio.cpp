/*
 * Runs the server's message loop over a file descriptor. serve_stdio gathers raw bytes, cuts them
 * at line feeds and passes each line to answer, which gets the reply from reply_line and writes it
 * out. Lines are handled strictly one after another, so replies leave in the order of their lines.
 */
#include "commands/mcp/stdio.hpp"

#include <nuv_core/json/writer.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace nuv_cli::commands::mcp {

namespace {

// This is 65536 bytes per read, not a limit on a line, since the pending buffer grows as needed.
constexpr std::size_t k_read_chunk = std::size_t{64} << 10;

std::expected<void, io::IoError> answer(const nuv_mcp::protocol::Server& server, std::string_view line,
                                        io::ByteWriter& out) {
  std::optional<std::string> reply = reply_line(server, line);
  if (!reply) return {};
  reply->push_back('\n');
  if (auto written = out.write_all(*reply); !written) return written;
  return out.flush();
}

}  // namespace

std::optional<std::string> reply_line(const nuv_mcp::protocol::Server& server, std::string_view line) {
  std::optional<nuv_core::json::Value> reply;
  // Checked first, so that the trimming and the server only see valid UTF-8.
  if (!nuv_core::text::is_valid_utf8(line)) {
    reply = nuv_mcp::protocol::error_response(nullptr, {"not UTF-8", -32700});
  } else if (nuv_core::text::trim_white_space(line).empty()) {
    return std::nullopt;
  } else {
    reply = server.handle_line(line);
  }
  if (!reply) return std::nullopt;
  // Compact form keeps the reply on a single line; line breaks from pretty printing would split
  // one message into several.
  return nuv_core::json::to_compact(*reply);
}

std::expected<void, io::IoError> serve_stdio(const nuv_mcp::protocol::Server& server, int input_fd,
                                             io::ByteWriter& out) {
  std::string pending;
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
  std::string chunk(k_read_chunk, '\0');
  while (true) {
    const ::ssize_t got = ::read(input_fd, chunk.data(), chunk.size());
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(io::from_errno(errno));
    }
    if (got == 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    while (true) {
      // With "ab" pending, scanned is 2. If "c\nde" arrives, the search starts at 2, finds the
      // feed at 3 and answers "abc"; the next search starts at 4.
      const std::size_t feed = pending.find('\n', std::max(scanned, start));
      if (feed == std::string::npos) break;
      if (auto answered = answer(server, std::string_view(pending).substr(start, feed - start), out); !answered) {
        return answered;
      }
      start = feed + 1;
    }
    // Erasing waits until the inner loop ends because start and the line views refer to positions
    // in pending. The rest holds no line feed, so scanned may cover all of it.
    pending.erase(0, start);
    scanned = pending.size();
  }
  // A last line without a line feed is answered like any other.
  if (!pending.empty()) return answer(server, pending, out);
  return {};
}

}  // namespace nuv_cli::commands::mcp
