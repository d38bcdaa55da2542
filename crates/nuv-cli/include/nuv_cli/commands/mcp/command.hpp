#pragma once
// The `mcp` command: serves the project's question-answering tools to an AI agent over the Model
// Context Protocol on standard input and output, one JSON-RPC message per line.

#include <nuv_cli/module.hpp>

namespace nuv_cli::commands::mcp {

class Mcp final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "mcp"; }
  // Serves until standard input ends; NUV-E0001 when reading or writing the streams fails.
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::mcp
