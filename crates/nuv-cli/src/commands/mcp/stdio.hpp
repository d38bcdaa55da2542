#pragma once
// The MCP server's loop on standard input and output: one message per line in, one reply per line
// out, each reply written and flushed before the next line is read.

#include <nuv_cli/io.hpp>

#include <nuv_mcp/protocol/server.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::mcp {

// The reply to one line without its line feed, as compact JSON; none for a blank line or a line
// that asks for no reply. A line that is not UTF-8 gets the -32700 "not UTF-8" error.
[[nodiscard]] std::optional<std::string> reply_line(const nuv_mcp::protocol::Server& server, std::string_view line);

// Reads lines from `input_fd` (bytes up to each line feed, however long) until the input ends,
// writing each reply and a line feed in one write, then flushing. Gives the first read or write
// error.
[[nodiscard]] std::expected<void, io::IoError> serve_stdio(const nuv_mcp::protocol::Server& server, int input_fd,
                                                           io::ByteWriter& out);

}  // namespace nuv_cli::commands::mcp
