#pragma once
// The planned commands: announced in the command list, accepted with any words, and failing with
// "NUV-E0003" and the milestone that will bring them.

#include <nuv_cli/module.hpp>

#include <array>
#include <string_view>

namespace nuv_cli::commands::planned {

// One planned command: its name, one-line description and the milestone that will bring it.
struct PlannedCommand {
  std::string_view name;
  std::string_view about;
  std::string_view milestone;
};

// usage, ci, lsp, agent, in registration order.
inline constexpr std::array<PlannedCommand, 4> k_planned = {{
    {"usage", "Inspect real downstream usage of assets and columns", "M3 ERD & Usage (v0.3.0)"},
    {"ci", "Change-impact analysis and selective CI", "M4 NUV CI (v0.4.0)"},
    {"lsp", "Run the NUV language server", "M5 LSP & VS Code (v0.5.0)"},
    {"agent", "Analytics-engineering agent and skills", "M6 NUV Agent (v0.6.0)"},
}};

class Planned final : public module::Module {
 public:
  explicit Planned(PlannedCommand planned)
      : name_(planned.name), about_(planned.about), milestone_(planned.milestone) {}

  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return std::string(name_); }
  [[nodiscard]] std::optional<std::string_view> passthrough_arg() const override { return "args"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;

  // "`nuv {name}` is not implemented yet", hint "planned for {milestone}; see docs/ROADMAP.md".
  [[nodiscard]] exit::CliError failure() const;

  std::string_view name_;
  std::string_view about_;
  std::string_view milestone_;
};

}  // namespace nuv_cli::commands::planned
