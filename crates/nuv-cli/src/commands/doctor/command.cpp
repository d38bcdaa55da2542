/*
 * Defines the doctor command, from its options to the report it prints. run reads the flags,
 * builds one CheckContext, has run_checks produce the results and wraps them in a DoctorReport.
 * The report has two forms, a tree for people and a JSON object, both built from the same health
 * data and scope. A failed verdict still emits the report, together with an error that names the
 * failing checks.
 */
#include <nuv_cli/commands/doctor/command.hpp>

#include <nuv_cli/commands/doctor/checks.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::doctor {

namespace {

using nuv_core::diagnostic::CheckCategory;
using nuv_core::diagnostic::CheckResult;
using nuv_core::diagnostic::Status;
using nuv_core::diagnostic::Verdict;
using namespace present::view;

using cli::long_flag;

// Adds an environment variable to a long option. An empty `env` leaves the option without one.
cli::Arg option(std::string id, std::string value_name, std::string help, std::string env = {}) {
  cli::Arg arg = cli::long_option(std::move(id), std::move(value_name), std::move(help));
  arg.env = std::move(env);
  return arg;
}

// There is no default case, so a compiler with switch warnings on can point out a category added
// later. The return after the switch covers values outside the enum.
std::string_view title(CheckCategory category) {
  switch (category) {
    case CheckCategory::Config:
      return "Configuration";
    case CheckCategory::Project:
      return "Project";
    case CheckCategory::Tools:
      return "Tools";
    case CheckCategory::Target:
      return "Target";
    case CheckCategory::StateStore:
      return "State store";
    case CheckCategory::Capabilities:
      return "Capabilities";
    case CheckCategory::Connectivity:
      return "Connectivity";
  }
  return "";
}

// Unknown shares the warning colour, because it fails the report only for a required check or
// under --strict.
SpanStyle status_style(Status status) {
  switch (status) {
    case Status::Ok:
      return SpanStyle::Success;
    case Status::Skipped:
      return SpanStyle::Muted;
    case Status::Warning:
    case Status::Unknown:
      return SpanStyle::Warning;
    case Status::Error:
      return SpanStyle::Error;
  }
  return SpanStyle::Muted;
}

// Builds one line in the form "[word code] id (required): message", leaving out the code and the
// mark when they don't apply. Evidence becomes child lines with the source in parentheses, and the
// hint comes last.
TreeItem check_item(const CheckResult& check) {
  TreeItem item;
  const std::string word(nuv_core::diagnostic::to_string(check.status));
  item.label.push_back(styled(check.code ? fmt::format("[{} {}]", word, *check.code) : fmt::format("[{}]", word),
                              status_style(check.status)));
  item.label.push_back(text(" "));
  item.label.push_back(styled(check.id, SpanStyle::Code));
  if (check.required) item.label.push_back(styled(" (required)", SpanStyle::Muted));
  item.label.push_back(text(fmt::format(": {}", check.message)));
  for (const auto& evidence : check.evidence) {
    TreeItem child;
    child.label.push_back(styled(fmt::format("{}: ", evidence.key), SpanStyle::Muted));
    child.label.push_back(text(evidence.value));
    if (evidence.source) child.label.push_back(styled(fmt::format(" ({})", *evidence.source), SpanStyle::Muted));
    item.children.push_back(std::move(child));
  }
  if (check.hint) item.children.push_back(TreeItem{{styled("hint: ", SpanStyle::Emphasis), text(*check.hint)}, {}});
  return item;
}

// Decides which ids failure_of names. A warning fails only under strict, while an unknown result
// also fails when the check is required: an unknown `tools.dbt` fails by default, an unknown
// `tools.adapter` doesn't. The verdict itself comes from HealthReport::make, so both must follow
// the same rule, or the error would name the wrong checks.
bool fails(const CheckResult& check, bool strict) {
  switch (check.status) {
    case Status::Error:
      return true;
    case Status::Warning:
      return strict;
    case Status::Unknown:
      return strict || check.required;
    case Status::Ok:
    case Status::Skipped:
      return false;
  }
  return false;
}

}  // namespace

