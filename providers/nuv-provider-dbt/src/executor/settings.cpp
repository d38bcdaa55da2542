/*
 * Decides what a dbt environment variable means for a NUV run. A sorted table gives known names a
 * class and a text; class_of looks a name up there, also through its DBT_ENGINE_ spelling, and
 * is_set tells whether its value counts. EnvReport::of applies both to a whole environment and
 * keeps the overridden and refused variables. From that report refusal() makes one error text, and
 * override_args makes the flags that cancel the overridden settings.
 */
#include <nuv_provider_dbt/executor/settings.hpp>

#include "executor/dbt_env.hpp"
#include "util/trim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace nuv_provider_dbt::settings {

namespace {

// These texts fill the third column of Refused rows. In an Overridden row that column is the dbt
// flag that answers the variable, in an OwnOption row it is NUV's own option, and in a Passed row
// it is empty.
constexpr std::string_view k_defer_old =
    "this old spelling beats dbt's own flags (dbt maps it over --no-defer and --no-favor-state), so NUV can't "
    "override it";
constexpr std::string_view k_replay =
    "in replay mode dbt answers from a recording instead of the warehouse, so nothing NUV records would be real";
constexpr std::string_view k_not_real =
    "it makes dbt build something other than the real thing (empty, sampled or one time window), which NUV can't "
    "record as a build";
constexpr std::string_view k_types =
    "it changes which nodes dbt builds, and NUV selects exactly the nodes its plan builds; use --resource-type or "
    "--exclude-resource-type on `nuv state build` instead";
constexpr std::string_view k_file_diff =
    "it makes dbt parse the project from a file of changes instead of the files themselves, so NUV could plan and "
    "fingerprint code that isn't what runs";
constexpr std::string_view k_engine_own =
    "dbt 1.11+ reads it in place of the DBT_ variable that NUV reads as one of its own options, so dbt and NUV "
    "would disagree; set that DBT_ variable, or the option, instead";

using enum SettingClass;

// Sorted by name, bytewise.
constexpr std::array<Setting, 67> k_settings = {{
    {"DBT_ARTIFACT_STATE_PATH", Overridden, "--no-defer"},
    {"DBT_CACHE_SELECTED_ONLY", Passed, ""},
    {"DBT_CLEAN_PROJECT_FILES_ONLY", Passed, ""},
    {"DBT_DEBUG", Passed, ""},
    {"DBT_DEFER", Overridden, "--no-defer"},
    {"DBT_DEFER_STATE", Overridden, "--no-defer"},
    {"DBT_DEFER_TO_STATE", Refused, k_defer_old},
    {"DBT_EMPTY", Overridden, "--no-empty"},
    {"DBT_ENGINE_HINTS_ENABLED", Passed, ""},
    {"DBT_ENGINE_MAXIMUM_SEED_SIZE_MIB", Passed, ""},
    {"DBT_ENGINE_RECORDER_MODE", Refused, k_replay},
    {"DBT_ENGINE_SNOWFLAKE_PROJECTS_OTEL", Passed, ""},
    {"DBT_ENGINE_SQLPARSE", Passed, ""},
    {"DBT_ENGINE_USE_V2_PARSER", Passed, ""},
    {"DBT_ENGINE_V2_PARSER", Passed, ""},
    {"DBT_EVENT_TIME_END", Refused, k_not_real},
    {"DBT_EVENT_TIME_START", Refused, k_not_real},
    {"DBT_EXCLUDE_RESOURCE_TYPES", Refused, k_types},
    {"DBT_EXPORT_SAVED_QUERIES", Passed, ""},
    {"DBT_FAIL_FAST", Passed, ""},
    {"DBT_FAVOR_STATE", Overridden, "--no-favor-state"},
    {"DBT_FAVOR_STATE_MODE", Refused, k_defer_old},
    {"DBT_FULL_REFRESH", OwnOption, "--full-refresh"},
    {"DBT_HOST", Passed, ""},
    {"DBT_INCLUDE_SAVED_QUERY", Passed, ""},
    {"DBT_INDIRECT_SELECTION", Overridden, "--indirect-selection eager"},
    {"DBT_INTROSPECT", Passed, ""},
    {"DBT_LOG_CACHE_EVENTS", Passed, ""},
    {"DBT_LOG_FILE_MAX_BYTES", Passed, ""},
    {"DBT_LOG_FORMAT", Passed, ""},
    {"DBT_LOG_FORMAT_FILE", Passed, ""},
    {"DBT_LOG_LEVEL", Passed, ""},
    {"DBT_LOG_LEVEL_FILE", Passed, ""},
    {"DBT_LOG_PATH", Passed, ""},
    {"DBT_MACRO_DEBUGGING", Passed, ""},
    {"DBT_NO_PRINT", Passed, ""},
    {"DBT_PARTIAL_PARSE", Passed, ""},
    {"DBT_PARTIAL_PARSE_FILE_DIFF", Overridden, "--partial-parse-file-diff"},
    {"DBT_PARTIAL_PARSE_FILE_PATH", Passed, ""},
    {"DBT_POPULATE_CACHE", Passed, ""},
    {"DBT_PP_FILE_DIFF_TEST", Refused, k_file_diff},
    {"DBT_PRINT", Passed, ""},
    {"DBT_PRINTER_WIDTH", Passed, ""},
    {"DBT_PROFILE", OwnOption, "--dbt-profile"},
    {"DBT_PROFILES_DIR", OwnOption, "--profiles-dir"},
    {"DBT_PROJECT_DIR", OwnOption, "--project-dir"},
    {"DBT_QUIET", Passed, ""},
    {"DBT_RECORDER_MODE", Refused, k_replay},
    {"DBT_RESOURCE_TYPES", Refused, k_types},
    {"DBT_SAMPLE", Refused, k_not_real},
    {"DBT_SEND_ANONYMOUS_USAGE_STATS", Passed, ""},
    {"DBT_SHOW_RESOURCE_REPORT", Passed, ""},
    {"DBT_SINGLE_THREADED", Passed, ""},
    {"DBT_STATE", Overridden, "--no-defer"},
    {"DBT_STATIC_PARSER", Passed, ""},
    {"DBT_STORE_FAILURES", Passed, ""},
    {"DBT_TARGET", OwnOption, "--target"},
    {"DBT_TARGET_PATH", OwnOption, "--target-dir"},
    {"DBT_UPLOAD_TO_ARTIFACTS_INGEST_API", Passed, ""},
    {"DBT_USE_COLORS", Passed, ""},
    {"DBT_USE_COLORS_FILE", Passed, ""},
    {"DBT_USE_EXPERIMENTAL_PARSER", Passed, ""},
    {"DBT_USE_FAST_TEST_EDGES", Passed, ""},
    {"DBT_VERSION_CHECK", Passed, ""},
    {"DBT_WARN_ERROR", Passed, ""},
    {"DBT_WARN_ERROR_OPTIONS", Passed, ""},
    {"DBT_WRITE_JSON", Overridden, "--write-json"},
}};

// For these names `0`, `no` and `false` mean unset; for other names any value that isn't blank
// counts as set. The list holds canonical names, so DBT_ENGINE_DEFER is covered by DBT_DEFER.
constexpr std::array<std::string_view, 5> k_booleans = {"DBT_DEFER", "DBT_EMPTY", "DBT_FAVOR_STATE",
                                                        "DBT_DEFER_TO_STATE", "DBT_FAVOR_STATE_MODE"};

// The binary search needs the table in byte order, where `_` comes after the capital letters. A
// row out of place can be missed, and its variable then goes unreported as if it were unknown.
const Setting* lookup(std::string_view name) {
  auto found = std::lower_bound(k_settings.begin(), k_settings.end(), name,
                                [](const Setting& row, std::string_view key) { return row.name < key; });
  if (found == k_settings.end() || found->name != name) return nullptr;
  return &*found;
}

// A DBT_ENGINE_ name with a row of its own stays as it is, such as DBT_ENGINE_RECORDER_MODE;
// another loses `ENGINE_`, so DBT_ENGINE_STATE becomes DBT_STATE. The result needn't be in the
// table.
std::string canonical_name(std::string_view name) {
  constexpr std::string_view engine = "DBT_ENGINE_";
  if (name.size() > 10 && name.starts_with(engine) && lookup(name) == nullptr)
    return "DBT_" + std::string(name.substr(engine.size()));
  return std::string(name);
}

}  // namespace

