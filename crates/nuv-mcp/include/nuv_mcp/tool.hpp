#pragma once
// What an MCP server offers, as it is plugged in: tools (one object each), at most one resource
// provider and at most one prompt provider, each called through a small interface; the records
// they describe themselves with, written as JSON with their wire names; and what a call gives back.

#include <nuv_core/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nuv_mcp {

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  nuv_core::json::Value input_schema;  // a JSON Schema object
  nuv_core::json::Value annotations;   // an object
};

struct ResourceDefinition {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
};

struct ResourceTemplate {
  std::string uri_template;
  std::string name;
  std::string description;
  std::string mime_type;
};

struct PromptArgument {
  std::string name;
  std::string description;
  bool required = false;
};

struct PromptDefinition {
  std::string name;
  std::string title;
  std::string description;
  std::vector<PromptArgument> arguments;
};

// The wire forms: every member always written, in this order. {name, title, description,
// inputSchema, annotations}; {uri, name, description, mimeType}; {uriTemplate, name, description,
// mimeType}; {name, title, description, arguments}; {name, description, required}.
[[nodiscard]] nuv_core::json::Value to_json(const ToolDefinition& definition);
[[nodiscard]] nuv_core::json::Value to_json(const ResourceDefinition& definition);
[[nodiscard]] nuv_core::json::Value to_json(const ResourceTemplate& definition);
[[nodiscard]] nuv_core::json::Value to_json(const PromptDefinition& definition);
[[nodiscard]] nuv_core::json::Value to_json(const PromptArgument& argument);

// The outcome of one tool call.
struct ToolOutput {
  // A result value; its text form is the value pretty-printed.
  struct Json {
    nuv_core::json::Value value;
  };
  // A result whose text the tool chose, with an optional structured copy of it.
  struct Text {
    std::string text;
    std::optional<nuv_core::json::Value> structured;
  };
  // An expected failure: what went wrong and what to do.
  struct Error {
    std::string text;
  };
  std::variant<Json, Text, Error> value;

  [[nodiscard]] static ToolOutput json(nuv_core::json::Value result) { return {Json{std::move(result)}}; }
  [[nodiscard]] static ToolOutput text(std::string text, std::optional<nuv_core::json::Value> structured = std::nullopt) {
    return {Text{std::move(text), std::move(structured)}};
  }
  [[nodiscard]] static ToolOutput error(std::string text) { return {Error{std::move(text)}}; }

  [[nodiscard]] bool is_error() const { return std::holds_alternative<Error>(value); }
};

struct ResourceContent {
  std::string mime_type;
  std::string text;
};

// The result of reading one resource.
struct ResourceRead {
  struct NotFound {};
  struct Failed {
    std::string message;  // the resource exists, but making it failed
  };
  std::variant<ResourceContent, NotFound, Failed> value;
};

// The result of asking for one prompt.
struct PromptReply {
  struct Text {
    std::string text;  // the prompt with its arguments filled in
  };
  struct Invalid {
    std::string message;  // the arguments don't do
  };
  struct NotFound {};
  std::variant<Text, Invalid, NotFound> value;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // A fresh copy each time; its `name` is what a call names.
  [[nodiscard]] virtual ToolDefinition definition() const = 0;
  [[nodiscard]] virtual ToolOutput call(nuv_core::json::Value arguments) const = 0;
};

class Resources {
 public:
  virtual ~Resources() = default;
  [[nodiscard]] virtual std::vector<ResourceDefinition> list() const = 0;
  [[nodiscard]] virtual std::vector<ResourceTemplate> templates() const = 0;
  [[nodiscard]] virtual ResourceRead read(std::string_view uri) const = 0;
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  [[nodiscard]] virtual std::vector<PromptDefinition> list() const = 0;
  [[nodiscard]] virtual PromptReply get(std::string_view name, const nuv_core::json::Value& arguments) const = 0;
};

}  // namespace nuv_mcp
