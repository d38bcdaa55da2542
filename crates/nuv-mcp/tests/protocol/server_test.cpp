// The protocol server, line in and reply out: message shapes, ids, batches, versions, the error
// table, and a tool whose fault stays inside its call.

#include <nuv_mcp/protocol/server.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using nuv_core::json::Object;
using nuv_core::json::Value;
using nuv_mcp::ToolDefinition;
using nuv_mcp::ToolOutput;
using nuv_mcp::protocol::Server;

// Answers by its name: "echo" gives its arguments back, "list" an array, "shown" a text with a
// structured copy, "fails" an error result, "throws" escapes its call.
class FakeTool final : public nuv_mcp::Tool {
 public:
  // The name serves twice: the server lists and finds the tool by it, and `call` chooses its
  // behaviour from it.
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  ToolDefinition definition() const override {
    // The values follow the member order of the definition: name, title, description, input
    // schema, annotations. ToolsListAndCall compares them as written text, so "T echo" and "d" are
    // part of its expectations.
    return {name_, "T " + name_, "d", Value(Object{{"type", "object"}}), Value(Object{{"title", "T " + name_}})};
  }
  // Names are tried in turn and whatever matches none of them echoes, so a new behaviour needs its
  // own test above the last return.
  ToolOutput call(Value arguments) const override {
    // An array goes out as text alone: the expected reply for "list" has no `structuredContent`,
    // while the object that "echo" returns has one.
    if (name_ == "list") return ToolOutput::json(nuv_core::json::Array{Value(1), Value(2)});
    // The text and the structured value differ on purpose here, which shows that each is passed on
    // as given and neither is made from the other.
    if (name_ == "shown") return ToolOutput::text("graph TD", Value(Object{{"a", 1}}));
    if (name_ == "fails") return ToolOutput::error("no such node (NUV-E0203)");
    // The word "boom" must not reach the client; the expected error names only the tool.
    if (name_ == "throws") throw std::runtime_error("boom");
    return ToolOutput::json(std::move(arguments));
  }

 private:
  std::string name_;
};

// Gives one URI for each outcome of a read: content, a failure with its own message, and not
// found. The server maps the last two to different error codes, -32603 and -32002.
class FakeResources final : public nuv_mcp::Resources {
 public:
  std::vector<nuv_mcp::ResourceDefinition> list() const override { return {{"nuv://a", "a", "an a", "text/plain"}}; }
  // With no templates the reply must still carry an empty `resourceTemplates` array.
  std::vector<nuv_mcp::ResourceTemplate> templates() const override { return {}; }
  nuv_mcp::ResourceRead read(std::string_view uri) const override {
    if (uri == "nuv://a") return {nuv_mcp::ResourceContent{"text/plain", "A"}};
    // This URI is not in `list`, yet reading it fails rather than being not found, so the outcome
    // comes from `read` and not from a look at the list.
    if (uri == "nuv://broken") return {nuv_mcp::ResourceRead::Failed{"cannot make it"}};
    return {nuv_mcp::ResourceRead::NotFound{}};
  }
};

class FakePrompts final : public nuv_mcp::Prompts {
 public:
  // The description given here also shows up in the `prompts/get` reply. `get` returns the text
  // alone, so the server has to take the description from this list.
  std::vector<nuv_mcp::PromptDefinition> list() const override {
    return {{"explain", "Explain", "explain a model", {{"model", "the model", true}}}};
  }
  // The name is checked before the arguments, so an unknown prompt is reported as such even when
  // `model` is missing too.
  nuv_mcp::PromptReply get(std::string_view name, const Value& arguments) const override {
    if (name != "explain") return {nuv_mcp::PromptReply::NotFound{}};
    // A lookup in something that is no object finds nothing: the test that sends the string
    // "model" as `arguments` expects the same "`model` is required" as for a missing key.
    const Value* model = arguments.find("model");
    if (model == nullptr) return {nuv_mcp::PromptReply::Invalid{"`model` is required"}};
    return {nuv_mcp::PromptReply::Text{"Explain " + model->as_string()->str()}};
  }
};

// Has tools but neither resources nor prompts, for the tests of what a server says when those are
// absent. The order matters: `tools/list` is expected to begin with "echo".
Server bare_server() {
  return Server("nuv", "0.0.1", "help")
      .with_tool(std::make_unique<FakeTool>("echo"))
      .with_tool(std::make_unique<FakeTool>("list"))
      .with_tool(std::make_unique<FakeTool>("shown"))
      .with_tool(std::make_unique<FakeTool>("fails"))
      .with_tool(std::make_unique<FakeTool>("throws"));
}

