/*
 * Turns one line of JSON text into the JSON-RPC reply to send, or into nothing. handle_line parses
 * the line, gives ids back their original spelling and passes a batch to handle_batch or a single
 * message to handle, which tells requests from notifications and responses. Requests go on to
 * dispatch, which picks the work by method name. Errors travel up as RpcError until handle joins
 * them to the request's id, while a failure that a tool reports itself is an ordinary result
 * marked isError. Nothing is remembered between messages, so no method depends on an earlier
 * initialize.
 */
#include <nuv_mcp/protocol/server.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace nuv_mcp::protocol {

namespace {

using nuv_core::json::Array;
using nuv_core::json::Object;
using nuv_core::json::Value;

// The first five codes are those JSON-RPC 2.0 defines; the two after them come from the range it
// leaves to servers.
constexpr std::int64_t k_parse_error = -32700;
constexpr std::int64_t k_invalid_request = -32600;
constexpr std::int64_t k_method_not_found = -32601;
constexpr std::int64_t k_invalid_params = -32602;
constexpr std::int64_t k_internal_error = -32603;
constexpr std::int64_t k_resource_not_found = -32002;
constexpr std::int64_t k_batch_too_large = -32000;
// What one batch answers in all, in compact JSON: past it, the batch's later requests are not run.
constexpr std::size_t k_batch_reply_bytes = 4 * 1024 * 1024;

// Whether `handle` gives a message a reply: every message but a notification (a string method
// without an id) and a peer's response (no method, and a result or an error).
bool is_answered(const Value& message) {
  // This must keep to the same cases as `handle`, since handle_batch uses it to count replies
  // without running anything. A message that is no object is answered, with an error.
  if (!message.is_object()) return true;
  const Value* method = message.find("method");
  // Only the presence of the id counts: one that is present but null still gets a reply, namely
  // the error about its type.
  if (method != nullptr && method->is_string()) return message.find("id") != nullptr;
  return message.find("result") == nullptr && message.find("error") == nullptr;
}

// Whether an id read from text might be written back otherwise than it was written: a number with
// a fraction or an exponent (the writer gives its shortest form), a zero (which may be "-0"), or,
// in a line that holds a backslash, a string (whose escapes the writer would not give back as
// written: "\u00e9" leaves as "é", "\/" as "/"). Without a backslash a string's text is its bytes.
bool may_be_rewritten(const Value& id, bool line_has_escapes) {
  if (id.is_string()) return line_has_escapes;
  // A big integer already carries its own text, so there is nothing to restore.
  if (!id.is_number() || id.big_integer_text() != nullptr) return false;
  // The id 7 is left alone. 1e3 is no plain integer and 0 might have been -0, so both are marked.
  return !id.is_integer() || id.as_int() == 0;
}

// Batch elements that are no objects have no id and so never need one restored.
bool needs_literal(const Value& message, bool line_has_escapes) {
  const Value* id = message.find("id");
  return id != nullptr && may_be_rewritten(*id, line_has_escapes);
}

// The text of the top-level "id" member of the object at the cursor, which the cursor then
// passes; none when the object has none. The text was read whole before, so it is valid JSON.
std::optional<std::string_view> id_text(nuv_core::json::Cursor& cursor) {
  // Goes through the whole object even after finding the id, because for a batch the cursor must
  // end up behind the object, ready for the next element. If the id is repeated, the text of the
  // last one is kept.
  std::optional<std::string_view> found;
  if (!cursor.begin_object()) return found;
  while (true) {
    auto key = cursor.next_key();
    // Either the text could not be read or the object has ended; both give back what was found so
    // far.
    if (!key || !*key) return found;
    const bool is_id = **key == "id";
    if (!cursor.peek()) return found;
    const std::size_t start = cursor.offset();
    if (!cursor.skip_value()) return found;
    // The slice runs from where the value starts to where skipping it ended, quotes included for a
    // string: {"id": 1e3} gives 1e3.
    if (is_id) found = cursor.text().substr(start, cursor.offset() - start);
  }
}

// Replaces an id that the writer would not give back as the client wrote it by its own text.
void keep_literal(Value& message, std::optional<std::string_view> text, bool line_has_escapes) {
  Object* object = message.as_object();
  Value* id = object != nullptr ? object->find("id") : nullptr;
  if (id == nullptr || !text || !may_be_rewritten(*id, line_has_escapes)) return;
  // The backslash that marked this line may stand elsewhere in it; a string id without one of its
  // own is already written back as it came.
  if (id->is_string() && text->find('\\') == std::string_view::npos) return;
  // The literal keeps a numeric value beside its text, 1000 for 1e3; a string has none, so NaN
  // stands in.
  const double nearest = id->is_number() ? *id->as_double() : std::numeric_limits<double>::quiet_NaN();
  *id = Value::literal(*text, nearest);
}

// Gives every id of the message (each element's, for a batch) the text it was written with, so
// that a reply echoes `1e3` as `1e3`, `-0` as `-0` and "\u00e9" as "\u00e9". Only lines whose ids
// need it are walked again.
void keep_id_literals(Value& message, std::string_view line) {
  // One search of the line settles the common case. A backslash anywhere makes every string id a
  // candidate, and keep_literal then looks at each id's own text.
  const bool escapes = line.find('\\') != std::string_view::npos;
  const auto needs = [escapes](const Value& element) { return needs_literal(element, escapes); };
  nuv_core::json::Cursor cursor(line);
  if (message.is_object()) {
    if (needs(message)) keep_literal(message, id_text(cursor), escapes);
    return;
  }
  Array* batch = message.as_array();
  // Walking the text a second time costs as much as the batch is long, so it is done only when at
  // least one id needs it.
  if (batch == nullptr || std::none_of(batch->begin(), batch->end(), needs)) return;
  if (!cursor.begin_array()) return;
  // The parsed elements and the cursor advance together, so every element must be passed in the
  // text, even one whose id needs nothing; otherwise later ids would get the text of the wrong
  // message.
  for (Value& element : *batch) {
    if (auto more = cursor.next_element(); !more || !*more) return;
    auto token = cursor.peek();
    if (!token) return;
    if (*token == nuv_core::json::Token::ObjectBegin) {
      // Called whether or not the id is needed, because it is also what moves the cursor over this
      // object.
      std::optional<std::string_view> text = id_text(cursor);
      if (needs(element)) keep_literal(element, text, escapes);
    } else if (!cursor.skip_value()) {
      return;
    }
  }
}

// The id is expected in the form to be echoed; for messages that came through handle_line,
// keep_id_literals has already seen to that.
Value success_response(Value id, Value result) {
  Object reply;
  reply.insert_or_assign("jsonrpc", "2.0");
  reply.insert_or_assign("id", std::move(id));
  reply.insert_or_assign("result", std::move(result));
  return reply;
}

// A member of the parameters, null when they are no object or lack it.
const Value& parameter(const Value& params, std::string_view key) {
  // Static because a reference to it is returned. In the other case the reference points into
  // `params`, which must therefore outlive its use.
  static const Value k_null;
  const Value* found = params.find(key);
  return found != nullptr ? *found : k_null;
}

// Wraps an array as the only member of an object, the shape shared by the list methods and by
// resources/read.
Object list_result(std::string_view key, Array items) {
  Object result;
  result.insert_or_assign(key, std::move(items));
  return result;
}

// Both flags are false because this class only answers messages and has no way to announce a
// change. `subscribe` is written for resources alone.
Object listed_changes(bool with_subscribe) {
  Object capability;
  if (with_subscribe) capability.insert_or_assign("subscribe", false);
  capability.insert_or_assign("listChanged", false);
  return capability;
}

// Every outcome is given as text, and an object is repeated in structuredContent. A tool that
// returns the array [1,2] yields text only, as structured content has to be an object.
Value tool_result(ToolOutput output) {
  std::string text;
  std::optional<Value> structured;
  bool is_error = false;
  if (auto* json = std::get_if<ToolOutput::Json>(&output.value)) {
    // The text has to be made before the next line moves the value away.
    text = nuv_core::json::to_pretty(json->value);
    if (json->value.is_object()) structured = std::move(json->value);
  } else if (auto* shown = std::get_if<ToolOutput::Text>(&output.value)) {
    text = std::move(shown->text);
    if (shown->structured && shown->structured->is_object()) structured = std::move(*shown->structured);
  } else {
    // Error is the only alternative left, so std::get cannot throw. The client sees a successful
    // reply whose isError is true, and its text can tell a model what to do next.
    text = std::move(std::get<ToolOutput::Error>(output.value).text);
    is_error = true;
  }
  Object content;
  content.insert_or_assign("type", "text");
  content.insert_or_assign("text", std::move(text));
  Object result;
  result.insert_or_assign("content", Array{Value(std::move(content))});
  result.insert_or_assign("isError", is_error);
  if (structured) result.insert_or_assign("structuredContent", std::move(*structured));
  return result;
}

}  // namespace

