#pragma once
// `nuv doctor`: can NUV work here? Runs the catalogue of checks (doctor_checks.hpp) and reports
// each outcome with evidence, a code and a hint. Runs no warehouse query unless --connect is
// given. The only command that still runs when the configuration can't be loaded.

#include <nuv_cli/module.hpp>
#include <nuv_cli/present/view.hpp>

#include <nuv_core/diagnostic/health.hpp>
#include <nuv_core/json/writer.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace nuv_cli::commands::doctor {

// What the user asked for.
struct DoctorScope {
  std::optional<std::string> provider;
  bool project_only = false;
  bool connect = false;
};

struct DoctorReport {
  static constexpr std::string_view k_command_id = "doctor";

  nuv_core::diagnostic::HealthReport health;
  DoctorScope scope;

  [[nodiscard]] present::view::ViewNode view() const;
  // {scope, verdict, strict, summary, checks}.
  void write_json(nuv_core::json::Writer& out) const;
};

class Doctor final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "doctor"; }
  [[nodiscard]] bool accepts_config_failure() const override { return true; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

// The failure of a failed verdict: "{n} check{s} failed: {ids}" (NUV-E0501, status 5).
[[nodiscard]] exit::CliError failure_of(const nuv_core::diagnostic::HealthReport& health);

}  // namespace nuv_cli::commands::doctor
