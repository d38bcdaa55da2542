#pragma once
// `nuv version`: the program's version and the versions of the interfaces it offers.

#include <nuv_cli/module.hpp>

namespace nuv_cli::commands::version {

class Version final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "version"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::version
