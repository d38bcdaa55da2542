// The tool, target and state store checks: dbt and its adapter, the target dbt builds in, and
// the state database.

#include "commands/doctor/detail.hpp"

#include <nuv_cli/commands/state/doctor/inspect.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace nuv_cli::commands::doctor_checks::detail {

namespace {

// tools_dbt also treats this as the major version NUV is tested with, and its test for an older
// major is written as `major == 0`. Raising this number means changing that test too.
constexpr std::uint32_t k_oldest_major = 1;
constexpr std::uint32_t k_oldest_minor = 7;

// Gives, for example, `duckdb 1.8.1, postgres 1.8.0`, in the order of the plugin list. Both tool
// checks use it as evidence, so an empty list gets words of its own instead of an empty value.
std::string adapter_list(const nuv_provider_dbt::version::DbtVersion& version) {
  if (version.plugins.empty()) return "none listed";
  std::string list;
  for (const auto& plugin : version.plugins) list += (list.empty() ? "" : ", ") + fmt::format("{} {}", plugin.name, plugin.version);
  return list;
}

// Unknown rather than an error: the manifest was loaded, and only the field that tools_adapter
// needs is absent.
CheckResult no_adapter_named() {
  CheckResult result =
      outcome(Status::Unknown, "NUV-U0507", "the manifest doesn't name its adapter (`metadata.adapter_type`)");
  result.hint = "write it again with dbt 1.7 or later: `dbt parse`";
  return result;
}

}  // namespace

CheckResult tools_dbt(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  const Evidence program = setting_item("program", context.settings->program);
  // Looks at the outcome itself instead of calling gate_dbt, because this is the check that
  // reports a dbt that can't be run.
  const DbtVersionOutcome& found = context.dbt_version();
  CheckResult result;
  if (const auto* failed = std::get_if<version_outcome::CouldNotRun>(&found)) {
    result = outcome(Status::Error, "NUV-E0502", fmt::format("dbt can't be run: {}", failed->error));
    result.hint = std::string(k_install_dbt_hint);
    result.evidence.push_back(program);
    return result;
  }
  if (std::holds_alternative<version_outcome::NoVersion>(found)) {
    result = outcome(Status::Unknown, "NUV-U0505", "`dbt --version` printed no version NUV can read");
    result.hint = "check that --dbt (or `program`) names dbt itself";
    result.evidence.push_back(program);
    return result;
  }
  // std::get throws on any other alternative, so the two cases above must have returned first. A
  // new alternative of DbtVersionOutcome needs its own branch before this line.
  const auto& version = std::get<nuv_provider_dbt::version::DbtVersion>(found);
  // By this order 0.21 and 1.6 are errors, 1.7 and later 1.x are Ok, and 2.0 falls to the last
  // branch as a warning, since it may work but isn't what NUV is tested with.
  if (version.major == 0 || (version.major == k_oldest_major && version.minor < k_oldest_minor)) {
    result = outcome(Status::Error, "NUV-E0503",
                     fmt::format("dbt {} is older than {}.{}, the oldest whose manifests NUV reads", version.text,
                                 k_oldest_major, k_oldest_minor));
    result.hint = fmt::format("upgrade dbt to {}.{} or later", k_oldest_major, k_oldest_minor);
  } else if (version.major == k_oldest_major) {
    result = outcome(Status::Ok, std::nullopt, fmt::format("dbt {}", version.text));
  } else {
    result = outcome(Status::Warning, "NUV-W0504", fmt::format("dbt {}: NUV is tested with dbt 1.x", version.text));
    result.hint = "if a command fails, try it with dbt 1.x, and report it";
  }
  // Shared by the three version branches; the two early returns above give only the program,
  // having no version to show.
  result.evidence = {program, item("version", version.text), item("adapters", adapter_list(version))};
  return result;
}

CheckResult tools_adapter(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_manifest(context)) return std::move(*gated);
  const auto& adapter = context.manifest()->manifest.adapter_type;
  // Comes before gate_dbt, so a manifest without an adapter is reported as such even when dbt
  // can't be run.
  if (!adapter) return no_adapter_named();
  if (auto gated = gate_dbt(context)) return std::move(*gated);
  const Evidence named = item("adapter", *adapter, "manifest");
  const DbtVersionOutcome& found = context.dbt_version();
  CheckResult result;
  // Only NoVersion is handled here. A dbt that couldn't be run has to be stopped by gate_dbt
  // above, or the std::get below would throw.
  if (std::holds_alternative<version_outcome::NoVersion>(found)) {
    result = outcome(Status::Unknown, "NUV-U0508", "dbt's version can't be read, so neither can its adapters");
    result.evidence.push_back(named);
    return result;
  }
  const auto& version = std::get<nuv_provider_dbt::version::DbtVersion>(found);
  // CantTell is kept apart from NotListed because a version output without adapters proves nothing
  // about what is installed; only NotListed is an error. There is no default case, and an answer
  // without a case would leave the result unfilled.
  switch (version.has_plugin(*adapter)) {
    case nuv_provider_dbt::version::PluginAnswer::CantTell:
      result = outcome(Status::Unknown, "NUV-U0508",
                       "`dbt --version` lists no adapters, so whether this one is installed can't be told");
      result.evidence.push_back(named);
      break;
    case nuv_provider_dbt::version::PluginAnswer::Listed:
      result = outcome(Status::Ok, std::nullopt,
                       fmt::format("dbt has the `{}` adapter the manifest was written with", *adapter));
      result.evidence.push_back(named);
      break;
    case nuv_provider_dbt::version::PluginAnswer::NotListed:
      result = outcome(Status::Error, "NUV-E0506",
                       fmt::format("dbt has no `{}` adapter, which the manifest was written with", *adapter));
      // The installed adapters are shown only here, where the reader has to compare them with the
      // one the manifest names.
      result.evidence = {named, item("installed", adapter_list(version))};
      result.hint = fmt::format("install it next to dbt, e.g. `pip install dbt-{}`", *adapter);
      break;
  }
  return result;
}

