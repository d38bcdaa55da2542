#pragma once
// The dbt settings that dbt reads from DBT_* environment variables, and how NUV treats each: a
// variable NUV reads as its own option (removed from dbt's environment), one dbt may read, one
// NUV overrides with a flag, or one that refuses the run while it is set.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::settings {

enum class SettingClass : std::uint8_t { OwnOption, Passed, Overridden, Refused };

struct Setting {
  std::string_view name;
  SettingClass cls;
  std::string_view text;  // the NUV option, the flag NUV passes, or the reason of the refusal
};

// The class and text of one variable name, "DBT_ENGINE_" spellings resolved; none for names the
// table does not know.
[[nodiscard]] std::optional<std::pair<SettingClass, std::string_view>> class_of(std::string_view name);

// Whether a variable with this value counts as set (booleans "0", "no", "false" do not).
[[nodiscard]] bool is_set(std::string_view name, std::string_view value);

// The DBT_* variables that are set and matter: those NUV overrides and those it refuses, each in
// name order.
struct EnvReport {
  std::vector<std::pair<std::string, std::string>> overridden;  // name, flag
  std::vector<std::pair<std::string, std::string>> refused;     // name, reason

  // The report of `variables` (name to value).
  [[nodiscard]] static EnvReport of(const std::map<std::string, std::string>& variables);
  // "unset {} for NUV runs; {}", or none when nothing is refused.
  [[nodiscard]] std::optional<std::string> refusal() const;
};

// The flags every invocation of the dbt sub-command `command` gets for the report.
[[nodiscard]] std::vector<std::string> override_args(const EnvReport& report, std::string_view command);

}  // namespace nuv_provider_dbt::settings
