/*
 * Turns the parsed options of a state command into a configured dbt executor, and checks the words
 * meant for dbt's own command line before anything runs.
 */
#include "commands/state/run/executor.hpp"

#include <nuv_cli/present/view.hpp>

#include <nuv_provider_dbt/executor/pass_through.hpp>

#include <unistd.h>

namespace nuv_cli::commands::state_run {

nuv_provider_dbt::executor::DbtExecutor dbt_output_and_vars(const cli::Matches& matches, const DbtSettings& settings,
                                                            std::shared_ptr<io::ByteWriter> err) {
  nuv_provider_dbt::executor::DbtExecutor executor = dbt_executor(settings);
  // Anything but "capture", a missing option included, falls to Stderr.
  executor.output = matches.get_one("dbt-output") == "capture" ? nuv_provider_dbt::executor::DbtOutput::Capture
                                                               : nuv_provider_dbt::executor::DbtOutput::Stderr;
  if (auto vars = matches.get_one("vars")) executor.vars = std::string(*vars);
  if (!err) err = std::make_shared<io::FdWriter>(STDERR_FILENO);
  // The listener holds its own share of `err`, so the writer lives as long as the executor can
  // call it. The newline is appended first so that text and line end go out in one `write_all`.
  return std::move(executor).with_line_listener([err](nuv_provider_dbt::events::DbtLine line) {
    std::string shown = present::view::engine_line(line.time, line.text);
    shown.push_back('\n');
    (void)err->write_all(shown);  // dbt's lines are shown as a courtesy; a closed stderr fails nothing
  });
}

std::vector<std::string> dbt_engine_args(const cli::Matches& matches) {
  return matches.get_many("dbt-args");
}

std::optional<exit::CliError> refuse_pass_through(const cli::Matches& matches) {
  // No refusal means the words may be passed on; otherwise its text becomes the error message.
  std::optional<std::string> refusal = nuv_provider_dbt::executor::pass_through_refusal(dbt_engine_args(matches));
  if (!refusal) return std::nullopt;
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0404", std::move(*refusal)).with_hint("nothing was run");
}

}  // namespace nuv_cli::commands::state_run
