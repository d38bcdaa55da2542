// `nuv lineage export`: OpenLineage events of the loaded graph, written to one file.

#include "commands/lineage/export.hpp"

#include <nuv_cli/commands/lineage/command.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/lineage/event_time.hpp"
#include "commands/lineage/export_options.hpp"

#include <nuv_lineage/openlineage/events.hpp>

#include <nuv_core/io/write_file.hpp>

#include <fmt/format.h>

#include <chrono>

namespace nuv_cli::commands::lineage {

namespace {

namespace view = present::view;

// Maps the command's settings onto the engine's own option type: `namespace_name` becomes
// `dataset_namespace`, `producer` becomes `producer_uri`, and the rest keep their names.
nuv_lineage::openlineage::Options engine_options(const ExportOptions& options) {
  return nuv_lineage::openlineage::Options{
      .dataset_namespace = options.namespace_name,
      .job_namespace = options.job_namespace,
      .producer_uri = options.producer,
      .event_time = options.event_time,
      .indirect_in_fields = options.indirect_in_fields,
      .run_events = options.run_events,
  };
}

}  // namespace

// Tests only that the `facets` member is present, not what it holds, and never looks past the
// first output.
std::uint64_t count_with_column_lineage(std::span<const nuv_core::json::Value> events) {
  std::uint64_t counted = 0;
  for (const nuv_core::json::Value& event : events) {
    const nuv_core::json::Value* outputs = event.find("outputs");
    const auto* list = outputs != nullptr ? outputs->as_array() : nullptr;
    // The null and empty tests must come before the index, since there is no first element to read
    // without them.
    if (list != nullptr && !list->empty() && (*list)[0].find("facets") != nullptr) ++counted;
  }
  return counted;
}

// Gathers all the lines in one string so that the file is written in a single call. The last event
// gets its line feed too.
std::string event_lines(std::span<const nuv_core::json::Value> events) {
  std::string text;
  for (const nuv_core::json::Value& event : events) {
    nuv_core::json::append_value(text, event, false);
    text.push_back('\n');
  }
  return text;
}

// Settles the options, builds every event in memory and only then touches the file. The report is
// made after the write has succeeded, so its figures describe a file that exists.
std::expected<ExportReport, exit::CliError> export_openlineage(const Loaded& loaded, const cli::Matches& args) {
  const std::filesystem::path output_file(std::string(args.get_one("output-file").value_or("")));
  std::string event_time;
  // A typed time keeps its own offset and fraction; the clock is read only when none was typed.
  if (const auto typed = args.get_one("event-time")) {
    std::expected<std::string, exit::CliError> checked = checked_event_time(*typed);
    if (!checked) return std::unexpected(std::move(checked.error()));
    event_time = std::move(*checked);
  } else {
    event_time = event_time_at(std::chrono::system_clock::now());
  }
  // export_options leaves both switches false, so the flags have to be set after this call and
  // before engine_options copies them.
  ExportOptions options = export_options(std::string(args.get_one("namespace").value_or("")),
                                         std::string(args.get_one("job-namespace").value_or("")), std::move(event_time));
  options.run_events = args.get_flag("run-events");
  options.indirect_in_fields = args.get_flag("indirect-in-fields");

  // The same vector is written and then counted, so the report matches the file: three events give
  // three lines and `events` of 3.
  const std::vector<nuv_core::json::Value> events = nuv_lineage::openlineage::events(loaded.graph, engine_options(options));
  if (auto written = nuv_core::io::write_file(output_file, event_lines(events)); !written) {
    return std::unexpected(cannot_write("", output_file, written.error()));
  }
  return ExportReport{
      .summary = loaded.summary(),
      .output_file = output_file,
      .events = events.size(),
      .with_column_lineage = count_with_column_lineage(events),
      .event_type = options.run_events ? "RunEvent" : "JobEvent",
  };
}

// The summary's own paths come first and the written file last.
std::vector<std::filesystem::path> ExportReport::paths() const {
  std::vector<std::filesystem::path> named = summary.paths();
  named.push_back(output_file);
  return named;
}

// The summary writes its own value, so its key must come directly before that call.
void ExportReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("summary");
  summary.write_json(out);
  out.key("output_file").string(present::path_text(output_file));
  out.key("events").unsigned_integer(events);
  out.key("with_column_lineage").unsigned_integer(with_column_lineage);
  out.key("event_type").string(event_type);
  out.end_object();
}

view::ViewNode ExportReport::view() const {
  view::Stack stack;
  stack.nodes.push_back(view::ViewNode{view::Heading{"OpenLineage export"}});
  stack.nodes.push_back(summary_lines(summary));
  view::Fields fields;
  fields.pairs.emplace_back("file", view::Spans{view::styled(present::path_text(output_file), view::SpanStyle::Code)});
  // With three events, two of them counted, this reads "3 JobEvents, 2 with column lineage".
  fields.pairs.emplace_back("events", view::Spans{view::text(fmt::format("{} {}s, {} with column lineage", events,
                                                                         event_type, with_column_lineage))});
  stack.nodes.push_back(view::ViewNode{std::move(fields)});
  return view::ViewNode{std::move(stack)};
}

// An error goes up unchanged, and nothing is reported unless the export was written.
std::expected<void, exit::CliError> run_export(const Run& run) {
  std::expected<ExportReport, exit::CliError> report = export_openlineage(run.loaded, run.args);
  if (!report) return std::unexpected(std::move(report.error()));
  return emit_report(run.context, *report);
}

}  // namespace nuv_cli::commands::lineage