// Callers pass a null id when the request's own could not be read or is not acceptable.
Value error_response(Value id, const RpcError& error) {
  Object body;
  body.insert_or_assign("code", error.code);
  body.insert_or_assign("message", error.message);
  Object reply;
  reply.insert_or_assign("jsonrpc", "2.0");
  reply.insert_or_assign("id", std::move(id));
  reply.insert_or_assign("error", std::move(body));
  return reply;
}

Server::Server(std::string name, std::string version, std::string instructions)
    : name_(std::move(name)), version_(std::move(version)), instructions_(std::move(instructions)) {}

// Callable only on a temporary or a moved server, so calls can be chained while it is built. The
// pointer must not be null, as listing and calling use it unchecked. Of two tools with the same
// name, the one added first is called.
Server Server::with_tool(std::unique_ptr<Tool> tool) && {
  tools_.push_back(std::move(tool));
  return std::move(*this);
}

// There is one slot, so a second call replaces the earlier provider. initialize announces
// resources only when it is filled; the same holds for prompts.
Server Server::with_resources(std::unique_ptr<Resources> resources) && {
  resources_ = std::move(resources);
  return std::move(*this);
}

Server Server::with_prompts(std::unique_ptr<Prompts> prompts) && {
  prompts_ = std::move(prompts);
  return std::move(*this);
}

