// The `erd` command tree and `erd generate`'s run: options read, the diagram generated and
// rendered, then written to the file asked for (with the report after it) or to standard output.

#include <nuv_cli/commands/erd/command.hpp>

#include <nuv_cli/commands/planned.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/logging.hpp>
#include <nuv_cli/present/path_text.hpp>

#include <nuv_core/io/file_descriptor.hpp>

#include <fmt/format.h>

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <span>

namespace nuv_cli::commands::erd {

namespace {

constexpr std::string_view k_target = "nuv_cli::commands::erd";

cli::Arg choice(std::string id, std::string value_name, std::string help, std::vector<std::string> values,
                std::string default_value) {
  cli::Arg arg = cli::long_option(std::move(id), std::move(value_name), std::move(help));
  for (std::string& value : values) arg.possible_values.push_back({std::move(value), ""});
  arg.default_value = std::move(default_value);
  return arg;
}

cli::Command generate_command() {
  cli::Command command;
  command.name = "generate";
  command.about = "Draw the entity-relationship diagram implied by the project's tests and constraints";
  command = project_args(std::move(command),
                         "manifest.json (and catalog.json for column types) or dbt v2's Information Schema");
  command.arg(choice("artifacts", "FORMAT", "dbt artifacts to read", {"auto", "json", "info-schema"}, "auto"));
  command.arg(cli::long_option("dialect", "DIALECT", "SQL dialect for reading joins; defaults to the manifest's adapter type"));
  command.arg(choice("format", "FORMAT", "mermaid (Markdown), dot (Graphviz) or json", {"mermaid", "dot", "json"},
                     "mermaid"));
  cli::Arg select =
      cli::long_option("select", "MODEL", "Only this model (name or unique_id) and its related entities; repeatable");
  select.action = cli::ArgAction::Append;
  command.arg(std::move(select));
  cli::Arg depth = cli::long_option("depth", "N", "With --select, how many relationships away to include");
  depth.max_value = std::numeric_limits<std::uint64_t>::max();
  depth.default_value = "1";
  command.arg(std::move(depth));
  command.arg(cli::long_flag("infer",
                             "Also propose keys and relationships from naming (`id`, `<entity>_id`); shown as inferred"));
  command.arg(cli::long_flag("all", "Include entities without any relationship"));
  cli::Arg output = cli::long_option("output-file", "PATH", "Write the diagram here instead of printing it");
  output.any_bytes = true;
  command.arg(std::move(output));
  return command;
}

GenerateArgs generate_args(const cli::Matches& matches) {
  GenerateArgs args;
  args.select = matches.get_many("select");
  if (const std::optional<std::string_view> depth = matches.get_one("depth")) {
    args.depth = std::stoull(std::string(*depth));  // the parser let through only a whole number in range
  }
  args.infer = matches.get_flag("infer");
  args.all = matches.get_flag("all");
  return args;
}

// Creates or replaces the file with the text, in place: the path may be a device or a pipe.
std::expected<void, io::IoError> write_output_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io::from_errno(errno));
  const nuv_core::io::FileDescriptor file(fd);
  io::FdWriter writer(file.get());
  return writer.write_all(text);
}

std::expected<void, exit::CliError> generate_and_write(const cli::Matches& matches, module::Context& context) {
  // A file name JSON can't carry is refused before anything is read or written.
  if (const std::optional<std::string_view> output_file = matches.get_one("output-file")) {
    const std::filesystem::path file{std::string(*output_file)};
    if (auto usable = present::json_paths_ok(context.output, std::span(&file, 1)); !usable) return usable;
  }
  auto target_dir = resolve_target_dir(matches, context.config, "nuv erd generate");
  if (!target_dir) return std::unexpected(std::move(target_dir.error()));
  // --dialect and --artifacts; `erd` has no observed lineage, so nothing is trusted.
  const lineage::SourceArgs source = lineage::SourceArgs::from_arg_matches(matches);
  const GenerateArgs args = generate_args(matches);
  auto generated = generate(*target_dir, source, args);
  if (!generated) return std::unexpected(std::move(generated.error()));
  auto report = render(*target_dir, matches.get_one("format").value_or("mermaid"), std::move(generated->erd));
  if (!report) return std::unexpected(std::move(report.error()));
  report->related_only = args.select.empty() && !args.all;
  report->joins_unused = std::move(generated->joins_unused);

  if (const std::optional<std::string_view> output_file = matches.get_one("output-file")) {
    if (auto written = write_output_file(std::string(*output_file), report->rendered); !written) {
      return std::unexpected(exit::CliError::make(
          exit::ExitCode::Failure, "NUV-E0001",
          present::cannot_write_text("", std::string(*output_file), io::to_string(written.error()))));
    }
    report->output_file = std::string(*output_file);
  } else if (context.output.mode != output::Mode::Json) {
    // The diagram is the output: nothing before or after it. A failed write keeps its kind, so a
    // closed pipe ends quietly as with every other command.
    if (auto written = context.out.write_all(report->rendered); !written) {
      exit::CliError failure = exit::CliError::make(exit::ExitCode::Failure, "NUV-E0001", io::to_string(written.error()));
      failure.io_kind = written.error().kind;
      return std::unexpected(std::move(failure));
    }
    // Standard output holds the diagram alone, so what the report would warn about goes to
    // standard error.
    for (const std::string& warning : report->warnings()) logging::event(logging::Level::Warn, k_target, warning);
    return {};
  }
  if (auto usable = present::json_paths_ok(context.output, report->paths()); !usable) return usable;
  return context.emit(*report);
}

}  // namespace

cli::Command ErdCommand::command() const {
  cli::Command command;
  command.name = std::string(k_name);
  command.about = fmt::format("{} [planned: {}] (`nuv erd generate` is available)", k_purpose, k_milestone);
  command.subcommand(generate_command());
  // Last, the hidden catch-all: a word that names no sub-command takes it and every word after.
  const cli::Command catch_all = cli::any_words_command(std::string(k_name), "");
  for (const cli::Arg& argument : catch_all.args) command.arg(argument);
  return command;
}

std::expected<void, exit::CliError> ErdCommand::run(const cli::Matches& matches, module::Context& context) const {
  const auto sub = matches.subcommand();
  if (!sub || sub->first != "generate") return std::unexpected(planned::Planned({k_name, k_purpose, k_milestone}).failure());
  return generate_and_write(*sub->second, context);
}

}  // namespace nuv_cli::commands::erd
