/*
 * Runs the health checks listed in SPECS and turns each into a CheckResult with a status, a
 * message, evidence and sometimes a hint. run_checks picks rows by category and provider,
 * run_check finds the function for a row's id, and that function reads what it needs from a shared
 * CheckContext. The context loads the manifest, the dbt version and the target on first use and
 * keeps them, failures included, so later checks see the same answer without new work. The gate
 * functions let a check stop early and name the check it depends on. setup_checks reuses the
 * configuration checks without the rest, and the last functions prepare Delta version reads and
 * readable node names.
 */
#include <nuv_cli/commands/doctor/checks.hpp>

#include "commands/doctor/detail.hpp"

#include <nuv_cli/commands/shared/artifacts_hint.hpp>

#include <nuv_config/error.hpp>
#include <nuv_config/load.hpp>
#include <nuv_config/secret.hpp>

#include <nuv_provider_dbt/project/target.hpp>

#include <nuv_core/text/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nuv_cli::commands::doctor_checks {

namespace {

using nuv_core::diagnostic::Status;
using namespace std::string_literals;

// An array can't have zero elements in standard C++, so this holds one placeholder that none()
// leaves out by building a span of length 0. An empty provider list means the check belongs to no
// provider.
constexpr std::string_view k_none[] = {""};
constexpr std::string_view k_dbt[] = {"dbt"};
constexpr std::string_view k_sqlite[] = {"sqlite"};
constexpr std::string_view k_dbt_databricks[] = {"dbt", "databricks"};

constexpr std::span<const std::string_view> none() {
  return std::span<const std::string_view>(k_none, 0);
}

}  // namespace

// Row order matters. setup_checks takes rows 0, 1 and 2 by index, results come out in this order,
// and the report starts a new group whenever the category changes, so rows of one category must
// stay together. Each id also needs an entry in run_check's table. The size is fixed at 15 and has
// to change when a row is added. In a row with two providers, the first is the fallback used by
// run_checks.
const std::array<CheckSpec, 15> SPECS = {{
    {"config.load", none(), CheckCategory::Config, true},
    {"config.values", none(), CheckCategory::Config, false},
    {"config.resolution", none(), CheckCategory::Config, true},
    {"project.dbt_project", k_dbt, CheckCategory::Project, true},
    {"project.manifest", k_dbt, CheckCategory::Project, true},
    {"project.name", k_dbt, CheckCategory::Project, false},
    {"project.freshness", k_dbt, CheckCategory::Project, false},
    {"tools.dbt", k_dbt, CheckCategory::Tools, true},
    {"tools.adapter", k_dbt, CheckCategory::Tools, false},
    {"target.identity", k_dbt, CheckCategory::Target, true},
    {"state_store.database", k_sqlite, CheckCategory::StateStore, true},
    {"capabilities.relation_existence", k_dbt, CheckCategory::Capabilities, false},
    {"capabilities.relation_versions", k_dbt_databricks, CheckCategory::Capabilities, false},
    {"connectivity.relations", k_dbt, CheckCategory::Connectivity, false},
    {"connectivity.table_versions", k_dbt_databricks, CheckCategory::Connectivity, false},
}};

// The first call loads the manifest from the target directory and later calls return the stored
// result, so a failed load isn't tried again in this context. The settings are dereferenced
// without a test here: callers must have made sure that they resolved. The reference points into
// the context and lives only as long as it does.
const std::expected<nuv_provider_dbt::artifacts::Artifacts, ManifestFailure>& CheckContext::manifest() {
  if (!manifest_) {
    const std::filesystem::path target_dir = settings->target_dir.value;
    auto loaded = nuv_provider_dbt::artifacts::Artifacts::load(target_dir);
    if (loaded) {
      manifest_.emplace(std::move(*loaded));
    } else {
      using nuv_provider_dbt::artifacts::DbtError;
      const DbtError& error = loaded.error();
      std::string hint;
      // A missing file only means that dbt hasn't written it yet, so it gets a hint of its own.
      // Any other failure, such as a file that can't be parsed, goes through artifacts_hint.
      if (const auto* read = std::get_if<DbtError::Read>(&error.variant); read && read->source.is_not_found()) {
        hint = "dbt writes it when it parses the project: run `dbt parse`, or `nuv state compile`";
      } else {
        hint = artifacts_hint(error, "write it again: run `dbt parse`, or `nuv state compile`");
      }
      manifest_.emplace(std::unexpected(ManifestFailure{to_string(error), std::move(hint)}));
    }
  }
  return *manifest_;
}

