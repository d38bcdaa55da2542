/*
 * Gathers the dbt settings of a run for its report and checks that the run can go on with them.
 * `dbt_settings` drives the work: it builds the rows, logs them, checks dbt's environment and,
 * under --no-compile, compares the recorded vars with those given. A refused environment ends it
 * with an error, while lesser matters are appended to the caller's `warnings`. The value of --vars
 * stays out of the rows, the logged settings and the vars warning.
 */
#include "commands/state/run/settings.hpp"

#include "commands/state/run/log_target.hpp"

#include <nuv_provider_dbt/runs/run_results.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/log/hook.hpp>

#include <fmt/format.h>

#include <filesystem>

namespace nuv_cli::commands::state_run {

namespace {

// Declared ahead because `same_object` and `same_value` call each other to reach nested values.
bool same_value(const nuv_core::json::Value& left, const nuv_core::json::Value& right);

// Objects are equal with their members in any order: dbt writes the vars it was given in its own
// order, and `{a: 1, b: 2}` means the same vars as `{b: 2, a: 1}`.
bool same_object(const nuv_core::json::Object& left, const nuv_core::json::Object& right) {
  // With equal sizes, looking up the left members on the right is enough as long as keys don't
  // repeat. `{a: 1}` and `{a: 1, b: 2}` already differ here, though each left member would be
  // found.
  if (left.size() != right.size()) return false;
  for (const nuv_core::json::Member& member : left) {
    const nuv_core::json::Value* other = right.find(member.key);
    if (other == nullptr || !same_value(member.value, *other)) return false;
  }
  return true;
}

// Recursion is bounded by the JSON reader's depth limit.
bool same_value(const nuv_core::json::Value& left, const nuv_core::json::Value& right) {
  const nuv_core::json::Object* left_object = left.as_object();
  const nuv_core::json::Object* right_object = right.as_object();
  if (left_object != nullptr && right_object != nullptr) return same_object(*left_object, *right_object);
  const nuv_core::json::Array* left_array = left.as_array();
  const nuv_core::json::Array* right_array = right.as_array();
  // Unlike object members, array items must match by position: `[1, 2]` and `[2, 1]` differ.
  // Objects inside arrays still compare in any member order, since each item goes back through
  // `same_value`.
  if (left_array != nullptr && right_array != nullptr) {
    if (left_array->size() != right_array->size()) return false;
    for (std::size_t position = 0; position < left_array->size(); ++position) {
      if (!same_value((*left_array)[position], (*right_array)[position])) return false;
    }
    return true;
  }
  // Reached by plain values and by pairs of different kinds, such as an object against an array.
  return left == right;
}

}  // namespace

FullRefresh full_refresh_of(const cli::Matches& matches) {
  if (!matches.get_flag("full-refresh")) return {};
  // The flag reads as on from either source, so the value's source is what tells the variable from
  // the option. `from_variable` is thus never true while `on` is false.
  return FullRefresh{true, matches.value_source("full-refresh") == cli::ValueSource::EnvVariable};
}

std::vector<DbtSetting> setting_rows(const cli::Matches& matches, const DbtSettings& settings) {
  std::vector<DbtSetting> rows;
  const auto add = [&](std::string_view name, const Resolved& setting) {
    rows.push_back(DbtSetting{std::string(name), setting.value, origin_label(setting.origin)});
  };
  // A default program gets no row, whereas `target_dir` below is listed whatever its origin.
  if (!std::holds_alternative<origin::Default>(settings.program.origin)) add("program", settings.program);
  if (settings.target) add("target", *settings.target);
  if (settings.profile) add("profile", *settings.profile);
  if (settings.profiles_dir) add("profiles_dir", *settings.profiles_dir);
  if (settings.project_dir) add("project_dir", *settings.project_dir);
  if (matches.get_one("vars")) rows.push_back(DbtSetting{"vars", "[value removed]", "flag"});
  add("target_dir", settings.target_dir);
  if (const FullRefresh refresh = full_refresh_of(matches); refresh.on) {
    rows.push_back(DbtSetting{"full_refresh", "true", refresh.from_variable ? "DBT_FULL_REFRESH" : "flag"});
  }
  return rows;
}

// Recorded vars with no --vars give "compiled with vars (some), but this run has none". Recorded
// `{"a": 1}` against a given `{"a": 2}` ends in "other vars". The text tells only whether there
// were vars, not which.
std::optional<std::string> vars_warning(std::string_view target_dir,
                                        const std::optional<nuv_core::json::Object>& recorded,
                                        const std::optional<std::string>& given) {
  const bool recorded_some = recorded && !recorded->empty();
  if (!recorded_some && !given) return std::nullopt;
  if (given) {
    auto parsed = nuv_core::json::parse(*given);
    if (!parsed) return std::nullopt;  // YAML that isn't JSON can't be compared
    const nuv_core::json::Object* object = parsed->as_object();
    // The one match that silences the warning: both sides are objects with equal members, so
    // `{"a": 1, "b": 2}` agrees with `{"b": 2, "a": 1}`.
    if (recorded_some && object != nullptr && same_object(*recorded, *object)) return std::nullopt;
  }
  return fmt::format(
      "the artifacts in {} were compiled with vars ({}), but this run has {}: the plan may not match what dbt builds. "
      "Drop --no-compile, or pass the same --vars",
      target_dir, recorded_some ? "some" : "none", given ? "other vars" : "none");
}

std::expected<std::vector<DbtSetting>, exit::CliError> dbt_settings(
    const cli::Matches& matches, const DbtSettings& settings, const nuv_provider_dbt::executor::DbtExecutor& executor,
    std::vector<std::string>& warnings) {
  std::vector<DbtSetting> rows = setting_rows(matches, settings);
  // The log gets a copy without the vars row; the caller still receives the full `rows`.
  std::vector<DbtSetting> logged;
  for (const DbtSetting& row : rows) {
    if (row.name != "vars") logged.push_back(row);
  }
  const std::string logged_text = settings_text(logged);
  nuv_core::log::event(nuv_core::log::Level::Info, k_log_target, "dbt settings", {{"settings", logged_text}});

  // Runs after the logging, so the log shows the settings even when the environment is refused.
  if (auto checked = check_dbt_env(executor, warnings); !checked) return std::unexpected(std::move(checked.error()));

  if (matches.get_flag("no-compile")) {
    auto results =
        nuv_provider_dbt::runs::RunResults::read(std::filesystem::path(settings.target_dir.value) / "run_results.json");
    // Results that can't be read are no error: there is nothing to compare, so the run goes on
    // without a vars warning.
    if (results) {
      std::optional<std::string> given;
      if (auto vars = matches.get_one("vars")) given = std::string(*vars);
      if (auto warning = vars_warning(settings.target_dir.value, results->vars, given))
        warnings.push_back(std::move(*warning));
    }
  }
  return rows;
}

std::expected<void, exit::CliError> check_dbt_env(const nuv_provider_dbt::executor::DbtExecutor& executor,
                                                  std::vector<std::string>& warnings) {
  // Asked before the warnings are collected, so a refused environment adds none of them.
  if (std::optional<nuv_sdk::error::ProviderError> refusal = executor.refuse_env()) {
    return std::unexpected(
        exit::CliError::make(exit::ExitCode::Usage, "NUV-E0403", nuv_sdk::error::to_string(*refusal))
            .with_hint("these dbt settings change what dbt builds in ways NUV can't record; see `docs/cli.md`"));
  }
  for (std::string& warning : executor.env_warnings()) {
    // Logged first, because the next line moves the text out of `warning`.
    nuv_core::log::event(nuv_core::log::Level::Debug, k_log_target, warning);
    warnings.push_back(std::move(warning));
  }
  return {};
}

}  // namespace nuv_cli::commands::state_run
