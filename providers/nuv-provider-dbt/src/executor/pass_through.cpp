/*
 * Checks the extra arguments meant for dbt against two tables: switches, which take no value, and
 * options, which need one. refused_pass_through walks the words and collects what the tables don't
 * allow, and pass_through_refusal turns a non-empty result into a message. The message is built
 * from the same tables, so the check and its explanation stay in step.
 */
#include <nuv_provider_dbt/executor/pass_through.hpp>

#include <nuv_provider_dbt/executor/step_helpers.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace nuv_provider_dbt::executor {

const std::array<std::string_view, 30> k_pass_through_switches = {
    "--fail-fast",           "--no-fail-fast",           "--debug",
    "--no-debug",            "--quiet",                  "--no-quiet",
    "--use-colors",          "--no-use-colors",          "--use-colors-file",
    "--no-use-colors-file",  "--partial-parse",          "--no-partial-parse",
    "--static-parser",       "--no-static-parser",       "--version-check",
    "--no-version-check",    "--print",                  "--no-print",
    "--warn-error",          "--no-warn-error",          "--store-failures",
    "--no-store-failures",   "--show-resource-report",   "--no-show-resource-report",
    "--introspect",          "--no-introspect",          "--cache-selected-only",
    "--no-cache-selected-only", "--send-anonymous-usage-stats", "--no-send-anonymous-usage-stats",
};

// The array size has to change with the entries: too large a size would leave empty names in the
// table, and the message would print them.
const std::array<std::string_view, 9> k_pass_through_options = {
    "--threads",   "--log-level",          "--log-level-file", "--log-format",         "--log-format-file",
    "--log-path",  "--log-file-max-bytes", "--printer-width",  "--warn-error-options",
};

namespace {

template <std::size_t Size>
bool listed(const std::array<std::string_view, Size>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

}  // namespace

// Accepts joined short switches such as `-dx`. A lone `-` is too short, and `--` fails because its
// second character isn't one of the letters.
bool is_short_cluster(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  return std::all_of(arg.begin() + 1, arg.end(), [](char letter) { return letter == 'd' || letter == 'q' || letter == 'x'; });
}

// Long options are reported by name without their value, so `--vars=x` is returned as `--vars`. An
// empty result means that all the arguments may be passed.
std::vector<std::string> refused_pass_through(const std::vector<std::string>& args) {
  std::vector<std::string> refused;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string_view arg = args[at];
    const bool has_next = at + 1 < args.size();
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const std::string_view option = arg.substr(0, equals);
      const bool inline_value = equals != std::string_view::npos;
      // A switch with a value isn't accepted: `--debug=1` falls through and is refused as
      // `--debug`.
      if (listed(k_pass_through_switches, option) && !inline_value) continue;
      if (listed(k_pass_through_options, option)) {
        if (inline_value) continue;
        if (has_next) {
          ++at;  // its value, whatever it looks like
          continue;
        }
        // An option at the very end has no value, and dbt would take whatever is appended after it
        // as one.
        refused.emplace_back(option);
        continue;
      }
      // For `--select my_model -x` the result is `--select` alone: `my_model` is skipped as its
      // value, and `-x` is checked on its own.
      refused.emplace_back(option);
      // A following word is taken as the refused option's value rather than refused on its own.
      if (!inline_value && has_next && (args[at + 1].empty() || !args[at + 1].starts_with('-'))) ++at;
      continue;
    }
    if (is_short_cluster(arg)) continue;
    // Other short options and bare words end up here, and are reported whole.
    refused.emplace_back(arg);
  }
  return refused;
}

std::optional<std::string> pass_through_refusal(const std::vector<std::string>& args) {
  const std::vector<std::string> refused = refused_pass_through(args);
  if (refused.empty()) return std::nullopt;
  const std::vector<std::string_view> switches(k_pass_through_switches.begin(), k_pass_through_switches.end());
  return fmt::format(
      "can't pass {} to dbt: only options that don't change which nodes run, where, or what their results mean are "
      "passed through ({}, {}, and -x, -d, -q). Use the matching NUV option instead where there is one (e.g. "
      "--select, --exclude, --resource-type, --full-refresh, --target, --project-dir, --vars)",
      fmt::join(refused, ", "), fmt::join(k_pass_through_options, ", "), fmt::join(positive_switches(switches), ", "));
}

}  // namespace nuv_provider_dbt::executor