std::optional<Value> Server::handle_line(std::string_view line) const {
  std::expected<Value, nuv_core::json::ParseError> message = nuv_core::json::parse(line);
  if (!message) {
    // Text that does not parse has no id to echo, so the reply carries null.
    return error_response(nullptr, {"not JSON: " + nuv_core::json::to_string(message.error()), k_parse_error});
  }
  // Must come before any handling, because replies copy the id out of the message.
  keep_id_literals(*message, line);
  // An empty array is left to `handle`, which rejects it like any other message that is no object.
  if (const Array* batch = message->as_array(); batch != nullptr && !batch->empty()) {
    std::vector<Value> replies = handle_batch(std::span<const Value>(batch->data(), batch->size()));
    // A batch of nothing but notifications and responses gets no reply at all, not an empty array.
    if (replies.empty()) return std::nullopt;
    Array items;
    items.reserve(replies.size());
    for (Value& reply : replies) items.push_back(std::move(reply));
    return Value(std::move(items));
  }
  return handle(*message);
}

// Runs the messages one after another. The limit is checked before each one against the replies
// already made, so the reply that crosses it is still sent whole, and only the messages after it
// are dropped.
std::vector<Value> Server::handle_batch(std::span<const Value> messages) const {
  std::vector<Value> replies;
  std::size_t answered = 1;  // bytes of the reply so far, in compact JSON: "[", each reply and its ","
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (answered > k_batch_reply_bytes) {
      // The rest is not run, and gets one answer in all: one per message would make the reply
      // grow with the batch however large that is.
      const auto unanswered = static_cast<std::size_t>(
          std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(index), messages.end(), is_answered));
      // What remains would have been silent anyway, so there is nothing to report.
      if (unanswered == 0) break;
      // The id is null because this one error stands for several requests.
      replies.push_back(error_response(
          nullptr, {fmt::format("the batch's answers passed the 4 MiB one reply may hold after {} of its {} messages "
                                "({} bytes), so the {} after them that would have been answered were not run; send "
                                "them again alone or in a smaller batch",
                                index, messages.size(), answered, unanswered),
                    k_batch_too_large}));
      break;
    }
    if (std::optional<Value> reply = handle(messages[index])) {
      // The extra byte is the comma after the reply or, for the last one, the closing bracket.
      // Replies of 40 and 50 bytes give 1 + 41 + 51 = 93, the exact length of the array.
      answered += nuv_core::json::to_compact(*reply).size() + 1;
      replies.push_back(std::move(*reply));
    }
  }
  return replies;
}