CheckResult target_identity(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  if (auto gated = gate_dbt(context)) return std::move(*gated);
  const DbtSettings& settings = *context.settings;
  const auto& found = context.target();
  const Evidence environment = setting_item("environment", settings.environment);
  if (!found) {
    // The error text from the target lookup is used as the message unchanged; the hint adds the
    // places to look.
    CheckResult result = outcome(Status::Error, "NUV-E0509", found.error());
    result.evidence.push_back(environment);
    result.hint =
        "dbt must render the profile to build: check profiles.yml, --profiles-dir, --target and the variables it "
        "reads with env_var(); `dbt debug` says more";
    return result;
  }
  const auto& identity = *found;
  CheckResult result = outcome(Status::Ok, std::nullopt, fmt::format("dbt builds in target `{}`", identity.name));
  // The evidence says where the target came from: the setting with its origin if one was given,
  // otherwise the name found in the identity, labelled as the profile's default.
  result.evidence.push_back(settings.target ? setting_item("target", *settings.target)
                                            : item("target", identity.name, "profile's default"));
  // Each of these four may be absent from the identity without failing the check; it then shows as
  // `unknown`.
  result.evidence.push_back(item("profile", identity.profile.value_or("unknown")));
  result.evidence.push_back(item("kind", identity.kind.value_or("unknown")));
  result.evidence.push_back(item("location", identity.location.value_or("unknown")));
  result.evidence.push_back(item("database", identity.database.value_or("unknown")));
  result.evidence.push_back(environment);
  return result;
}

CheckResult state_store_database(CheckContext& context) {
  using nuv_sdk::contracts::state_store::StoreProblemKind;
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (auto gated = gate_resolution(context)) return std::move(*gated);
  const Evidence state_db = setting_item("state_db", context.settings->state_db);
  auto inspected = state_doctor::inspect_state_db(context.settings->state_db.value);
  if (!inspected) {
    // The code comes from the inspection, so this check can report codes that aren't listed in
    // this function.
    CheckResult result = outcome(Status::Error, inspected.error().code, inspected.error().message);
    result.hint = "check the path and its permissions (--state-db, or `state.db` in nuv.toml)";
    result.evidence.push_back(state_db);
    return result;
  }
  const state_doctor::DoctorReport& report = *inspected;
  // A missing database is the normal state before the first run, so it is Ok, and there is no
  // schema, scope or copy to list.
  if (!report.exists) {
    CheckResult result = outcome(Status::Ok, std::nullopt, "no state database yet: the first run creates it");
    result.evidence.push_back(state_db);
    return result;
  }
  CheckResult result;
  // Looked for before the general problem count: a newer schema is also a problem in the list, but
  // the answer to it is to upgrade NUV, not to recover the database.
  const bool newer = std::any_of(report.problems.begin(), report.problems.end(),
                                 [](const auto& problem) { return problem.kind == StoreProblemKind::NewerSchema; });
  if (newer) {
    result = outcome(Status::Error, "NUV-E0401", "a newer NUV wrote this state database: this one can't read or write it");
    result.hint = "upgrade NUV; nothing is wrong with the database";
  } else if (!report.problems.empty()) {
    result = outcome(Status::Error, "NUV-E0405",
                     fmt::format("the state database has {} problem(s)", report.problems.size()));
    // An older schema is still Ok because the next write migrates it: with version 3 and latest 5
    // the message says from 3 to 5.
    result.hint = "`nuv state doctor` lists them and how to recover; docs/cli.md#recovering-state";
  } else if (report.schema && report.schema->version < report.schema->latest) {
    result = outcome(Status::Ok, std::nullopt,
                     fmt::format("sound; the next command that writes migrates it from schema version {} to {}, keeping "
                                 "a copy first",
                                 report.schema->version, report.schema->latest));
  } else {
    result = outcome(Status::Ok, std::nullopt, "sound");
  }
  result.evidence.push_back(state_db);
  // The schema can be absent even when the database exists, so it is tested here as well as in the
  // branch above.
  if (report.schema) {
    result.evidence.push_back(
        item("schema_version", fmt::format("{} (this NUV: {})", report.schema->version, report.schema->latest)));
  }
  // Each problem gets its own entry, also in the newer-schema case; two problems of one kind give
  // two entries with the same key.
  for (const auto& problem : report.problems) {
    result.evidence.push_back(item(std::string(state_doctor::problem_label(problem.kind)), problem.detail));
  }
  result.evidence.push_back(item("scopes", std::to_string(report.scopes.size())));
  result.evidence.push_back(item("copies", std::to_string(report.copies.size())));
  return result;
}

}  // namespace nuv_cli::commands::doctor_checks::detail
