/*
 * Turns a run report into one JSON object, writing straight to the caller's writer in a fixed key
 * order. `RunReport::write_json` opens the object, writes the plain members, and hands nested
 * values to the overload for their type, which writes a complete value after the key. An absent
 * optional or an empty list mostly costs the reader its key, but `based_on`, `plan` and `dbt` are
 * written on every call. Nothing here changes the report.
 */
#include "commands/state/run/report.hpp"

#include <nuv_cli/present/record_json.hpp>

#include <nuv_cli/present/execution_json.hpp>
#include <nuv_cli/present/path_text.hpp>

namespace nuv_cli::commands::state_run {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// one is added. A value outside the enumerators drops to the last return.
std::string_view to_string(RunReportOutcome outcome) {
  switch (outcome) {
    case RunReportOutcome::Compiled:
      return "compiled";
    case RunReportOutcome::DryRun:
      return "dry_run";
    case RunReportOutcome::NothingToBuild:
      return "nothing_to_build";
    case RunReportOutcome::Succeeded:
      return "succeeded";
    case RunReportOutcome::Failed:
      return "failed";
    case RunReportOutcome::NotRecorded:
      return "not_recorded";
  }
  return "not_recorded";
}

void write_json(nuv_core::json::Writer& out, const DbtSetting& setting) {
  out.begin_object();
  out.key("name").string(setting.name);
  out.key("value").string(setting.value);
  out.key("source").string(setting.source);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const LeftOut& left_out) {
  out.begin_object();
  out.key("node").string(left_out.node);
  out.key("reason").string(left_out.reason);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const ReusedTests& tested) {
  out.begin_object();
  out.key("node").string(tested.node);
  out.key("name").string(tested.name);
  out.key("reason");
  nuv_core::state::write_json(out, tested.reason);
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const RunRecordReport& record) {
  out.begin_object();
  out.key("snapshot");
  if (record.snapshot) {
    out.unsigned_integer(record.snapshot->value);
  } else {
    out.null();
  }
  out.key("sources_recorded").boolean(record.sources_recorded);
  // Adds its members to the object already open here, so they sit beside `snapshot` and not under
  // a key of their own.
  present::records::write_members(out, record.nodes);
  // One non-empty list is enough: with nothing passed or ignored and one failed, the whole group
  // is written.
  const auto any = [](const present::records::SourceTestResults& tests) {
    return !tests.passed.empty() || !tests.failed.empty() || !tests.ignored.empty();
  };
  if (any(record.source_tests)) {
    out.key("source_tests");
    present::records::write_json(out, record.source_tests);
  }
  if (any(record.reused_tests)) {
    out.key("reused_tests");
    present::records::write_json(out, record.reused_tests);
  }
  out.end_object();
}

void RunReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("state_db").string(present::path_text(state_db));
  out.key("scope").string(scope);
  out.key("based_on");
  present::records::write_json(out, based_on);
  out.key("outcome").string(to_string(outcome));
  out.key("build").unsigned_integer(build);
  out.key("reuse").unsigned_integer(reuse);
  out.key("tests").boolean(tests);
  if (!left_out.empty()) {
    out.key("left_out").begin_array();
    // The namespace must be spelled out: inside this member an unqualified `write_json` finds the
    // member itself, which hides the free overloads.
    for (const LeftOut& node : left_out) state_run::write_json(out, node);
    out.end_array();
  }
  if (prepared) {
    out.key("prepared");
    present::records::write_json(out, *prepared);
  }
  out.key("plan");
  nuv_core::state::write_json(out, plan);
  if (!source_tests.empty()) {
    out.key("source_tests").begin_array();
    for (const nuv_state::sources::SourceCheck& check : source_tests) nuv_state::sources::write_json(out, check);
    out.end_array();
  }
  if (!reused_tests.empty()) {
    out.key("reused_tests").begin_array();
    for (const ReusedTests& tested : reused_tests) state_run::write_json(out, tested);
    out.end_array();
  }
  if (execution) {
    out.key("execution");
    // The JSON carries what `shown_execution` returns, not the execution as stored.
    present::records::write_json(out, failures::shown_execution(*execution));
  }
  if (record) {
    out.key("record");
    state_run::write_json(out, *record);
  }
  if (!warnings.empty()) {
    out.key("warnings");
    out.string_array(warnings);
  }
  // Written even without settings, as an empty array, unlike the lists above.
  out.key("dbt").begin_array();
  for (const DbtSetting& setting : dbt) state_run::write_json(out, setting);
  out.end_array();
  if (target) {
    out.key("target");
    nuv_core::state::write_json(out, *target);
  }
  if (retry) {
    out.key("retry");
    state_run::write_json(out, *retry);
  }
  if (run_stats) {
    out.key("run_stats");
    nuv_sdk::contracts::run_events::write_json(out, *run_stats);
  }
  if (journal) out.key("journal").string(present::path_text(*journal));
  // Runs while the object is still open and without a key before it, so the helper has to supply
  // its own.
  failures::write_failures(out, failures);
  out.end_object();
}

}  // namespace nuv_cli::commands::state_run
