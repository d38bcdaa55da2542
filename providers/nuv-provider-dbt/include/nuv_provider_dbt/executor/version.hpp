#pragma once
// The installed dbt as `dbt --version` describes it: dbt Core's version and the adapter plugins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuv_provider_dbt::version {

struct Plugin {
  std::string name;
  std::string version;
  friend bool operator==(const Plugin&, const Plugin&) = default;
  friend auto operator<=>(const Plugin&, const Plugin&) = default;
};

enum class PluginAnswer : std::uint8_t { Listed, NotListed, CantTell };

struct DbtVersion {
  std::string text;  // the version word as printed
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::vector<Plugin> plugins;  // sorted by name, then version; repeats kept

  // The version from "- installed: X" (or "installed version: X") and the plugins listed under
  // "Plugins:"; none when no readable PEP 440 version is printed.
  [[nodiscard]] static std::optional<DbtVersion> parse(std::string_view output);
  // Whether a plugin has exactly this name; can't tell when no plugin is listed at all.
  [[nodiscard]] PluginAnswer has_plugin(std::string_view name) const;
  friend bool operator==(const DbtVersion&, const DbtVersion&) = default;
};

// One line "- name: version ...", or none.
[[nodiscard]] std::optional<Plugin> parse_plugin_line(std::string_view line);
// The plugins of the "Plugins:" block, in text order; the block ends at the first blank line.
[[nodiscard]] std::vector<Plugin> plugin_lines(std::string_view output);
// The release numbers of a PEP 440 version text, or none when it is not one.
[[nodiscard]] std::optional<std::vector<std::string>> pep440_release(std::string_view text);

}  // namespace nuv_provider_dbt::version
