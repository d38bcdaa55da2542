#pragma once
// The dbt executor of the state commands that run dbt for real: the shared one made from the
// resolved dbt settings, with the options that say where dbt's own output goes, which --vars it
// gets and what is passed after `--`.

#include <nuv_cli/cli/command.hpp>
#include <nuv_cli/commands/shared/dbt_executor.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/exit.hpp>
#include <nuv_cli/io.hpp>

#include <nuv_provider_dbt/executor/executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuv_cli::commands::state_run {

using commands::dbt_executor;

// `dbt_executor` with the output mode of --dbt-output (capture when it says so, else stderr),
// the --vars text, and a line listener that writes each line dbt means for the user to `err`
// (standard error when none is given) display-safe, after its time, one write per line. The
// step listener is the caller's to add.
[[nodiscard]] nuv_provider_dbt::executor::DbtExecutor dbt_output_and_vars(
    const cli::Matches& matches, const DbtSettings& settings, std::shared_ptr<io::ByteWriter> err = nullptr);

// The words after `--`, in order; empty when none.
[[nodiscard]] std::vector<std::string> dbt_engine_args(const cli::Matches& matches);

// The refusal of the words after `--` that dbt may not be given (NUV-E0404, status 1, hint
// "nothing was run"), or none: checked before dbt runs at all, whatever the plan holds.
[[nodiscard]] std::optional<exit::CliError> refuse_pass_through(const cli::Matches& matches);

}  // namespace nuv_cli::commands::state_run
