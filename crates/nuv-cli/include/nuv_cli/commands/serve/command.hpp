#pragma once
// `nuv serve`: loads the project once in the foreground, then hosts the lineage API over HTTP
// until Ctrl-C or SIGTERM, reloading when the dbt artifacts change.

#include <nuv_cli/module.hpp>

namespace nuv_cli::commands::serve {

class Serve final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "serve"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::serve