// A row for the exact name wins over one for the canonical name; a name with neither gives
// nullopt.
std::optional<std::pair<SettingClass, std::string_view>> class_of(std::string_view name) {
  if (const Setting* row = lookup(name)) return std::pair{row->cls, row->text};
  const Setting* row = lookup(canonical_name(name));
  if (row == nullptr) return std::nullopt;
  // DBT_TARGET itself is OwnOption, but DBT_ENGINE_TARGET ends up here and is refused, since NUV
  // reads the DBT_ spelling.
  if (row->cls == OwnOption) return std::pair{Refused, k_engine_own};
  return std::pair{row->cls, row->text};
}

// Blank values count as unset. ` False ` is trimmed and lowered to `false`, which leaves DBT_DEFER
// unset.
bool is_set(std::string_view name, std::string_view value) {
  std::string lowered(trim(value));
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.empty()) return false;
  const std::string canonical = canonical_name(name);
  if (std::find(k_booleans.begin(), k_booleans.end(), canonical) != k_booleans.end())
    return lowered != "0" && lowered != "no" && lowered != "false";
  return true;
}

// Passed, OwnOption and unknown variables leave no trace in the report. Entries keep the name as
// it was spelled in the environment, not the canonical one, and follow the map's sorted order.
EnvReport EnvReport::of(const std::map<std::string, std::string>& variables) {
  EnvReport report;
  for (const auto& [name, value] : variables) {
    auto cls = class_of(name);
    if (!cls || !is_set(name, value)) continue;
    if (cls->first == Overridden) report.overridden.emplace_back(name, std::string(cls->second));
    if (cls->first == Refused) report.refused.emplace_back(name, std::string(cls->second));
  }
  return report;
}