// The order of the checks decides the kind of message: a string `method` makes it a request or a
// notification, and only without one is it looked at as a response.
std::optional<Value> Server::handle(const Value& message) const {
  if (!message.is_object()) return error_response(nullptr, {"expected a JSON-RPC object", k_invalid_request});
  const Value* id = message.find("id");
  const Value* method = message.find("method");
  if (method != nullptr && method->is_string()) {
    // A notification runs nothing, whatever its name.
    if (id == nullptr) return std::nullopt;
    // An id that is null, a boolean, an array or an object is refused before anything runs, and
    // the reply does not echo it.
    if (!id->is_string() && !id->is_number()) {
      return error_response(nullptr, {"`id` must be a string or a number", k_invalid_request});
    }
    const Value* params = message.find("params");
    // Missing params become a null value, which `parameter` treats like an object without members,
    // so each handler reports what it lacks in its own words.
    std::expected<Value, RpcError> result = dispatch(method->as_string()->view(), params != nullptr ? *params : Value());
    if (!result) return error_response(*id, result.error());
    return success_response(*id, std::move(*result));
  }
  // A response from the peer needs no answer, and this server sends no requests it could belong
  // to.
  if (message.find("result") != nullptr || message.find("error") != nullptr) return std::nullopt;
  return error_response(id != nullptr ? *id : Value(), {"missing `method`", k_invalid_request});
}

// Method names are compared exactly. The result carries no id, so this can be called without a
// message around it.
std::expected<Value, RpcError> Server::dispatch(std::string_view method, const Value& params) const {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return Value(Object{});
  if (method == "tools/list") {
    Array tools;
    tools.reserve(tools_.size());
    // Each definition is asked for anew, so a tool whose description changes is listed in its
    // current form.
    for (const std::unique_ptr<Tool>& tool : tools_) tools.push_back(to_json(tool->definition()));
    return Value(list_result("tools", std::move(tools)));
  }
  if (method == "tools/call") return call_tool(params);
  if (method == "resources/list") {
    Array resources;
    // Without a provider the answer is an empty list rather than an unsupported method; the same
    // goes for templates and prompts.
    if (resources_) {
      for (const ResourceDefinition& resource : resources_->list()) resources.push_back(to_json(resource));
    }
    return Value(list_result("resources", std::move(resources)));
  }
  if (method == "resources/templates/list") {
    Array templates;
    if (resources_) {
      for (const ResourceTemplate& resource : resources_->templates()) templates.push_back(to_json(resource));
    }
    return Value(list_result("resourceTemplates", std::move(templates)));
  }
  if (method == "resources/read") return read_resource(params);
  if (method == "prompts/list") {
    Array prompts;
    if (prompts_) {
      for (const PromptDefinition& prompt : prompts_->list()) prompts.push_back(to_json(prompt));
    }
    return Value(list_result("prompts", std::move(prompts)));
  }
  if (method == "prompts/get") return get_prompt(params);
  return std::unexpected(RpcError{fmt::format("method `{}` is not supported", method), k_method_not_found});
}

Value Server::initialize(const Value& params) const {
  // A version the server knows is given back as asked, so 2024-11-05 gets 2024-11-05. An unknown,
  // missing or non-string one gets the newest, and the client decides whether to go on.
  std::string_view version = k_protocol_versions[0];
  if (const nuv_core::json::String* asked = parameter(params, "protocolVersion").as_string()) {
    const auto* known = std::find(std::begin(k_protocol_versions), std::end(k_protocol_versions), asked->view());
    if (known != std::end(k_protocol_versions)) version = *known;
  }
  Object capabilities;
  // Tools are announced even when none was added, unlike resources and prompts, which need their
  // provider.
  capabilities.insert_or_assign("tools", listed_changes(false));
  if (resources_) capabilities.insert_or_assign("resources", listed_changes(true));
  if (prompts_) capabilities.insert_or_assign("prompts", listed_changes(false));
  Object server_info;
  server_info.insert_or_assign("name", name_);
  server_info.insert_or_assign("version", version_);
  Object result;
  result.insert_or_assign("protocolVersion", version);
  result.insert_or_assign("capabilities", std::move(capabilities));
  result.insert_or_assign("serverInfo", std::move(server_info));
  result.insert_or_assign("instructions", instructions_);
  return result;
}