present::view::ViewNode DoctorReport::view() const {
  Stack stack;
  stack.nodes.push_back(ViewNode{Heading{"NUV doctor"}});

  Fields fields;
  switch (health.verdict) {
    case Verdict::Healthy:
      fields.pairs.emplace_back("verdict", Spans{styled("healthy", SpanStyle::Success)});
      break;
    case Verdict::Warnings:
      fields.pairs.emplace_back("verdict", Spans{styled("healthy, with warnings", SpanStyle::Warning)});
      break;
    case Verdict::Failed:
      fields.pairs.emplace_back("verdict", Spans{styled("failed", SpanStyle::Error)});
      break;
  }
  const auto& counts = health.summary;
  fields.pairs.emplace_back("checks", Spans{text(fmt::format("{} ok, {} warning, {} error, {} unknown, {} skipped",
                                                             counts.ok, counts.warning, counts.error, counts.unknown,
                                                             counts.skipped))});
  // Repeats the options that shaped the result, so a short report can be told from a full one. The
  // line is left out when none was given.
  std::string options;
  auto add_option = [&](std::string given) { options += (options.empty() ? "" : " ") + given; };
  if (scope.project_only) add_option("--project");
  if (scope.provider) add_option(fmt::format("--provider {}", *scope.provider));
  if (scope.connect) add_option("--connect");
  if (health.strict) add_option("--strict");
  if (!options.empty()) fields.pairs.emplace_back("options", Spans{text(std::move(options))});
  stack.nodes.push_back(ViewNode{std::move(fields)});

  // Filters can exclude all checks, as --project with --provider sqlite does. Returning here also
  // avoids adding a tree that was never given a heading.
  if (health.checks.empty()) {
    stack.nodes.push_back(ViewNode{Line{{styled("no check matches these options", SpanStyle::Muted)}}});
    return ViewNode{std::move(stack)};
  }
  std::optional<CheckCategory> current;
  Tree tree;
  for (const CheckResult& check : health.checks) {
    // Starts a new tree whenever the category differs from the previous check's, which relies on
    // checks of one category being adjacent. `current` is empty at first, so the first check
    // always opens a tree, and no unfilled one is added before it. The tree is moved out and then
    // assigned afresh before it is used again.
    if (current != check.category) {
      if (current) stack.nodes.push_back(ViewNode{std::move(tree)});
      tree = Tree{TreeItem{{styled(std::string(title(check.category)), SpanStyle::Emphasis)}, {}}};
      current = check.category;
    }
    tree.root.children.push_back(check_item(check));
  }
  // The loop adds a tree only when the next category begins, so the last one has to be added here.
  stack.nodes.push_back(ViewNode{std::move(tree)});
  return ViewNode{std::move(stack)};
}

// The scope is a nested object, while write_members puts the health members beside it in the same
// outer object. Provider is written as null when unset, so the key is present in both cases.
void DoctorReport::write_json(nuv_core::json::Writer& out) const {
  out.begin_object();
  out.key("scope").begin_object();
  out.key("project_only").boolean(scope.project_only);
  out.key("provider");
  if (scope.provider) {
    out.string(*scope.provider);
  } else {
    out.null();
  }
  out.key("connect").boolean(scope.connect);
  out.end_object();
  nuv_core::diagnostic::write_members(out, health);
  out.end_object();
}

// Expects a report with a failed verdict. The message counts and lists the ids, such as "2 checks
// failed: tools.dbt, target.identity", and uses the singular for one. The collected views point
// into `health`, which is safe because the text is copied into the error before the function
// returns.
exit::CliError failure_of(const nuv_core::diagnostic::HealthReport& health) {
  std::vector<std::string_view> failing;
  for (const CheckResult& check : health.checks) {
    if (fails(check, health.strict)) failing.push_back(check.id);
  }
  std::string ids;
  for (std::string_view id : failing) ids += (ids.empty() ? "" : ", ") + std::string(id);
  return exit::CliError::make(exit::ExitCode::CheckFailed, "NUV-E0501",
                              fmt::format("{} check{} failed: {}", failing.size(), failing.size() == 1 ? "" : "s", ids))
      .with_hint(health.strict
                     ? "each check above says what to do; without --strict, warnings and unknown optional checks don't fail"
                     : "each check above says what to do; docs/cli.md#nuv-doctor lists every code");
}