// Gives nullopt when nothing was refused. With two refused variables the text starts `unset
// DBT_EVENT_TIME_END, DBT_SAMPLE for NUV runs; ` and the reasons follow.
std::optional<std::string> EnvReport::refusal() const {
  if (refused.empty()) return std::nullopt;
  std::vector<std::string_view> names;
  names.reserve(refused.size());
  for (const auto& entry : refused) names.push_back(entry.first);
  return fmt::format("unset {} for NUV runs; {}", fmt::join(names, ", "), fmt::join(refusal_lines(refused), "; "));
}

std::vector<std::string> override_args(const EnvReport& report, std::string_view command) {
  // These two go in whatever the environment holds, so the report isn't asked about DBT_WRITE_JSON
  // or DBT_PARTIAL_PARSE_FILE_DIFF.
  std::vector<std::string> args = {"--write-json", "--partial-parse-file-diff"};
  if (command == "test" || command == "build") {
    args.emplace_back("--indirect-selection");
    args.emplace_back("eager");
  }
  // Compares with the text from the table, so a flag must be spelled alike in both places.
  // DBT_STATE and DBT_DEFER both set still give a single `--no-defer`.
  auto has = [&](std::string_view flag) {
    return std::any_of(report.overridden.begin(), report.overridden.end(),
                       [&](const auto& entry) { return entry.second == flag; });
  };
  if (has("--no-defer")) args.emplace_back("--no-defer");
  if (has("--no-favor-state")) args.emplace_back("--no-favor-state");
  // Only these four commands get `--no-empty`; for `test` a set DBT_EMPTY adds no flag.
  if (has("--no-empty") && (command == "run" || command == "build" || command == "compile" || command == "snapshot"))
    args.emplace_back("--no-empty");
  return args;
}

}  // namespace nuv_provider_dbt::settings