// Builds on the bare server, so both have the same tools, name, version and instructions, and
// differ in resources and prompts alone.
Server full_server() {
  return bare_server().with_resources(std::make_unique<FakeResources>()).with_prompts(std::make_unique<FakePrompts>());
}

// The reply to a line as compact JSON, "(none)" when there is none.
std::string reply_to(const Server& server, std::string_view line) {
  std::optional<Value> reply = server.handle_line(line);
  // Comparing written text rather than parsed values makes key order and number spelling part of
  // each expectation: 1e3 and 1000 are equal as numbers but not here.
  return reply ? nuv_core::json::to_compact(*reply) : "(none)";
}

// A line sent and the exact compact reply to it, or "(none)" where the server must stay silent.
struct LineCase {
  std::string line;
  std::string reply;
};

// Sends every line to the same server in order, so a later row can also show that an earlier one
// did no lasting harm. A mismatch does not stop the loop, and the line is printed to tell which
// row failed.
void expect_replies(const Server& server, const std::vector<LineCase>& cases) {
  for (const LineCase& test_case : cases) {
    EXPECT_EQ(reply_to(server, test_case.line), test_case.reply) << test_case.line;
  }
}

// A message with a method but no `id` is a notification and gets no reply, even for an unknown
// method; one with a `result` or `error` and no method is a peer's response and gets none either.
// An `id` that is null or a boolean is refused and answered with a null id. The `jsonrpc` member
// is not insisted on: it may be missing or say "1.0".
TEST(McpServer, MessageShapesAndIds) {
  expect_replies(full_server(), {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":"a","method":"ping"})", R"({"jsonrpc":"2.0","id":"a","result":{}})"},
      {R"({"id":1.5,"method":"ping","jsonrpc":"1.0"})", R"({"jsonrpc":"2.0","id":1.5,"result":{}})"},
      {R"({"id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"`id` must be a string or a number"}})"},
      {R"({"id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"`id` must be a string or a number"}})"},
      {R"({"method":"ping"})", "(none)"},
      {R"({"method":"no/such/thing"})", "(none)"},
      {R"({"id":3})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"missing `method`"}})"},
      {R"({})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"missing `method`"}})"},
      {R"({"id":3,"method":4})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"missing `method`"}})"},
      {R"({"id":3,"result":{}})", "(none)"},
      {R"({"id":3,"error":{"code":1}})", "(none)"},
      {R"(5)", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {R"([])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method `Ping` is not supported"}})"},
      // Numeric ids leave as the client wrote them.
      {R"({"id":1e3,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e3,"result":{}})"},
      {R"({"id":-0,"method":"ping"})", R"({"jsonrpc":"2.0","id":-0,"result":{}})"},
      {R"({"id":0,"method":"ping"})", R"({"jsonrpc":"2.0","id":0,"result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"id":-1E-2,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1E-2,"result":{}})"},
      {R"({"id":123456789012345678901234,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234,"result":{}})"},
      {R"({"params":{"id":2.50},"id" : 2.50 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":2.50,"result":{}})"},
      {R"({"\u0069d":4E0,"method":"ping"})", R"({"jsonrpc":"2.0","id":4E0,"result":{}})"},
      {R"({"id":1e3,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1e3,"error":{"code":-32601,"message":"method `Ping` is not supported"}})"},
      {R"({"id":1e3})", R"({"jsonrpc":"2.0","id":1e3,"error":{"code":-32600,"message":"missing `method`"}})"},
      // String ids leave as the client wrote them, escapes and all.
      {R"({"id":"\u00e9","method":"ping"})", R"({"jsonrpc":"2.0","id":"\u00e9","result":{}})"},
      {R"({"id":"a\/b\u0041","method":"ping"})", R"({"jsonrpc":"2.0","id":"a\/b\u0041","result":{}})"},
      {R"({"id":"\uD83D\uDE00","method":"Ping"})",
       R"({"jsonrpc":"2.0","id":"\uD83D\uDE00","error":{"code":-32601,"message":"method `Ping` is not supported"}})"},
      {R"({"id":"\n"})", R"({"jsonrpc":"2.0","id":"\n","error":{"code":-32600,"message":"missing `method`"}})"},
      {R"({"params":{"q":"\t"},"id":"é","method":"ping"})", R"({"jsonrpc":"2.0","id":"é","result":{}})"},
  });
}