std::expected<Value, RpcError> Server::call_tool(const Value& params) const {
  const nuv_core::json::String* name = parameter(params, "name").as_string();
  if (name == nullptr) return std::unexpected(RpcError{"`name` is required", k_invalid_params});
  const Tool* found = nullptr;
  for (const std::unique_ptr<Tool>& tool : tools_) {
    // The name comes from the definition, so a tool is found under exactly the name it is listed
    // with.
    if (tool->definition().name == name->view()) {
      found = tool.get();
      break;
    }
  }
  if (found == nullptr) {
    // An unknown tool is an error of the parameters, since the method tools/call itself does
    // exist.
    return std::unexpected(RpcError{fmt::format("no tool `{}`", name->view()), k_invalid_params});
  }
  const Value& given = parameter(params, "arguments");
  // Missing or null arguments become an empty object, so a tool always receives an object. Any
  // other type is an error and the tool is not run.
  Value arguments = Object{};
  if (given.is_object()) {
    arguments = given;
  } else if (!given.is_null()) {
    return std::unexpected(RpcError{"`arguments` must be an object", k_invalid_params});
  }
  // Turning the output into a result is inside the try as well. The client learns only the tool's
  // name, not what was thrown.
  try {
    return tool_result(found->call(std::move(arguments)));
  } catch (...) {
    // The one place a fault of a tool is contained: the server goes on serving.
    return std::unexpected(RpcError{fmt::format("tool `{}` failed unexpectedly", name->view()), k_internal_error});
  }
}

std::expected<Value, RpcError> Server::read_resource(const Value& params) const {
  const nuv_core::json::String* uri = parameter(params, "uri").as_string();
  if (uri == nullptr) return std::unexpected(RpcError{"`uri` is required", k_invalid_params});
  // Made early because two cases share it: to the client, a server without resources looks the
  // same as one that does not know this uri.
  const RpcError not_found{fmt::format("no resource `{}`", uri->view()), k_resource_not_found};
  if (!resources_) return std::unexpected(not_found);
  ResourceRead read = resources_->read(uri->view());
  if (std::holds_alternative<ResourceRead::NotFound>(read.value)) return std::unexpected(not_found);
  if (auto* failed = std::get_if<ResourceRead::Failed>(&read.value)) {
    // The resource exists but could not be made, so the provider's message goes out as an internal
    // error and not as "not found".
    return std::unexpected(RpcError{std::move(failed->message), k_internal_error});
  }
  ResourceContent& content = std::get<ResourceContent>(read.value);
  Object item;
  // Repeats the uri as the client asked for it, since the content itself does not carry one.
  item.insert_or_assign("uri", uri->view());
  item.insert_or_assign("mimeType", std::move(content.mime_type));
  item.insert_or_assign("text", std::move(content.text));
  return Value(list_result("contents", Array{Value(std::move(item))}));
}

std::expected<Value, RpcError> Server::get_prompt(const Value& params) const {
  const nuv_core::json::String* name = parameter(params, "name").as_string();
  if (name == nullptr) return std::unexpected(RpcError{"`name` is required", k_invalid_params});
  const Value& given = parameter(params, "arguments");
  // More lenient than call_tool: arguments of any type other than object are replaced by an empty
  // object, and the provider judges whether something is missing.
  const Value arguments = given.is_object() ? given : Value(Object{});
  // An unknown prompt is reported as invalid parameters, whereas an unknown resource has a code of
  // its own.
  const RpcError not_found{fmt::format("no prompt `{}`", name->view()), k_invalid_params};
  if (!prompts_) return std::unexpected(not_found);
  // PromptReply has no description, so it is looked up in the list. If the name is not there the
  // text stays empty, and the provider's reply alone decides whether the prompt exists.
  std::string description;
  for (const PromptDefinition& prompt : prompts_->list()) {
    if (prompt.name == name->view()) {
      description = prompt.description;
      break;
    }
  }
  PromptReply reply = prompts_->get(name->view(), arguments);
  if (std::holds_alternative<PromptReply::NotFound>(reply.value)) return std::unexpected(not_found);
  if (auto* invalid = std::get_if<PromptReply::Invalid>(&reply.value)) {
    return std::unexpected(RpcError{std::move(invalid->message), k_invalid_params});
  }
  Object content;
  content.insert_or_assign("type", "text");
  // NotFound and Invalid have returned above, so Text is what remains. The filled-in prompt
  // becomes a single message spoken by the user.
  content.insert_or_assign("text", std::move(std::get<PromptReply::Text>(reply.value).text));
  Object message;
  message.insert_or_assign("role", "user");
  message.insert_or_assign("content", std::move(content));
  Object result;
  result.insert_or_assign("description", std::move(description));
  result.insert_or_assign("messages", Array{Value(std::move(message))});
  return Value(std::move(result));
}

}  // namespace nuv_mcp::protocol
