/*
 * Checks how plugin_lines picks the names and versions of plugins out of text shaped like the
 * output of `dbt --version`. One table holds the texts and the pairs wanted from them, in text
 * order. The test reads each text twice, alone and behind a core section, and wants the same
 * answer both times.
 */
#include <nuv_provider_dbt/executor/version.hpp>

#include <gtest/gtest.h>

namespace nuv_provider_dbt::version {
namespace {

using Plugins = std::vector<Plugin>;

struct PluginsCase {
  std::string_view name;
  std::string_view text;
  Plugins want;
};

// Has "- installed:" lines of the same form as plugin lines but no plugins heading, so nothing in
// it may be taken for a plugin.
constexpr std::string_view k_head = "Core:\n  - installed: 1.9.0\n  - latest:    1.9.1 - Update available!\n\n";

// A blank line ends the block, even right after the heading. A line needs a dash, a space, a name,
// a colon and a version, and the version is its first word: "1.0:rc extra" gives "1.0:rc".
const PluginsCase k_plugin_cases[] = {
    {"two plugins", "Plugins:\n  - postgres: 1.9.0\n  - snowflake: 1.9.1\n",
     {{"postgres", "1.9.0"}, {"snowflake", "1.9.1"}}},
    {"after the core section, with notes", "Core:\n  - installed: 1.9.0\n\nPlugins:\n  - postgres: 1.9.0 - Up to date!\n",
     {{"postgres", "1.9.0"}}},
    {"text order, not sorted", "Plugins:\n - snowflake: 2\n - duckdb: 1\n", {{"snowflake", "2"}, {"duckdb", "1"}}},
    {"no plugins line", "Core:\n  - installed: 1.9.0\n  - postgres: 1.9.0\n", {}},
    {"heading trimmed", "  Plugins: \t\n  - a: 1\n", {{"a", "1"}}},
    {"heading is case-sensitive", "plugins:\n  - b: 2\n", {}},
    {"heading with more text is no heading", "Plugins: none\n  - b: 2\n", {}},
    {"blank line right after the heading", "Plugins:\n\n  - postgres: 1.9.0\n", {}},
    {"white-space line ends the block", "Plugins:\n  - a: 1\n \t\n  - b: 2\n", {{"a", "1"}}},
    {"bad lines skipped, next still read", "Plugins:\n  postgres: 1.9.0\n  - nover:\n  - nocolon 1\n  -x: 1\n  - ok: 3\n",
     {{"ok", "3"}}},
    {"carriage returns", "Plugins:\r\n  - postgres: 1.9.0\r\n\r\n  - other: 1\r\n", {{"postgres", "1.9.0"}}},
    {"name trimmed, first colon splits", "Plugins:\n  -   my adapter  : 1.0:rc extra\n", {{"my adapter", "1.0:rc"}}},
    {"heading on the last line", "Plugins:", {}},
    {"empty text", "", {}},
};

TEST(PluginLines, ReadsThePluginBlock) {
  for (const PluginsCase& c : k_plugin_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plugin_lines(c.text), c.want);
    EXPECT_EQ(plugin_lines(std::string(k_head) + std::string(c.text)), c.want) << "after a core section";
  }
}

}  // namespace
}  // namespace nuv_provider_dbt::version
