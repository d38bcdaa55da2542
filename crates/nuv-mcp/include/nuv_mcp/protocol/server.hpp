#pragma once
// The Model Context Protocol server: a JSON-RPC 2.0 endpoint that takes one message (one line) at a
// time and gives back the reply value, or none. It does no input or output of its own and knows
// nothing of what its tools do; it holds no state between messages.

#include <nuv_mcp/tool.hpp>

#include <nuv_core/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_mcp::protocol {

// The protocol versions answered, newest first.
inline constexpr std::string_view k_protocol_versions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

struct RpcError {
  std::string message;
  std::int64_t code = 0;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// {"jsonrpc": "2.0", "id": id, "error": {"code": ..., "message": ...}}.
[[nodiscard]] nuv_core::json::Value error_response(nuv_core::json::Value id, const RpcError& error);

class Server {
 public:
  Server(std::string name, std::string version, std::string instructions);

  // Tools are listed and searched in the order they were added.
  [[nodiscard]] Server with_tool(std::unique_ptr<Tool> tool) &&;
  [[nodiscard]] Server with_resources(std::unique_ptr<Resources> resources) &&;
  [[nodiscard]] Server with_prompts(std::unique_ptr<Prompts> prompts) &&;

  // One line of valid UTF-8: the reply to write, or none.
  [[nodiscard]] std::optional<nuv_core::json::Value> handle_line(std::string_view line) const;
  // One parsed message.
  [[nodiscard]] std::optional<nuv_core::json::Value> handle(const nuv_core::json::Value& message) const;
  // The elements of a non-empty array: the replies that are not none, in order.
  [[nodiscard]] std::vector<nuv_core::json::Value> handle_batch(std::span<const nuv_core::json::Value> messages) const;
  // One request's result, or its error.
  [[nodiscard]] std::expected<nuv_core::json::Value, RpcError> dispatch(std::string_view method,
                                                                        const nuv_core::json::Value& params) const;

 private:
  [[nodiscard]] nuv_core::json::Value initialize(const nuv_core::json::Value& params) const;
  [[nodiscard]] std::expected<nuv_core::json::Value, RpcError> call_tool(const nuv_core::json::Value& params) const;
  [[nodiscard]] std::expected<nuv_core::json::Value, RpcError> read_resource(const nuv_core::json::Value& params) const;
  [[nodiscard]] std::expected<nuv_core::json::Value, RpcError> get_prompt(const nuv_core::json::Value& params) const;

  std::string name_;
  std::string version_;
  std::string instructions_;
  std::vector<std::unique_ptr<Tool>> tools_;
  std::unique_ptr<Resources> resources_;
  std::unique_ptr<Prompts> prompts_;
};

}  // namespace nuv_mcp::protocol
