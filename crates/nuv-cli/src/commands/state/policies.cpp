// `state policies`: each model's freshness policy and how each source reports new data, as the
// dbt State configs of the artifacts give them. Opens no database and makes no plan.

#include <nuv_cli/commands/state/command.hpp>

#include <nuv_cli/commands/shared/artifacts_hint.hpp>
#include <nuv_cli/commands/shared/dbt_settings.hpp>
#include <nuv_cli/present/path_text.hpp>

#include "commands/state/workspace.hpp"

#include <nuv_provider_dbt/artifacts/artifacts.hpp>
#include <nuv_provider_dbt/project/state_config.hpp>

#include <nuv_state/failure/explain_failure.hpp>

#include <nuv_core/freshness/duration.hpp>

#include <fmt/format.h>

namespace nuv_cli::commands::state {

namespace {

using namespace present::view;
using nuv_core::freshness::FreshDataFrom;

// Renders a source's `loaded_at` for the table by visiting its variant. A field on column
// `updated_at` gives `max(updated_at)`, and a query is shown whole. The last branch takes whatever
// is neither a field nor a query, so a new alternative added to LoadedAt would compile and be
// shown as warehouse metadata until it gets a branch here.
std::string loaded_at_text(const nuv_core::freshness::LoadedAt& loaded_at) {
  return std::visit(
      [](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, nuv_core::freshness::LoadedAtField>) {
          return fmt::format("max({})", kind.column);
        } else if constexpr (std::is_same_v<Kind, nuv_core::freshness::LoadedAtQuery>) {
          return fmt::format("query: {}", kind.query);
        } else {
          return "warehouse metadata";
        }
      },
      loaded_at);
}

}  // namespace

// Declares the options that policies() reads back by name, so a renamed option must be renamed
// there and in the helpers that take the matches. The two directories can also come from the
// environment.
cli::Command policies_command() {
  cli::Command command;
  command.name = "policies";
  command.about =
      "Show the freshness policy of every model and how sources report new data, as read from dbt State configs";
  cli::Arg target_dir = cli::long_option(
      "target-dir", "DIR",
      "dbt target directory with manifest.json or dbt v2's Information Schema [default: <project-dir>/target]");
  target_dir.env = "DBT_TARGET_PATH";
  command.arg(std::move(target_dir));
  cli::Arg project_dir =
      cli::long_option("project-dir", "DIR", "The dbt project, whose target directory NUV reads [default: .]");
  project_dir.env = "DBT_PROJECT_DIR";
  command.arg(std::move(project_dir));
  cli::Arg artifacts = cli::long_option("artifacts", "FORMAT", "dbt artifacts to read");
  artifacts.possible_values = {{"auto", ""}, {"json", ""}, {"info-schema", ""}};
  artifacts.default_value = "auto";
  command.arg(std::move(artifacts));
  // Has no default on purpose: an absent value is what tells policies_of to report every model and
  // the sources too.
  command.arg(cli::long_option("model", "MODEL", "Only this model (name or unique_id)"));
  return command;
}

// Gives every failure to load the artifacts the same code and exit status; only the message and
// the hint vary with the error.
exit::CliError unreadable_policy_artifacts(const nuv_provider_dbt::artifacts::DbtError& error) {
  return exit::CliError::make(exit::ExitCode::Failure, "NUV-E0201", nuv_provider_dbt::artifacts::to_string(error))
      .with_hint(artifacts_hint(error, "run `dbt parse` or `dbt compile` first"));
}

// Does the reading and leaves the selection to policies_of, which works on nodes already in
// memory. The settings come first because the target directory is taken from them, and an error of
// either step ends the command before a report exists.
std::expected<PoliciesReport, exit::CliError> policies(const cli::Matches& matches, const module::Context& context) {
  auto settings = resolve_dbt_settings(matches, context.config, "nuv state policies");
  if (!settings) return std::unexpected(std::move(settings.error()));
  const std::filesystem::path target_dir = settings->target_dir.value;
  auto artifacts = nuv_provider_dbt::artifacts::Artifacts::load_with(target_dir, state_plan::artifact_source(matches));
  if (!artifacts) return std::unexpected(unreadable_policy_artifacts(artifacts.error()));
  return policies_of(target_dir, artifacts->manifest.nodes, matches.get_one("model"));
}

