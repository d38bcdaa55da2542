#pragma once
// Running another `nuv` command inside this process for a tool, with its JSON envelope and its
// standard error captured in memory, and the texts of command failures as a tool shows them.

#include <nuv_cli/exit.hpp>

#include <nuv_mcp/tool.hpp>

#include <nuv_core/json/value.hpp>
#include <nuv_core/json/writer.hpp>

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace nuv_cli::commands::mcp_tools {

// "{message} ({code}); {hint}", or "{message} ({code})" without a hint.
[[nodiscard]] std::string error_text(const exit::CliError& error);

// One line of a failed run's text from one element of its envelope's `diagnostics`, in the form
// of `error_text`; " ()" for an element that is no object.
[[nodiscard]] std::string diagnostic_line(const nuv_core::json::Value& diagnostic);

// Runs "nuv --json {args}" with a fresh registry, no environment, no working directory and both
// streams captured. An envelope whose `result` is an object gives that object; anything else an
// error result made of the envelope's diagnostics, else of the trimmed standard error.
[[nodiscard]] nuv_mcp::ToolOutput run_cli(std::span<const std::string> args);

// The outcome of a run from what it wrote on standard output and standard error.
[[nodiscard]] nuv_mcp::ToolOutput run_outcome(std::string_view out, std::string_view err);

// What `run_cli` gives for a command whose report is made in this process instead: the report's
// JSON (`write` writes it) as a JSON result, or the command's error result when one of `paths` is
// no UTF-8 and so can't be written in JSON.
[[nodiscard]] nuv_mcp::ToolOutput report_outcome(std::span<const std::filesystem::path> paths,
                                                 const std::function<void(nuv_core::json::Writer&)>& write);
template <class R>
[[nodiscard]] nuv_mcp::ToolOutput report_outcome(const R& report) {
  return report_outcome(report.paths(), [&report](nuv_core::json::Writer& out) { report.write_json(out); });
}

}  // namespace nuv_cli::commands::mcp_tools
