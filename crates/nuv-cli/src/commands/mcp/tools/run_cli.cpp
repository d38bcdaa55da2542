/*
 * Runs a `nuv` command inside this process and turns what it wrote into a tool result. `run_cli`
 * captures both streams and hands their text to `run_outcome`, which gives either the envelope's
 * result object or an error text. `report_outcome` needs no command line: a callback writes the
 * JSON, which is then read back as a value. Command errors and envelope diagnostics get the same
 * text form through `joined_error_text`.
 */
#include "commands/mcp/tools/run_cli.hpp"

#include <nuv_cli/app.hpp>
#include <nuv_cli/commands/registry.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/text/utf8.hpp>
#include <nuv_core/text/white_space.hpp>

#include <fmt/format.h>

#include <vector>

namespace nuv_cli::commands::mcp_tools {

namespace {

std::string joined_error_text(std::string_view message, std::string_view code, const std::string* hint) {
  if (hint != nullptr) return fmt::format("{} ({}); {}", message, code, *hint);
  return fmt::format("{} ({})", message, code);
}

// A missing key and a value that is no string both give empty text, so a malformed diagnostic
// still makes a line.
std::string_view member_text(const nuv_core::json::Value& object, std::string_view key) {
  const nuv_core::json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return {};
  return value->as_string()->view();
}

}  // namespace

std::string error_text(const exit::CliError& error) {
  return joined_error_text(error.message, error.code, error.hint ? &*error.hint : nullptr);
}

std::string diagnostic_line(const nuv_core::json::Value& diagnostic) {
  if (!diagnostic.is_object()) return " ()";
  const nuv_core::json::Value* hint = diagnostic.find("hint");
  // Kept in a local because `joined_error_text` takes a pointer. An empty hint string still counts
  // as a hint, so the text then ends in "; ".
  const std::string hint_text = hint != nullptr && hint->is_string() ? hint->as_string()->str() : std::string();
  return joined_error_text(member_text(diagnostic, "message"), member_text(diagnostic, "code"),
                           hint != nullptr && hint->is_string() ? &hint_text : nullptr);
}

nuv_mcp::ToolOutput run_cli(std::span<const std::string> args) {
  io::BufferWriter out;
  io::BufferWriter err;
  {
    const module::Registry registry = default_registry();
    // `--json` makes standard output the envelope that `run_outcome` parses.
    std::vector<std::string> argv = {"nuv", "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)app::run(registry, argv, app::in_process_environment(out, err));
  }
  // The run's own status is dropped above, so success is judged by the envelope alone.
  return run_outcome(out.text(), err.text());
}

nuv_mcp::ToolOutput run_outcome(std::string_view out, std::string_view err) {
  std::expected<nuv_core::json::Value, nuv_core::json::ParseError> parsed = nuv_core::json::parse(out);
  nuv_core::json::Value envelope = parsed ? std::move(*parsed) : nuv_core::json::Value();
  if (nuv_core::json::Object* members = envelope.as_object()) {
    nuv_core::json::Value* result = members->find("result");
    // A `result` that is null or a list falls through to the error text.
    if (result != nullptr && result->is_object()) return nuv_mcp::ToolOutput::json(std::move(*result));
  }
  std::vector<std::string> lines;
  if (const nuv_core::json::Value* diagnostics = envelope.find("diagnostics")) {
    if (const nuv_core::json::Array* items = diagnostics->as_array()) {
      for (const nuv_core::json::Value& item : *items) lines.push_back(diagnostic_line(item));
    }
  }
  // Also reached when `diagnostics` is an empty list.
  if (lines.empty()) {
    lines.emplace_back(nuv_core::text::trim_white_space(nuv_core::text::lossy_utf8(err)));
  }
  return nuv_mcp::ToolOutput::error(fmt::format("{}", fmt::join(lines, "\n")));
}

nuv_mcp::ToolOutput report_outcome(std::span<const std::filesystem::path> paths,
                                   const std::function<void(nuv_core::json::Writer&)>& write) {
  output::OutputSettings as_json;
  as_json.mode = output::Mode::Json;
  // Checked before `write` runs, so no report is written for a path that JSON can't hold.
  if (auto usable = present::json_paths_ok(as_json, paths); !usable) {
    return nuv_mcp::ToolOutput::error(error_text(usable.error()));
  }
  nuv_core::json::Writer out;
  write(out);
  // The writer's own compact text always reads back.
  return nuv_mcp::ToolOutput::json(nuv_core::json::parse(out.text()).value_or(nuv_core::json::Value()));
}

}  // namespace nuv_cli::commands::mcp_tools
