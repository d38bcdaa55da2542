#pragma once
// Commands whose implementations have not landed yet. Each is registered under its final name,
// with its final pass-through argument and configuration policy, takes any further words, and
// fails with "NUV-E0003".

#include <nuv_cli/module.hpp>

#include <optional>
#include <string_view>

namespace nuv_cli::commands::unavailable {

class Unavailable final : public module::Module {
 public:
  struct Entry {
    std::string_view name;
    std::string_view about;
    std::optional<std::string_view> passthrough;  // "args" for commands that hand words to another program
    bool accepts_config_failure = false;
  };

  explicit Unavailable(Entry entry) : entry_(entry) {}

  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::optional<std::string_view> passthrough_arg() const override { return entry_.passthrough; }
  [[nodiscard]] bool accepts_config_failure() const override { return entry_.accepts_config_failure; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;

 private:
  Entry entry_;
};

}  // namespace nuv_cli::commands::unavailable