cli::Command Doctor::command() const {
  cli::Command command;
  command.name = name();
  command.about =
      "Check that NUV can work here: configuration, dbt project, tools, target, state store and provider capabilities";
  command.long_about =
      "Check that NUV can work here: configuration, dbt project and artifacts, dbt and its adapter, the target, the "
      "state store and what the providers can do. By default NUV runs no warehouse query: it runs `dbt --version` and "
      "has dbt render the profile (`dbt compile --inline --no-populate-cache --no-introspect`), which doesn't connect. "
      "dbt's own version check and usage statistics may still use the network. NUV itself writes nothing; dbt writes "
      "that check's artifacts under <target-dir>/nuv-target-check, and its own log. --connect adds the live checks, "
      "which query the warehouse through dbt. Exits 0 when healthy or with warnings only (unless --strict), 5 when a "
      "check fails; see docs/cli.md#nuv-doctor";
  command.arg(long_flag("project", "Only check the dbt project and its artifacts"));
  cli::Arg provider = option("provider", "NAME", "Only this provider's checks");
  // These names must match the provider names in SPECS, since run_checks compares them as text; a
  // name found in no row would give an empty report.
  provider.possible_values = {{"dbt", ""}, {"databricks", ""}, {"sqlite", ""}};
  command.arg(std::move(provider));
  command.arg(long_flag("connect",
                   "Also run the live checks through dbt: that relations can be checked, and table versions read"));
  command.arg(long_flag("strict", "Fail (exit 5) on warnings and unknown checks too"));
  // project_args takes the command by value and returns it extended, so the result has to be
  // assigned back before more options are added.
  command = project_args(std::move(command), "manifest.json");
  command.arg(option("dbt", "PROGRAM", "The dbt executable [default: the configured program, else dbt]"));
  // This option and the next two can also be set through the environment variable given last.
  command.arg(option("profiles-dir", "DIR", "dbt's --profiles-dir", "DBT_PROFILES_DIR"));
  command.arg(option("dbt-profile", "NAME", "dbt's --profile", "DBT_PROFILE"));
  command.arg(option("target", "NAME", "dbt's --target", "DBT_TARGET"));
  command.arg(option("state-db", "PATH", "SQLite state database [config: state.db; default: .nuv/state.db]"));
  command.arg(option("environment", "NAME",
                     "Whose state is kept [config: state.environment; default: the dbt target, else `default`]"));
  return command;
}

std::expected<void, exit::CliError> Doctor::run(const cli::Matches& matches, module::Context& context) const {
  const bool project_only = matches.get_flag("project");
  std::optional<std::string> provider;
  if (auto given = matches.get_one("provider")) provider = std::string(*given);
  const bool connect = matches.get_flag("connect");
  const bool strict = matches.get_flag("strict");

  // Neither a configuration failure nor settings that can't be resolved ends the command here.
  // Both go into the context, where config.load and config.resolution report them and dependent
  // checks can say what blocked them.
  doctor_checks::CheckContext checks(
      context.config_failure, resolve_dbt_settings(matches, context.config, "nuv doctor"), context.config, connect);
  // The provider is passed as a view of the local string, which must stay alive during the call;
  // the results keep their own copies.
  auto results = doctor_checks::run_checks(checks, project_only, provider);
  DoctorReport report{nuv_core::diagnostic::HealthReport::make(std::move(results), strict),
                      DoctorScope{provider, project_only, connect}};
  // The failing path hands over both the report and the error, so the user sees the checks that
  // the error's hint refers to. Warnings without --strict take the normal path below.
  if (report.health.verdict == Verdict::Failed) return std::unexpected(context.emit_failed(report, failure_of(report.health)));
  return context.emit(report);
}

}  // namespace nuv_cli::commands::doctor