// Keeps three outcomes apart: dbt couldn't be run, it ran but gave no version, or it gave one.
// gate_dbt blocks only on the first, so a check behind that gate must still handle a missing
// version. Like manifest(), this needs resolved settings and asks dbt only once per context.
const DbtVersionOutcome& CheckContext::dbt_version() {
  if (!dbt_version_) {
    auto version = dbt_executor(*settings).dbt_version();
    if (!version) {
      dbt_version_.emplace(version_outcome::CouldNotRun{nuv_sdk::error::to_string(version.error())});
    } else if (!version->has_value()) {
      dbt_version_.emplace(version_outcome::NoVersion{});
    } else {
      dbt_version_.emplace(std::move(**version));
    }
  }
  return *dbt_version_;
}

// Also cached after the first call, with an error kept as its text. It needs resolved settings,
// since the executor is built from them.
const std::expected<nuv_core::state::TargetIdentity, std::string>& CheckContext::target() {
  if (!target_) {
    auto identity = dbt_executor(*settings).target_identity();
    if (identity) {
      target_.emplace(std::move(*identity));
    } else {
      target_.emplace(std::unexpected(nuv_sdk::error::to_string(identity.error())));
    }
  }
  return *target_;
}

namespace detail {

CheckResult outcome(Status status, std::optional<std::string_view> code, std::string message) {
  CheckResult result;
  result.status = status;
  if (code) result.code = std::string(*code);
  result.message = std::move(message);
  return result;
}

// The source tells where the value came from. Left out, as for a missing profile, the report
// prints the value with no parenthesis after it.
Evidence item(std::string key, std::string value, std::optional<std::string> source) {
  return Evidence{std::move(key), std::move(value), std::move(source)};
}

Evidence setting_item(std::string key, const Resolved& setting) {
  return item(std::move(key), setting.value, origin_label(setting.origin));
}

// A native path can hold bytes that aren't valid UTF-8, so it is converted before it goes into a
// report that is printed or written as JSON.
std::string path_text(const std::filesystem::path& path) {
  return nuv_core::text::lossy_utf8(path.native());
}

namespace {

// A check that depends on a failed one ends as Unknown, not Error, so the cause is reported once
// as an error and the rest point to it. For example, a failed manifest gives "not checked:
// `project.manifest` failed" with a `depends_on` entry. Unknown still fails the report when the
// check is required.
CheckResult not_checked(std::string_view gate) {
  CheckResult result = outcome(Status::Unknown, "NUV-U0001", fmt::format("not checked: `{}` failed", gate));
  result.evidence.push_back(item("depends_on", std::string(gate)));
  result.hint = fmt::format("fix `{}` first", gate);
  return result;
}

}  // namespace

// Each gate returns nullopt when the check may go on, and otherwise the finished result that the
// check should return. The id passed to not_checked must match one in SPECS, because the user is
// told to fix that check first.
std::optional<CheckResult> gate_config_load(CheckContext& context) {
  if (context.config_failure) return not_checked("config.load");
  return std::nullopt;
}

std::optional<CheckResult> gate_resolution(CheckContext& context) {
  if (!context.settings) return not_checked("config.resolution");
  return std::nullopt;
}

// Calling this may load the manifest, which dereferences the settings, so gate_resolution has to
// pass first. The same order holds for gate_dbt, which may start dbt.
std::optional<CheckResult> gate_manifest(CheckContext& context) {
  if (!context.manifest()) return not_checked("project.manifest");
  return std::nullopt;
}

std::optional<CheckResult> gate_dbt(CheckContext& context) {
  if (std::holds_alternative<version_outcome::CouldNotRun>(context.dbt_version())) return not_checked("tools.dbt");
  return std::nullopt;
}

// Without --connect the result is Skipped, which carries no code and doesn't fail the report even
// under --strict.
std::optional<CheckResult> gate_live(CheckContext& context) {
  if (context.connect) return std::nullopt;
  return outcome(Status::Skipped, std::nullopt, "a live check: pass --connect to run it");
}

// Reports a failure recorded before the checks began; it reads no file itself. Finding no file is
// Ok, because the defaults then apply. With two known files of which one was found, the message
// says "1 configuration file(s) loaded" and the evidence still lists both.
CheckResult config_load(CheckContext& context) {
  if (context.config_failure) {
    CheckResult result = outcome(Status::Error, context.config_failure->code, context.config_failure->message);
    result.hint = "fix the value named above; see docs/cli.md#configuration";
    return result;
  }
  const auto& files = context.configuration.files;
  const auto read = std::count_if(files.begin(), files.end(), [](const auto& file) { return file.found; });
  CheckResult result = outcome(Status::Ok, std::nullopt,
                               read == 0 ? "no configuration file: built-in defaults apply"s
                                         : fmt::format("{} configuration file(s) loaded", read));
  for (const auto& file : files) {
    result.evidence.push_back(item(fmt::format("{} file", nuv_config::source::to_string(file.kind)),
                                   path_text(file.path), file.found ? "loaded" : "not found"));
  }
  if (const auto& profile = context.configuration.profile) {
    result.evidence.push_back(item("profile", profile->name, profile->selected_by));
  } else {
    result.evidence.push_back(item("profile", "none"));
  }
  return result;
}

namespace {

// Every text of the value passed through the credential stripping; `changed` tells whether any
// text lost something.
nuv_config::TomlValue stripped(const nuv_config::TomlValue& value, bool& changed) {
  if (const std::string* text = value.as_string()) {
    std::string kept = nuv_provider_dbt::target::strip_credentials(*text);
    if (kept != *text) changed = true;
    return nuv_config::TomlValue(std::move(kept));
  }
  if (const auto* array = value.as_array()) {
    nuv_config::TomlArray items;
    items.reserve(array->size());
    for (const auto& entry : *array) items.push_back(stripped(entry, changed));
    return nuv_config::TomlValue(std::move(items));
  }
  if (const auto* table = value.as_table()) {
    nuv_config::TomlTable entries;
    for (const auto& [key, entry] : *table) entries.emplace(key, stripped(entry, changed));
    return nuv_config::TomlValue(std::move(entries));
  }
  // Numbers, booleans and other values that are neither text, array nor table hold no text to
  // strip and are returned unchanged.
  return value;
}

}  // namespace

// Lists each set value with its source while keeping credentials out of the output. The order of
// the three cases matters: a secret reference is shown as the reference, then a plain value under
// a secret key name is hidden completely, and everything else passes through stripped(). A new
// kind of value must fit one of these cases before it is printed.
CheckResult config_values(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  std::vector<Evidence> evidence;
  std::size_t credentials = 0;
  for (const nuv_config::KeyPath& key : context.configuration.live) {
    const nuv_config::load::Setting* setting = context.configuration.effective(key);
    // A key without an effective setting is left out, so the count in the message covers set
    // values only.
    if (setting == nullptr) continue;
    std::string shown;
    if (setting->value.is_table() && nuv_config::secret::SecretRef::from_value(setting->value)) {
      shown = nuv_config::secret::to_string(*nuv_config::secret::SecretRef::from_value(setting->value));
      ++credentials;
    } else if (!key.empty() && nuv_config::secret::is_secret_key(key.back())) {
      // The hidden value isn't added to `credentials`, because the message describes that count as
      // secret references.
      shown = "(not shown)";
    } else {
      bool changed = false;
      nuv_config::TomlValue kept = stripped(setting->value, changed);
      shown = changed ? fmt::format("{} (credentials, query and options not shown)", nuv_config::to_toml_text(kept))
                      : nuv_config::to_toml_text(kept);
    }
    evidence.push_back(item(nuv_config::error::display_key(key), std::move(shown),
                            nuv_config::source::to_string(setting->source)));
  }
  std::string message;
  if (evidence.empty()) {
    message = "no value is set: built-in defaults apply";
  } else if (credentials == 0) {
    message = fmt::format("{} value(s) set", evidence.size());
  } else {
    message = fmt::format("{} value(s) set; {} credential(s), each a secret reference", evidence.size(), credentials);
  }
  CheckResult result = outcome(Status::Ok, std::nullopt, std::move(message));
  result.evidence = std::move(evidence);
  return result;
}

// Takes the settings instead of a context so that setup_checks can call it without any loaded
// configuration. The result has no id or category yet; run_check or setup_checks fills them in.
CheckResult settings_listing(const DbtSettings& settings) {
  CheckResult result;
  if (settings.profiles_dir) {
    std::error_code failed;
    const std::filesystem::path profiles = std::filesystem::path(settings.profiles_dir->value) / "profiles.yml";
    // The overload with an error code doesn't throw. A path that can't be examined gives false and
    // so leads to the same warning as a missing file.
    if (!std::filesystem::is_regular_file(profiles, failed)) {
      result = outcome(Status::Warning, "NUV-W0510",
                       fmt::format("no `profiles.yml` in the profiles directory `{}` ({}): dbt finds no profile there",
                                   settings.profiles_dir->value, origin_label(settings.profiles_dir->origin)));
      result.hint =
          "name the directory that holds profiles.yml with --profiles-dir, DBT_PROFILES_DIR or the dbt provider's "
          "`profiles_dir` setting, or leave it unset for dbt's default";
    }
  }
  // An empty message means that no warning was made above. The warning therefore stays in place,
  // and the settings are still added below as its evidence.
  if (result.message.empty()) result = outcome(Status::Ok, std::nullopt, "where NUV finds the project, dbt and the state");
  auto add = [&](std::string key, const std::optional<Resolved>& setting) {
    if (setting) {
      result.evidence.push_back(setting_item(std::move(key), *setting));
    } else {
      result.evidence.push_back(item(std::move(key), "unset", "dbt's default"));
    }
  };
  add("program", settings.program);
  add("project_dir", settings.project_dir);
  add("profiles_dir", settings.profiles_dir);
  add("profile", settings.profile);
  add("target", settings.target);
  add("target_dir", settings.target_dir);
  add("state_db", settings.state_db);
  add("environment", settings.environment);
  return result;
}

// A configuration that didn't load makes this Unknown; one that loaded but couldn't be resolved
// makes it an Error with the resolver's own code and hint. The settings are dereferenced only
// after both tests.
CheckResult config_resolution(CheckContext& context) {
  if (auto gated = gate_config_load(context)) return std::move(*gated);
  if (!context.settings) {
    const exit::CliError& error = context.settings.error();
    CheckResult result = outcome(Status::Error, error.code, error.message);
    result.hint = error.hint;
    return result;
  }
  return settings_listing(*context.settings);
}

}  // namespace detail