// Replies keep the order of the requests, and notifications leave no gap. A batch of notifications
// alone yields no reply at all, not an empty array. An array inside a batch is not opened as a
// further batch: it counts as one invalid message.
TEST(McpServer, Batches) {
  // In the mixed row, `[1.0]` and `7` stand between ids with unusual spellings. They are answered
  // with a null id, and the ids after them must still come back as their own, with `-0.0`
  // unchanged.
  expect_replies(full_server(), {
      {R"([{"id":1,"method":"ping"},{"method":"ping"},{"id":2,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":{}}])"},
      {R"([{"method":"ping"},{"method":"initialize"}])", "(none)"},
      {R"([[{"id":1,"method":"ping"}],{"id":2,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}},)"
       R"({"jsonrpc":"2.0","id":2,"result":{}}])"},
      {R"([{"id":1e3,"method":"ping"},[1.0],7,{"id":"x","method":"ping"},{"id":-0.0,"method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":1e3,"result":{}},)"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}},)"
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}},)"
       R"({"jsonrpc":"2.0","id":"x","result":{}},{"jsonrpc":"2.0","id":-0.0,"result":{}}])"},
      {R"([{"id":"\u00e9","method":"ping"},{"id":"e","method":"ping"},{"id":"\"","method":"ping"}])",
       R"([{"jsonrpc":"2.0","id":"\u00e9","result":{}},{"jsonrpc":"2.0","id":"e","result":{}},)"
       R"({"jsonrpc":"2.0","id":"\"","result":{}}])"},
  });
}

TEST(McpServer, ABatchAnswersAtMostABoundAndTheRestAreToldToComeAgainOnce) {
  // Each call answers some 200 KB; past 4 MiB of answers, later messages are not run, and one
  // error stands for all of them.
  const std::string text(100'000, 'a');
  std::string line = "[";
  // Each answer holds the text twice, once in `content` and once in `structuredContent`, hence
  // some 200 KB. 4 MiB is 4,194,304 bytes, so 20 answers of about 200,200 bytes stay below it and
  // the 21st passes it.
  for (int call = 0; call < 60; ++call) {
    // Doubled braces are how fmt writes a literal brace; the three single pairs take the id and
    // the text.
    line += fmt::format(R"({{"id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"t":"{}"}}}}}},)",
                        call, text);
    // Adds four messages after call 40, well past the expected cut, to make 64 in all. Two of
    // them, the request "p" and the invalid 5, would be answered; the notification and the
    // response would not, and must not be counted as refused.
    if (call == 40) line += R"({"method":"ping"},{"id":"p","method":"ping"},5,{"id":9,"result":{}},)";
  }
  // Every message was written with a comma after it, so overwriting the last one closes the array
  // without leaving a stray comma.
  line.back() = ']';
  std::optional<Value> reply = full_server().handle_line(line);
  ASSERT_TRUE(reply.has_value() && reply->is_array());
  const nuv_core::json::Array& replies = *reply->as_array();
  // Stops the test here on a short reply, since the code below reads the last element and
  // subtracts one from the size.
  ASSERT_GT(replies.size(), 10u);
  // The last element is the refusal, so it is left out. The calls are numbered from 0 and run in
  // order, so each answer's id must equal its index.
  for (std::size_t index = 0; index + 1 < replies.size(); ++index) {
    EXPECT_EQ(nuv_core::json::to_compact(*replies[index].find("id")), std::to_string(index));
    EXPECT_NE(replies[index].find("result"), nullptr);
  }
  // 64 messages: the answered calls, then the 19 calls after them, the request "p" and the
  // invalid 5 that would have been answered; neither the notification nor the peer's response.
  const std::size_t answered = replies.size() - 1;
  // The count of refused messages below adds 2 for "p" and the 5, which holds only if the cut
  // falls before the place where they were added.
  ASSERT_LT(answered, 40u);
  const std::string refused = nuv_core::json::to_compact(replies.back());
  // Cuts the digits from between the bracket and " bytes)". With "(42 bytes)" the bracket at 10
  // and the space at 13 give a start of 11 and a length of 13 - 10 - 1 = 2, so "42".
  const std::string bytes = refused.substr(refused.find('(') + 1, refused.find(" bytes)") - refused.find('(') - 1);
  // The byte count is copied from the reply itself, so this comparison checks the wording and the
  // message counts, not the size. With 21 calls answered, 60 - 21 + 2 = 41 messages are reported
  // as not run.
  EXPECT_EQ(refused, fmt::format(R"({{"jsonrpc":"2.0","id":null,"error":{{"code":-32000,"message":"the batch's answers )"
                                 R"(passed the 4 MiB one reply may hold after {} of its 64 messages ({} bytes), so the )"
                                 R"({} after them that would have been answered were not run; send them again alone or )"
                                 R"(in a smaller batch"}}}})",
                                 answered, bytes, 60 - answered + 2));
  // Checks the number that the comparison above took on trust. It lies over the limit because the
  // answer that passes it is still kept.
  EXPECT_GT(std::stoul(bytes), 4u * 1024 * 1024);
  // The reply may pass the limit by one answer and the refusal, some 200 KB here, so 5 MiB leaves
  // ample room while the full 60 answers, about 12 MB, would fail.
  EXPECT_LT(nuv_core::json::to_compact(*reply).size(), 5u * 1024 * 1024);
}

