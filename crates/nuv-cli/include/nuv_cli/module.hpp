#pragma once
// Command modules: each top-level command defines its own syntax and runs itself. The shell knows
// the commands only through `Module`, kept in a `Registry` in a fixed order, and hands each run a
// `Context` with everything it needs from the shell.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/io.hpp>
#include <nuv_cli/output.hpp>
#include <nuv_cli/present.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuv_config::load {
struct Loaded;
}

namespace nuv_cli::module {

// A configuration failure that a command runs despite (only for modules that accept one).
struct ConfigFailure {
  std::string message;
  std::string_view code;  // a string literal, such as "NUV-E0101"
  friend bool operator==(const ConfigFailure&, const ConfigFailure&) = default;
};

// What `Module::run` receives. Built once per run by the command flow.
struct Context {
  output::OutputSettings output;
  std::optional<ConfigFailure> config_failure;
  const nuv_config::load::Loaded& config;
  io::ByteWriter& out;  // where reports go: standard output, or a buffer in an in-process run
  // The top-level definition the command line was parsed against: with every command for a
  // module that `reads_every_command`, else at least with the module's own.
  const cli::Command& command;
  bool progress = true;       // progress lines may be written to standard error
  bool stderr_color = false;  // standard error may carry colour escapes
  // The run's environment, for a command that parses a command line of its own again (`state
  // retry`) with the same variables as the one typed.
  cli::EnvVars env{};

  // Replaces the configuration failure; an earlier one is dropped.
  [[nodiscard]] Context with_config_failure(std::optional<ConfigFailure> failure) &&;

  // Writes the report in the context's output mode. A write failure becomes "NUV-E0001" with its
  // I/O kind kept. Does not flush.
  template <present::Report R>
  [[nodiscard]] std::expected<void, exit::CliError> emit(const R& report) {
    auto written = present::emit(report, output, out);
    if (!written) return std::unexpected(exit::CliError::from_io(written.error()));
    return {};
  }

  // Writes the report together with the failure that ends the command, flushes, and returns the
  // failure marked reported. When writing fails, see `settle_emit_failed`.
  template <present::Report R>
  [[nodiscard]] exit::CliError emit_failed(const R& report, exit::CliError failure) {
    auto written = present::emit_with_error(report, failure, output, out);
    if (written) written = out.flush();
    return settle_emit_failed(std::move(failure), written);
  }

  // The outcome of `emit_failed` once the report was written (or not): the failure marked
  // reported; on a closed pipe the command's own failure, unreported, so the run still ends with
  // the command's status and its message reaches standard error; on any other write failure
  // that failure ("NUV-E0001").
  [[nodiscard]] static exit::CliError settle_emit_failed(exit::CliError failure,
                                                         const std::expected<void, io::IoError>& written);
};

class Module {
 public:
  virtual ~Module() = default;
  // A fresh definition, equal every time; its name is the module's name.
  [[nodiscard]] virtual cli::Command command() const = 0;
  // The word that selects the command, the same as the definition's name. Built-in modules
  // answer without building the definition, so a registry learns its names cheaply.
  [[nodiscard]] virtual std::string name() const { return command().name; }
  // The id of the argument that takes every further word for another program.
  [[nodiscard]] virtual std::optional<std::string_view> passthrough_arg() const { return std::nullopt; }
  // Whether the command still runs when the configuration cannot be loaded.
  [[nodiscard]] virtual bool accepts_config_failure() const { return false; }
  // Whether the command reads every command's definition (`Context::command` whole); others get
  // the top level with their own command alone.
  [[nodiscard]] virtual bool reads_every_command() const { return false; }
  // Ends with the report emitted through the context, or with a failure for the flow to report.
  [[nodiscard]] virtual std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                                Context& context) const = 0;
};

enum class RegistryErrorKind : std::uint8_t { Duplicate, Reserved };

struct RegistryError {
  RegistryErrorKind kind;
  std::string name;
};

// "a command named `{}` is already registered" / "`{}` is reserved for the parser's own help".
std::string to_string(const RegistryError& error);

class Registry {
 public:
  // Appends the module; refuses the name "help" and a name already registered.
  [[nodiscard]] std::expected<void, RegistryError> register_module(std::unique_ptr<Module> module);
  // The module whose definition has exactly this name, or nullptr.
  [[nodiscard]] const Module* get(std::string_view name) const;
  [[nodiscard]] const std::vector<std::unique_ptr<Module>>& modules() const { return modules_; }

 private:
  std::vector<std::unique_ptr<Module>> modules_;
  // Each module's name, in the same order: a definition is built once to learn it, not at
  // every lookup.
  std::vector<std::string> names_;
};

}  // namespace nuv_cli::module