// Finds the function by id and stamps the id and category on its result. Provider and `required`
// are reset here whatever the check set, since only run_checks knows which provider a row is
// attributed to. An id without an entry aborts the process, so a new row in SPECS needs a line in
// this table too.
CheckResult run_check(CheckContext& context, const CheckSpec& spec) {
  using Check = CheckResult (*)(CheckContext&);
  static constexpr std::pair<std::string_view, Check> k_checks[] = {
      {"config.load", detail::config_load},
      {"config.values", detail::config_values},
      {"config.resolution", detail::config_resolution},
      {"project.dbt_project", detail::project_dbt_project},
      {"project.manifest", detail::project_manifest},
      {"project.name", detail::project_name},
      {"project.freshness", detail::project_freshness},
      {"tools.dbt", detail::tools_dbt},
      {"tools.adapter", detail::tools_adapter},
      {"target.identity", detail::target_identity},
      {"state_store.database", detail::state_store_database},
      {"capabilities.relation_existence", detail::capabilities_relation_existence},
      {"capabilities.relation_versions", detail::capabilities_relation_versions},
      {"connectivity.relations", detail::connectivity_relations},
      {"connectivity.table_versions", detail::connectivity_table_versions},
  };
  for (const auto& [id, check] : k_checks) {
    if (id != spec.id) continue;
    CheckResult result = check(context);
    result.id = std::string(spec.id);
    result.category = spec.category;
    result.provider.reset();
    result.required = false;
    return result;
  }
  const std::string fault = fmt::format(
      "internal error: entered unreachable code: `{}` has no check: every id in SPECS has one (tests run them all)\n",
      spec.id);
  std::fputs(fault.c_str(), stderr);
  std::abort();
}

