// The `lineage` command tree and its run: one load, one linker choice, one handler.

#include <nuv_cli/commands/lineage/command.hpp>

#include <nuv_cli/commands/lineage/kept_project.hpp>

#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <nuv_core/io/write_file.hpp>

#include <fmt/format.h>

#include <limits>

namespace nuv_cli::commands::lineage {

namespace {

// Sets only the name and the help line; the callers add their own options first or last as they
// need. The name must equal the one in k_sub_commands.
cli::Command sub_command(std::string name, std::string about) {
  cli::Command command;
  command.name = std::move(name);
  command.about = std::move(about);
  return command;
}

// The command is moved through augment_args, which returns it with the shared source options
// added, so the result has to be used and not the moved-from local.
cli::Command columns_command() {
  cli::Command command = sub_command("columns", "Show where every model column comes from");
  command.arg(cli::long_option("model", "MODEL", "Only this model (name or unique_id)"));
  return SourceArgs::augment_args(std::move(command));
}

cli::Command impact_command() {
  cli::Command command = sub_command("impact", "Which downstream models must run for these changes, and why");
  cli::Arg column = cli::long_option("column", "MODEL.COLUMN[=KIND]",
                                     "A changed column; KIND is modified (default), added or removed");
  // Append lets the option be given several times, one changed column each, instead of the last
  // one winning.
  column.action = cli::ArgAction::Append;
  command.arg(std::move(column));
  cli::Arg base = cli::long_option("base", "DIR", "Compare with another build's target directory and use every difference");
  // Changes are either listed by hand or found by comparing builds; the parser rejects a command
  // line that has both.
  base.conflicts_with = {"column"};
  command.arg(std::move(base));
  return SourceArgs::augment_args(std::move(command));
}

cli::Command compare_command() {
  cli::Command command =
      SourceArgs::augment_args(sub_command("compare", "Compare static lineage with what the platform observed"));
  // The option comes from the shared source options, where other sub-commands can leave it out. It
  // is made required here, after augment_args has added it; run earlier, the loop would find
  // nothing to change.
  for (cli::Arg& argument : command.args) {
    if (argument.id == "observed") argument.required = true;
  }
  return command;
}

// Adds the format and output options, then the shared source options, then the focus options that
// it has in common with the view command.
cli::Command graph_command() {
  cli::Command command = sub_command("graph", "Export the lineage graph as JSON, DOT, Mermaid or GraphML");
  cli::Arg format = cli::long_option(
      "format", "FORMAT", "json (the viewer/VS Code contract), dot (models), dot-columns, mermaid (models) or graphml");
  format.possible_values = {{"json", ""}, {"dot", ""}, {"dot-columns", ""}, {"mermaid", ""}, {"graphml", ""}};
  format.default_value = "json";
  command.arg(std::move(format));
  cli::Arg output = cli::long_option("output-file", "PATH", "Where to write the graph");
  output.required = true;
  output.any_bytes = true;
  command.arg(std::move(output));
  return graph_view_args(SourceArgs::augment_args(std::move(command)));
}

// Both targets can be left out: without options the page goes to lineage.html in the working
// directory. --site replaces that single page with a directory, which is why it can't be combined
// with --open or a typed file.
cli::Command view_command() {
  cli::Command command = sub_command("view", "Write a self-contained, offline HTML lineage explorer");
  cli::Arg output = cli::long_option("output-file", "PATH", "Where to write the page");
  output.default_value = "lineage.html";
  output.any_bytes = true;
  command.arg(std::move(output));
  cli::Arg open = cli::long_flag("open", "Open the page in the default browser");
  open.conflicts_with = {"site"};
  command.arg(std::move(open));
  cli::Arg site =
      cli::long_option("site", "DIR", "Write a static site (index.html + graph.json) to host on any web server instead");
  // Only a typed --output-file conflicts: the parser never counts a default.
  site.conflicts_with = {"output-file"};
  command.arg(std::move(site));
  return graph_view_args(SourceArgs::augment_args(std::move(command)));
}

// The output file and the dataset namespace have no default and must be given, while the job
// namespace falls back to "nuv". The event time gets no default value here, so leaving it out
// remains visible to the handler.
cli::Command export_command() {
  cli::Command command = sub_command("export", "Write OpenLineage events with column-lineage facets");
  cli::Arg output = cli::long_option("output-file", "PATH", "Where to write the events, one JSON object per line");
  output.required = true;
  output.any_bytes = true;
  command.arg(std::move(output));
  cli::Arg name_space = cli::long_option("namespace", "NS", "Dataset namespace, e.g. unitycatalog://<workspace-host>");
  name_space.required = true;
  command.arg(std::move(name_space));
  cli::Arg job_namespace = cli::long_option("job-namespace", "NS", "Job namespace");
  job_namespace.default_value = "nuv";
  command.arg(std::move(job_namespace));
  command.arg(cli::long_flag("run-events", "Write COMPLETE RunEvents instead of JobEvents (e.g. for OpenMetadata)"));
  command.arg(cli::long_flag("indirect-in-fields",
                             "Also copy row-shaping inputs into every field, for consumers that ignore `dataset`"));
  command.arg(cli::long_option("event-time", "RFC3339", "eventTime for every event; defaults to now"));
  return SourceArgs::augment_args(std::move(command));
}

// Ties each name to the function that defines its options and the one that runs it. The parser
// learns the name from the definition, but run() searches this table, so the two spellings must
// agree; otherwise a command that parses would end in the usage error. A new sub-command needs one
// row here.
constexpr SubCommand k_sub_commands[] = {
    {"columns", &columns_command, &run_columns}, {"impact", &impact_command, &run_impact},
    {"compare", &compare_command, &run_compare}, {"graph", &graph_command, &run_graph},
    {"view", &view_command, &run_view},          {"export", &export_command, &run_export},
};

}  // namespace

// Gives write failures one code and one wording, whichever output was being written; the caller
// supplies what it was and the system's error.
exit::CliError cannot_write(std::string_view what, const std::filesystem::path& path, const std::error_code& error) {
  return exit::CliError::make(
      exit::ExitCode::Failure, "NUV-E0201",
      present::cannot_write_text(what, path, nuv_core::io::error_text(error)));
}

// The span points at a constant array with static storage, so it stays valid for the whole run of
// the program.
std::span<const SubCommand> sub_commands() {
  return k_sub_commands;
}

// Takes the command by value and hands it back, so calls can be nested around augment_args. Both
// graph and view get their focus options here, which keeps the two the same.
cli::Command graph_view_args(cli::Command command) {
  cli::Arg focus =
      cli::long_option("focus", "MODEL[.COLUMN]", "Only what is connected to this model or column; repeatable");
  focus.action = cli::ArgAction::Append;
  command.arg(std::move(focus));
  for (const char* direction : {"upstream", "downstream"}) {
    cli::Arg hops = cli::long_option(direction, "N", fmt::format("With --focus, at most N hops {}", direction));
    // Sets the upper bound to the largest 64-bit value, so the bound itself rules out no hop count
    // that fits the type.
    hops.max_value = std::numeric_limits<std::uint64_t>::max();
    command.arg(std::move(hops));
  }
  return command;
}

cli::Command Lineage::command() const {
  cli::Command command;
  command.name = name();
  command.about = "Column-level lineage, downstream impact and OpenLineage export";
  command.subcommand_required = true;
  // Sub-commands are added in table order, straight from the rows that run() dispatches on.
  for (const SubCommand& entry : k_sub_commands) command.subcommand(entry.definition());
  return command;
}

// Goes from cheap checks to costly work: find the handler, check the output path, resolve the
// target directory, load the project, choose the links, then run. Each failure returns at once, so
// a handler starts only with everything in place.
std::expected<void, exit::CliError> Lineage::run(const cli::Matches& matches, module::Context& context) const {
  const auto sub = matches.subcommand();
  const SubCommand* entry = nullptr;
  for (const SubCommand& candidate : k_sub_commands) {
    if (sub && candidate.name == sub->first) entry = &candidate;
  }
  // Also covers the case of no sub-command at all, since entry is set only when sub has a value.
  // The dereferences of sub below rely on this return.
  if (entry == nullptr) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0002", "`nuv lineage` needs a sub-command"));
  }
  const cli::Matches& args = *sub->second;
  // A file name JSON can't carry is refused before anything is read or written.
  if (const std::optional<std::string_view> output_file = args.get_one("output-file")) {
    const std::filesystem::path file{std::string(*output_file)};
    if (auto usable = present::json_paths_ok(context.output, std::span(&file, 1)); !usable) return usable;
  }
  // The full command name, such as "nuv lineage graph", goes along with the lookup of the
  // directory.
  auto target_dir = resolve_target_dir(args, context.config, fmt::format("nuv lineage {}", sub->first));
  if (!target_dir) return std::unexpected(std::move(target_dir.error()));
  const SourceArgs source = SourceArgs::from_arg_matches(args);
  auto loaded = shared_load(*target_dir, source);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Has to follow the load, because the choice of linker depends on the project's adapter type.
  // The lambda keeps the workspace list local and lets links be const.
  const relation_links::LinkerChoice links = [&] {
    const relation_links::Workspaces found = relation_links::workspaces(context.config);
    return relation_links::linker((*loaded)->adapter_type, found);
  }();
  // The first dereference opens the expected, the second the shared project inside it. Both loaded
  // and links are locals here, so a handler must not keep references to them after it returns.
  return entry->handler(Run{**loaded, links, args, context});
}

}  // namespace nuv_cli::commands::lineage
