#pragma once
// The `lineage` command: its six sub-commands and their options. A run resolves the target
// directory, loads the project once, chooses the relation linker once, and hands both to the
// sub-command's handler, which emits its report under the sub-command's command id.

#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/relation_links.hpp>
#include <nuv_cli/module.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

namespace nuv_cli::commands::lineage {

// What a sub-command's handler works on during one run.
struct Run {
  const Loaded& loaded;
  const relation_links::LinkerChoice& links;
  const cli::Matches& args;  // the sub-command's own parsed arguments
  module::Context& context;
};

// Builds the sub-command's report and emits it through `run.context`.
using Handler = std::expected<void, exit::CliError> (*)(const Run& run);

struct SubCommand {
  std::string_view name;
  cli::Command (*definition)();
  Handler handler;
};

// The six sub-commands in the order `nuv lineage --help` lists them.
[[nodiscard]] std::span<const SubCommand> sub_commands();

// One handler per sub-command, each in a file of its own.
[[nodiscard]] std::expected<void, exit::CliError> run_columns(const Run& run);
[[nodiscard]] std::expected<void, exit::CliError> run_impact(const Run& run);
[[nodiscard]] std::expected<void, exit::CliError> run_compare(const Run& run);
[[nodiscard]] std::expected<void, exit::CliError> run_graph(const Run& run);
[[nodiscard]] std::expected<void, exit::CliError> run_view(const Run& run);
[[nodiscard]] std::expected<void, exit::CliError> run_export(const Run& run);

// Emits a report that carries a load summary: in JSON mode its paths must be UTF-8 text.
template <present::Report R>
[[nodiscard]] std::expected<void, exit::CliError> emit_report(module::Context& context, const R& report) {
  if (auto usable = present::json_paths_ok(context.output, report.paths()); !usable) return usable;
  return context.emit(report);
}

// "cannot write {what}`{path}`: {the system's text}", NUV-E0201, status 1; `what` is empty for
// the file itself.
[[nodiscard]] exit::CliError cannot_write(std::string_view what, const std::filesystem::path& path,
                                          const std::error_code& error);

// Adds --focus (repeatable), --upstream and --downstream to `graph` and `view`.
[[nodiscard]] cli::Command graph_view_args(cli::Command command);

class Lineage final : public module::Module {
 public:
  [[nodiscard]] cli::Command command() const override;
  [[nodiscard]] std::string name() const override { return "lineage"; }
  [[nodiscard]] std::expected<void, exit::CliError> run(const cli::Matches& matches,
                                                        module::Context& context) const override;
};

}  // namespace nuv_cli::commands::lineage