// Works out for each row which provider it belongs to before running it, so a filtered row costs
// no check. Rows without providers, such as the config ones, are dropped as soon as a provider is
// asked for. Combining project_only with `sqlite` or `databricks` gives an empty list, because the
// project rows name only `dbt`.
std::vector<CheckResult> run_checks(CheckContext& context, bool project_only, std::optional<std::string_view> provider) {
  std::vector<CheckResult> results;
  for (const CheckSpec& spec : SPECS) {
    if (project_only && spec.category != CheckCategory::Project) continue;
    const bool listed = std::find(spec.providers.begin(), spec.providers.end(), provider.value_or("")) !=
                        spec.providers.end();
    if (provider && !listed) continue;
    std::optional<std::string> attributed;
    if (spec.providers.size() == 1) {
      attributed = std::string(spec.providers.front());
    } else if (spec.providers.size() > 1) {
      // The tests run in this order because manifest() needs resolved settings. Without a manifest
      // the adapter is unknown, so the row goes to the provider asked for, or else to the first
      // one listed. That keeps the row in a filtered report, where it can tell what blocked it.
      if (context.config_failure || !context.settings || !context.manifest()) {
        attributed = std::string(provider && listed ? *provider : spec.providers.front());
      } else {
        attributed = context.manifest()->manifest.adapter_type == std::optional<std::string>("databricks")
                         ? "databricks"
                         : "dbt";
      }
    }
    // Being listed isn't enough: the row must also be attributed to the provider asked for. With
    // `databricks` asked for and a manifest for another adapter, the relation_versions row is
    // attributed to `dbt` and dropped here.
    if (provider && attributed != std::optional<std::string>(*provider)) continue;
    CheckResult result = run_check(context, spec);
    result.provider = std::move(attributed);
    result.required = spec.required;
    results.push_back(std::move(result));
  }
  return results;
}