// Where the test above has few large answers, this one has very many tiny ones, so that the cost
// of each element counts.
TEST(McpServer, AHugeBatchOfSmallRequestsGetsABoundedReply) {
  // 200,000 pings: the answers stop at 4 MiB and one error stands for the rest.
  std::string line = "[";
  // A ping's answer takes 36 bytes with a one-digit id and 41 with a six-digit one, so all 200,000
  // would come to about 8 MB, roughly twice the limit.
  for (int call = 0; call < 200'000; ++call) line += fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}},)", call);
  line.back() = ']';
  std::optional<Value> reply = bare_server().handle_line(line);
  ASSERT_TRUE(reply.has_value() && reply->is_array());
  const std::size_t size = nuv_core::json::to_compact(*reply).size();
  EXPECT_GT(size, 4u * 1024 * 1024);
  // One more ping answer and the refusal fit in 1024 bytes. More than 100,000 commas do not, so
  // this fails if the limit is applied to the answers without their separators.
  EXPECT_LT(size, 4u * 1024 * 1024 + 1024);
  // The refusal must be the last element, after all the answers that were kept.
  EXPECT_EQ(reply->as_array()->back().find("error")->find("code")->as_int(), -32000);
}

TEST(McpServer, LinesThatAreNoJson) {
  const Server server = bare_server();
  // The two strings stand on either side of the nesting limit: 127 levels are read as JSON, 128
  // are refused as a parse error.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // 127 levels read: a batch whose one element is an array.
  EXPECT_EQ(reply_to(server, deep_ok),
            R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"expected a JSON-RPC object"}}])");
  // Four ways to be no JSON: nested too deeply, a second value after the first, an object cut
  // short, and a broken literal. The literals are wrapped in `std::string` so that the braced list
  // has a single element type.
  for (const std::string& line : {too_deep, std::string(R"({"a":1} {"b":2})"), std::string("{"), std::string("nul")}) {
    std::optional<Value> reply = server.handle_line(line);
    // Stops before the lines below dereference a missing reply.
    ASSERT_TRUE(reply.has_value()) << line;
    // No message could be read from the line, so there is no id to give back.
    EXPECT_TRUE(reply->find("id")->is_null());
    EXPECT_EQ(reply->find("error")->find("code")->as_int(), -32700) << line;
    const std::string message = reply->find("error")->find("message")->as_string()->str();
    EXPECT_TRUE(message.starts_with("not JSON: ")) << message;
    // The exact reason is left open, as it differs by fault; only the prefix and the presence of a
    // position are fixed.
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  // Two values on a line: the fault is where the second begins.
  const std::string message =
      server.handle_line(R"({"a":1} {"b":2})")->find("error")->find("message")->as_string()->str();
  // Columns count from 1: `{"a":1}` fills 1 to 7, the space is 8, and the second object opens at
  // 9.
  EXPECT_TRUE(message.ends_with(" at line 1 column 9")) << message;
}