// Builds the report from the manifest's nodes, in the order in which the resolver returns its
// entries. `model` is matched exactly against the unique_id or the short name, and every match is
// kept, so a short name that several ids share gives a row for each.
std::expected<PoliciesReport, exit::CliError> policies_of(const std::filesystem::path& target_dir,
                                                          const std::vector<nuv_provider_dbt::artifacts::ManifestNode>& nodes,
                                                          std::optional<std::string_view> model) {
  PoliciesReport report;
  report.target_dir = target_dir;
  // Resolved over all the nodes even when one model is asked for, so `uses_dbt_state` speaks for
  // the whole project and not for the filtered rows.
  nuv_provider_dbt::state_config::StateConfigs configs = nuv_provider_dbt::state_config::resolve(nodes);
  report.uses_dbt_state = configs.uses_state;

  // Bound by mutable reference because the policies are moved out of `configs`, whose entries
  // mustn't be read again afterwards.
  for (auto& [unique_id, policy] : configs.policies.entries) {
    // The short name keeps a versioned model's version, so each version can be asked for.
    if (model && *model != unique_id && *model != nuv_state::failure::short_name(unique_id)) continue;
    // Braced initialisers run left to right, so the lag tolerance is formatted before `policy` is
    // moved from. The `true` only fills the last field until the next statement sets it.
    PolicyEntry entry{unique_id, nuv_core::freshness::format_duration(policy.lag_tolerance_secs), std::move(policy),
                      true};
    // Asked of the entry's own policy, since the local `policy` has been moved from by now.
    entry.reuse_allowed = entry.policy.allows_reuse();
    report.models.push_back(std::move(entry));
  }
  // An empty result is an error only when a model was named. A project without models gives an
  // empty report instead.
  if (model && report.models.empty()) {
    return std::unexpected(exit::CliError::make(exit::ExitCode::Usage, "NUV-E0203",
                                                fmt::format("no model or snapshot is called `{}`", *model)));
  }
  // With a model filter the sources stay empty, which makes view() leave out their table.
  if (!model) {
    for (auto& [unique_id, loaded_at] : configs.loaded_at.entries) {
      report.sources.push_back({unique_id, std::move(loaded_at)});
    }
  }
  return report;
}

// Says where a policy came from, for the `from` column. A configured policy names its settings
// joined by commas, so two settings `a` and `b` give `a, b`. Any origin other than the first two
// kinds is shown as NUV's own default.
std::string policy_origin_text(const PolicyEntry& entry) {
  return std::visit(
      [](const auto& origin) -> std::string {
        using Kind = std::decay_t<decltype(origin)>;
        if constexpr (std::is_same_v<Kind, nuv_core::freshness::ConfiguredOrigin>) {
          return fmt::format("{}", fmt::join(origin.settings, ", "));
        } else if constexpr (std::is_same_v<Kind, nuv_core::freshness::FormatDefaultOrigin>) {
          return "dbt State default";
        } else {
          return "NUV default";
        }
      },
      entry.policy.origin);
}

