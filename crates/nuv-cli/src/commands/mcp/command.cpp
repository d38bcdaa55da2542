/*
 * Starts the NUV server for AI agents on stdio and keeps it running until the transport ends. The
 * run resolves the target directory, packs it with the source options into one project record,
 * tries a first load, then builds the server and serves. The tools and the resources share that
 * record through a pointer to const, so it has to be filled in completely before it is shared. A
 * project that can't be loaded doesn't stop the start: it is logged as a warning, and only an
 * unresolved target directory or an I/O error while serving makes the command fail.
 */
#include <nuv_cli/commands/mcp/command.hpp>

#include "commands/mcp/providers.hpp"
#include "commands/mcp/server.hpp"
#include "commands/mcp/stdio.hpp"
#include "commands/mcp/tools/catalogue.hpp"

#include <nuv_cli/commands/lineage/kept_project.hpp>
#include <nuv_cli/commands/lineage/loaded.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/logging.hpp>

#include <nuv_mcp/protocol/server.hpp>

#include <nuv_provider_sqlparser/dialect.hpp>

#include <fmt/format.h>

#include <memory>

namespace nuv_cli::commands::mcp {

namespace {

constexpr std::string_view k_mcp_target = "nuv_cli::commands::mcp";

// Guidance for the agent's model, returned by `initialize`.
constexpr std::string_view k_instructions =
    "Nuvora (NUV) answers questions about a dbt project from its compiled artifacts, locally and read-only. Answers "
    "come from deterministic engines, not guesses: use them instead of reading SQL by hand.\n"
    "\n"
    "Start with `nuv_project_summary`, then `nuv_search` to find models and columns.\n"
    "- Where does a column come from, and what uses it? `nuv_get_node`, `nuv_lineage`.\n"
    "- What must run if I change something, and what can be skipped? `nuv_impact`, with columns "
    "(`orders.amount=removed`) or another build's target directory.\n"
    "- Keys and relationships: `nuv_erd` (Mermaid diagram, or JSON).\n"
    "- Which tests are missing? `nuv_test_gaps`.\n"
    "- Freshness policies (dbt State configs): `nuv_state_policies`.\n"
    "- Where lineage is unknown (Python models, unparseable SQL): `nuv_list_opaque`.\n"
    "\n"
    "For someone who uses the data but doesn't know the project, answering a question with SQL: `nuv_find_data` "
    "(tables and columns by meaning), `nuv_describe_entity` (what one row is, the columns, what it joins to), then "
    "`nuv_plan_query` (join path and SQL skeleton). Write SQL only with the columns and join conditions these tools "
    "return; a key may span several columns, so join on all of them. State the grain of the answer and every "
    "assumption, and repeat any warning about joins that repeat rows.\n"
    "\n"
    "Be conservative: an opaque model may use any column it reads, so treat it as impacted. Inferred keys and "
    "relationships are suggestions, not facts. Artifacts are re-read on every call, so run `dbt compile` (and `dbt "
    "docs generate` for column types) after editing the project.";

// What the start-up check says of a project that can't be loaded. The load's one usage error
// (NUV-E0203) is a dialect none reads, which only a new start with --dialect mends; anything else
// lasts until dbt writes the artifacts.
std::string load_warning(const exit::CliError& failure) {
  // Told apart by code because the advice differs: this case needs a restart with another option,
  // so the accepted dialect names are listed, while the other message tells the user to wait for
  // artifacts.
  if (failure.code == "NUV-E0203") {
    return fmt::format(
        "{}: the tools that read the compiled SQL will report it until `nuv mcp` is started with "
        "--dialect, one of: {}",
        failure.message, fmt::join(nuv_provider_sqlparser::dialect::k_dialect_names, ", "));
  }
  return fmt::format("{}; tools will report it until the artifacts exist", failure.message);
}

}  // namespace

// The same text that make_server gives the server, as a view of a constant, so it stays valid for
// the whole run.
std::string_view instructions() {
  return k_instructions;
}

// Resources are given a copy of the project pointer, and the tools take the original by move. The
// order matters: moving `project` into the tools first would leave the resources with a null
// pointer.
nuv_mcp::protocol::Server make_server(std::shared_ptr<const mcp_tools::Project> project) {
  nuv_mcp::protocol::Server server =
      nuv_mcp::protocol::Server("nuv", "0.0.1", std::string(k_instructions))
          .with_resources(std::make_unique<ProjectResources>(project))
          .with_prompts(std::make_unique<ProjectPrompts>());
  for (std::unique_ptr<nuv_mcp::Tool>& tool : mcp_tools::project_tools(std::move(project))) {
    // Adding a tool consumes the server and returns it, so the result has to be assigned back
    // before the next round; otherwise `server` would stay moved-from.
    server = std::move(server).with_tool(std::move(tool));
  }
  return server;
}

cli::Command Mcp::command() const {
  cli::Command command;
  command.name = name();
  command.about = "Serve the NUV tools to AI agents over the Model Context Protocol (stdio)";
  // Takes the same source options as the lineage commands, which lets `run` read them back with
  // SourceArgs::from_arg_matches.
  return lineage::SourceArgs::augment_args(std::move(command));
}

std::expected<void, exit::CliError> Mcp::run(const cli::Matches& matches, module::Context& context) const {
  std::expected<std::string, exit::CliError> target_dir = resolve_target_dir(matches, context.config, "nuv mcp");
  if (!target_dir) return std::unexpected(std::move(target_dir.error()));

  auto project = std::make_shared<mcp_tools::Project>();
  project->target_dir = *target_dir;
  project->source = lineage::SourceArgs::from_arg_matches(matches);
  // The format is kept twice: here as the text that was matched, and below as the enum that
  // from_arg_matches made of it.
  if (const std::optional<std::string_view> artifacts = matches.get_one("artifacts")) {
    project->artifacts = std::string(*artifacts);
  }
  project->artifacts_mode = project->source.artifacts;
  // The last point where the record can be changed: `project` is null after this move, and
  // everything later sees it through a pointer to const.
  std::shared_ptr<const mcp_tools::Project> shared = std::move(project);

  // The tools' calls reuse the project while its artifacts stay as they were; the check at start
  // loads it for the first call, and only warns when it can't.
  lineage::keep_loaded_projects();
  {
    // The result lives only in this block, so this function lets go of it before serving starts.
    auto checked = lineage::shared_load(shared->target_dir, shared->source);
    // Goes to the log and not to `context.out`, which is handed to the server below for its own
    // traffic.
    if (!checked) logging::event(logging::Level::Warn, k_mcp_target, load_warning(checked.error()));
  }

  const nuv_mcp::protocol::Server server = make_server(shared);
  std::expected<void, io::IoError> served = serve_stdio(server, 0, context.out);
  if (!served) return std::unexpected(exit::CliError::make(exit::ExitCode::Failure, "NUV-E0001", io::to_string(served.error())));
  return {};
}

}  // namespace nuv_cli::commands::mcp
