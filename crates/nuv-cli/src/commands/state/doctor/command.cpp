/*
 * Turns the inspection of a state database into output for a person or a script, and into an exit
 * status. The handler resolves the database path, has inspect_state_db fill a DoctorReport and
 * emits it; the report renders itself as a heading, fields, table and notices, or as one JSON
 * object. Problems found in the database don't suppress the report: it goes out together with the
 * failure. A failed settings lookup or inspection returns before there is a report to emit.
 */
#include "commands/state/doctor/command.hpp"

#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/options.hpp"

#include <fmt/format.h>

namespace nuv_cli::commands::state_doctor {

namespace {

using namespace present::view;

// The order of the tests matters: a missing database has an empty problem list too, so without
// testing exists first it would be shown as sound.
Spans status_of(const DoctorReport& report) {
  if (!report.exists) return {styled("no database yet", SpanStyle::Muted)};
  if (!report.problems.empty()) return {styled(fmt::format("{} problem(s)", report.problems.size()), SpanStyle::Error)};
  return {styled("sound", SpanStyle::Success)};
}

std::string joined_paths(const std::vector<std::filesystem::path>& paths) {
  std::string joined;
  for (const std::filesystem::path& path : paths) {
    if (!joined.empty()) joined += ", ";
    joined += present::path_text(path);
  }
  return joined;
}

}  // namespace

ViewNode DoctorReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"State database"}});
  Fields fields;
  fields.pairs.emplace_back("database", Spans{text(present::path_text(state_db))});
  fields.pairs.emplace_back("status", status_of(*this));
  // schema is empty when there is no database, when it couldn't be opened as one, or when the
  // check gave no version; the row is then left out.
  if (schema) {
    fields.pairs.emplace_back("schema",
                              Spans{text(fmt::format("version {} (this NUV: {})", schema->version, schema->latest))});
  }
  if (!copies.empty()) fields.pairs.emplace_back("copies", Spans{text(joined_paths(copies))});
  stack.nodes.push_back({std::move(fields)});
  if (!scopes.empty()) {
    Table table;
    table.headers = {"scope", "head", "snapshots"};
    for (const auto& scope : scopes) {
      table.rows.push_back({{text(scope.scope)},
                            {text(scope.head ? nuv_core::state::to_string(*scope.head) : "-")},
                            {text(std::to_string(scope.snapshots))}});
    }
    stack.nodes.push_back({std::move(table)});
  }
  for (const auto& problem : problems) {
    stack.nodes.push_back(
        {Notice{NoticeLevel::Error, {text(fmt::format("{}: {}", problem_label(problem.kind), problem.detail))}}});
  }
  for (const std::string& line : advice) stack.nodes.push_back({Notice{NoticeLevel::Info, {text(line)}}});
  return {std::move(stack)};
}

void DoctorReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("exists").boolean(exists);
  // The key is written in both cases, with null for an empty schema, so a JSON reader finds the
  // same set of keys whatever state the database is in.
  out.key("schema");
  if (schema) {
    out.begin_object();
    out.key("version").unsigned_integer(schema->version);
    out.key("latest").unsigned_integer(schema->latest);
    out.end_object();
  } else {
    out.null();
  }
  out.key("scopes").begin_array();
  for (const auto& scope : scopes) nuv_sdk::contracts::state_store::write_json(out, scope);
  out.end_array();
  out.key("problems").begin_array();
  for (const auto& problem : problems) nuv_sdk::contracts::state_store::write_json(out, problem);
  out.end_array();
  out.key("copies").begin_array();
  for (const std::filesystem::path& copy : copies) out.string(present::path_text(copy));
  out.end_array();
  out.key("advice");
  out.string_array(advice);
  out.end_object();
}

// Holds the paths write_json writes out as paths, for json_paths_ok to look at before the report
// is emitted. A path field added to the JSON has to be added here as well.
std::vector<std::filesystem::path> DoctorReport::paths() const {
  std::vector<std::filesystem::path> all = copies;
  all.push_back(state_db);
  return all;
}

cli::Command doctor_command() {
  cli::Command command;
  command.name = "doctor";
  command.about = "Check the state database, changing nothing, and say how to recover if it is damaged";
  return state_plan::state_db_arg(std::move(command));
}

// The hint's "above" relies on the report being emitted with this failure, since the advice is
// part of the report. A count of 1 gives "1 problem", 3 gives "3 problems".
exit::CliError problems_failure(std::size_t problems) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0405",
                              fmt::format("the state database has {} problem{}", problems, problems == 1 ? "" : "s"))
      .with_hint("see what to do above; docs/cli.md#recovering-state");
}

std::expected<void, exit::CliError> doctor(const cli::Matches& matches, module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state doctor");
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto report = inspect_state_db(settings->state_db.value);
  if (!report) return std::unexpected(std::move(report.error()));
  // This handler emits its own report, so it makes this check itself, ahead of both emits below; a
  // refused path then ends the command before the report is written.
  if (auto usable = present::json_paths_ok(context.output, report->paths()); !usable) return usable;
  if (!report->problems.empty()) return std::unexpected(context.emit_failed(*report, problems_failure(report->problems.size())));
  return context.emit(*report);
}

}  // namespace nuv_cli::commands::state_doctor