// Lays the report out from top to bottom: heading, fields, one row per model, then the notices and
// at last the sources. The models table is added even when it has no rows.
ViewNode PoliciesReport::view() const {
  Stack stack;
  stack.nodes.push_back({Heading{"Freshness policies"}});
  Fields fields;
  fields.pairs.emplace_back("artifacts", Spans{styled(present::path_text(target_dir), SpanStyle::Code)});
  fields.pairs.emplace_back("dbt State", Spans{text(uses_dbt_state
                                                        ? "configured: unset settings use dbt State's defaults (45m, any)"
                                                        : "not configured: rebuild on any new upstream data")});
  stack.nodes.push_back({std::move(fields)});

  Table table;
  table.headers = {"model", "lag tolerance", "fresh data from", "from", "reuse"};
  table.rows.reserve(models.size());
  for (const PolicyEntry& entry : models) {
    // The cells follow the order of the headers above, so a column has to be added or moved in
    // both places.
    table.rows.push_back({{styled(entry.unique_id, SpanStyle::Code)},
                          {text(entry.lag_tolerance)},
                          {text(entry.policy.require_fresh_data_from == FreshDataFrom::All ? "all parents"
                                                                                           : "any parent")},
                          {text(policy_origin_text(entry))},
                          {entry.reuse_allowed ? text("allowed") : styled("never", SpanStyle::Warning)}});
  }
  stack.nodes.push_back({std::move(table)});

  // A second pass over the models, so that the notices come after the complete table instead of
  // between its rows.
  for (const PolicyEntry& entry : models) {
    // A setting that couldn't be applied is a warning only if it blocks reuse; otherwise it is
    // information. The text reads as id, then `setting=value`, then the reason.
    for (const nuv_core::freshness::UnappliedSetting& setting : entry.policy.unapplied) {
      stack.nodes.push_back(
          {Notice{setting.blocks_reuse ? NoticeLevel::Warning : NoticeLevel::Info,
                  {styled(entry.unique_id, SpanStyle::Code),
                   text(fmt::format(": {}={}: {}", setting.setting, setting.value, setting.reason))}}});
    }
    // An unknown setting is a warning in every case, because the notice says that it rules out
    // reuse.
    for (const std::string& key : entry.policy.unknown) {
      stack.nodes.push_back({Notice{NoticeLevel::Warning,
                                    {styled(entry.unique_id, SpanStyle::Code),
                                     text(fmt::format(": unknown setting {}; never reused", key))}}});
    }
  }

  if (!sources.empty()) {
    Table loaded;
    loaded.title = "How sources report new data";
    loaded.headers = {"source", "loaded at"};
    loaded.rows.reserve(sources.size());
    for (const SourceEntry& source : sources) {
      loaded.rows.push_back({{styled(source.unique_id, SpanStyle::Code)}, {text(loaded_at_text(source.loaded_at))}});
    }
    stack.nodes.push_back({std::move(loaded)});
  }
  return {std::move(stack)};
}

void PoliciesReport::write_json(nuv_core::json::Writer& out) const {
  // key             | when absent
  // target_dir      | always
  // uses_dbt_state  | always
  // models          | always: {unique_id, lag_tolerance, the policy's five fields, reuse_allowed}
  // sources         | always, [] with --model: {unique_id, loaded_at}
  out.begin_object();
  out.key("target_dir").string(present::path_text(target_dir));
  out.key("uses_dbt_state").boolean(uses_dbt_state);
  out.key("models").begin_array();
  for (const PolicyEntry& entry : models) {
    out.begin_object();
    out.key("unique_id").string(entry.unique_id);
    out.key("lag_tolerance").string(entry.lag_tolerance);
    // Writes the policy's members straight into the object opened for this model, so their keys
    // share one level with `unique_id` and `reuse_allowed` and mustn't clash with them.
    nuv_core::freshness::write_members(out, entry.policy);
    out.key("reuse_allowed").boolean(entry.reuse_allowed);
    out.end_object();
  }
  out.end_array();
  out.key("sources").begin_array();
  for (const SourceEntry& source : sources) {
    out.begin_object();
    out.key("unique_id").string(source.unique_id);
    // The key is written alone and the next call supplies its value, so nothing may be written
    // between the two.
    out.key("loaded_at");
    nuv_core::freshness::write_json(out, source.loaded_at);
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace nuv_cli::commands::state