// A null configuration leaves only the settings listing. Otherwise config.load comes first, then
// config.values if wanted. The context is built without a configuration failure and with live
// checks off, so the caller must pass a configuration that loaded.
std::vector<CheckResult> setup_checks(const nuv_config::load::Loaded* configuration, const DbtSettings& settings,
                                      bool with_values) {
  std::vector<CheckResult> results;
  if (configuration != nullptr) {
    CheckContext context(std::nullopt, settings, *configuration, false);
    results.push_back(run_check(context, SPECS[0]));
    if (with_values) results.push_back(run_check(context, SPECS[1]));
  }
  CheckResult listing = detail::settings_listing(settings);
  // The listing doesn't go through run_check, so its id and category are copied from the third row
  // of SPECS by hand.
  listing.id = std::string(SPECS[2].id);
  listing.category = SPECS[2].category;
  results.push_back(std::move(listing));
  return results;
}

// An unset adapter type compares unequal to "databricks" and gives nullopt too. The executor is
// copied into shared ownership, so the caller's own object needn't outlive the result.
std::optional<nuv_provider_databricks::delta_versions::DeltaVersions> delta_versions_for(
    const std::optional<std::string>& adapter_type, const nuv_provider_dbt::executor::DbtExecutor& executor) {
  if (adapter_type != std::optional<std::string>("databricks")) return std::nullopt;
  return nuv_provider_databricks::delta_versions::DeltaVersions(
      std::make_shared<nuv_provider_dbt::executor::DbtExecutor>(executor));
}

std::vector<nuv_sdk::contracts::changes::RequestedSource> delta_sources(
    const std::vector<nuv_provider_dbt::artifacts::ManifestNode>& nodes) {
  std::vector<nuv_sdk::contracts::changes::RequestedSource> sources;
  for (const auto& node : nodes) {
    if (node.resource_type != nuv_provider_dbt::artifacts::ResourceType::Source) continue;
    // A source without a relation name is still requested, under its readable name.
    sources.push_back({node.unique_id, node.relation_name.value_or(display_name(node.unique_id))});
  }
  return sources;
}

// Shortens a dotted id by its kind. "model.shop.orders" gives "orders", "source.shop.raw.orders"
// keeps "raw.orders", and "test.shop.not_null_id.ab12" gives "not_null_id" without the trailing
// part. With a single dot, the text after it is returned; with none, the whole id.
std::string display_name(std::string_view unique_id) {
  const std::size_t first = unique_id.find('.');
  if (first == std::string_view::npos) return std::string(unique_id);
  const std::string_view kind = unique_id.substr(0, first);
  const std::size_t second = unique_id.find('.', first + 1);
  if (second == std::string_view::npos) return std::string(unique_id.substr(first + 1));
  const std::string_view rest = unique_id.substr(second + 1);
  if (kind == "test") return std::string(rest.substr(0, rest.find('.')));
  if (kind == "source") return std::string(rest);
  const std::size_t last = rest.rfind('.');
  return std::string(last == std::string_view::npos ? rest : rest.substr(last + 1));
}

}  // namespace nuv_cli::commands::doctor_checks