// A version the server knows is given back as asked. An unknown one, a number, a missing member or
// `params` that is no object gets 2025-11-25 instead of an error, so the handshake goes on.
TEST(McpServer, Initialize) {
  struct Case {
    std::string params;
    std::string version;
  };
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {R"([1])", "2025-11-25"},
  };
  const Server server = bare_server();
  for (const Case& test_case : cases) {
    // The parameters are inserted as raw JSON, which lets a row hold an array or a number where an
    // object or a string is expected.
    const std::string line = R"({"id":1,"method":"initialize","params":)" + test_case.params + "}";
    // Without resources and prompts their capabilities are left out altogether, not listed as
    // false.
    EXPECT_EQ(reply_to(server, line),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")" + test_case.version +
                  R"(","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"nuv","version":"0.0.1"},"instructions":"help"}})")
        << test_case.params;
  }
  // Leaves out `params` entirely, which must work like an empty object, and shows the two
  // capabilities that appear once resources and prompts are attached.
  EXPECT_EQ(reply_to(full_server(), R"({"id":1,"method":"initialize"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":false},)"
            R"("resources":{"subscribe":false,"listChanged":false},"prompts":{"listChanged":false}},)"
            R"("serverInfo":{"name":"nuv","version":"0.0.1"},"instructions":"help"}})");
}

TEST(McpServer, ToolsListAndCall) {
  const Server server = full_server();
  // The cursor was never handed out by the server; it must cause neither an error nor a skipped
  // entry, so the list still starts at the first tool.
  const std::string listed = reply_to(server, R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})");
  // Compares only as far as the first tool, since the entries of the other four follow it.
  EXPECT_TRUE(listed.starts_with(
      R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"echo","title":"T echo","description":"d",)"
      R"("inputSchema":{"type":"object"},"annotations":{"title":"T echo"}},)"))
      << listed;
  // A tool's own error is a normal result with `isError` true, while a call that cannot be made,
  // or a tool that throws, gives a JSON-RPC error. The ping after "throws" shows the server still
  // answers. Missing or null `arguments` reach the tool as an empty object. The tool is looked up
  // before its arguments are checked, so "nope" with `[1]` reports the unknown tool.
  expect_replies(server, {
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":[]}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\n  \"b\": 1,\n  \"a\": []\n}"}],)"
       R"("isError":false,"structuredContent":{"b":1,"a":[]}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}],"isError":false,"structuredContent":{}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{}"}],"isError":false,"structuredContent":{}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"list"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[\n  1,\n  2\n]"}],"isError":false}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"shown"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"graph TD"}],"isError":false,"structuredContent":{"a":1}}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"fails"}})",
       R"j({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"no such node (NUV-E0203)"}],"isError":true}})j"},
      {R"({"id":1,"method":"tools/call","params":{"name":"throws"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"tool `throws` failed unexpectedly"}})"},
      {R"({"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`arguments` must be an object"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"nope","arguments":[1]}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no tool `nope`"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":3}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`name` is required"}})"},
      {R"({"id":1,"method":"tools/call","params":"echo"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`name` is required"}})"},
  });
}

TEST(McpServer, ResourcesAndPrompts) {
  // The fake's content holds a type and a text only, so the `uri` in the read reply is added by
  // the server. A failed read passes on the message of the resource, whereas an exception from a
  // tool is replaced by a general one.
  expect_replies(full_server(), {
      {R"({"id":1,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"resources":[{"uri":"nuv://a","name":"a","description":"an a","mimeType":"text/plain"}]}})"},
      {R"({"id":1,"method":"resources/templates/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resourceTemplates":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"nuv://a"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"contents":[{"uri":"nuv://a","mimeType":"text/plain","text":"A"}]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"nuv://b"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"no resource `nuv://b`"}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"nuv://broken"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"cannot make it"}})"},
      {R"({"id":1,"method":"resources/read"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`uri` is required"}})"},
      {R"({"id":1,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"explain","title":"Explain","description":"explain a model",)"
       R"("arguments":[{"name":"model","description":"the model","required":true}]}]}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"explain","arguments":{"model":"orders"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"description":"explain a model","messages":[{"role":"user","content":{"type":"text","text":"Explain orders"}}]}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"explain","arguments":"model"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"`model` is required"}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"other"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no prompt `other`"}})"},
  });
  // With nothing attached, the list methods still succeed with empty arrays rather than "not
  // supported". Reading or getting by name gives the same codes as for an unknown resource or
  // prompt, -32002 and -32602.
  expect_replies(bare_server(), {
      {R"({"id":1,"method":"resources/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"resources":[]}})"},
      {R"({"id":1,"method":"resources/read","params":{"uri":"nuv://a"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"no resource `nuv://a`"}})"},
      {R"({"id":1,"method":"prompts/list"})", R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[]}})"},
      {R"({"id":1,"method":"prompts/get","params":{"name":"explain"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"no prompt `explain`"}})"},
  });
}

}  // namespace
