/*
 * Rewrites the user's passthrough arguments for a dbt run whose log should come out as JSON at
 * debug level. with_runner_logging puts its own logging flags first and drops the user's log level
 * and quiet flags, even a `q` inside a short cluster. A list that already picks a log format comes
 * back unchanged. The arguments that are kept stay in their order.
 */
#include <nuv_provider_dbt/executor/quiet_filter.hpp>

#include <nuv_provider_dbt/executor/pass_through.hpp>

namespace nuv_provider_dbt::executor {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_log_format(std::string_view argument) {
  return argument == "--log-format" || starts_with(argument, "--log-format=");
}

}  // namespace

bool is_quiet_cluster(std::string_view argument) {
  return is_short_cluster(argument) && argument.find('q') != std::string_view::npos;
}

std::string without_quiet(std::string_view cluster) {
  std::string kept;
  kept.reserve(cluster.size());
  for (const char byte : cluster) {
    if (byte != 'q') kept.push_back(byte);
  }
  return kept;
}

bool chooses_log_format(const std::vector<std::string>& passthrough) {
  for (const std::string& argument : passthrough) {
    if (is_log_format(argument)) return true;
  }
  return false;
}

std::vector<std::string> with_runner_logging(const std::vector<std::string>& passthrough) {
  if (chooses_log_format(passthrough)) return passthrough;
  std::vector<std::string> arguments = {"--log-format", "json", "--log-level", "debug"};
  arguments.reserve(arguments.size() + passthrough.size());
  for (std::size_t index = 0; index < passthrough.size(); ++index) {
    const std::string& argument = passthrough[index];
    // A `--log-level` at the very end has no value; the extra step then just ends the loop.
    if (argument == "--log-level") {
      ++index;  // its value goes too, unexamined
      continue;
    }
    if (starts_with(argument, "--log-level=")) continue;
    if (argument.empty()) {
      arguments.push_back(argument);
      continue;
    }
    if (argument == "--no-quiet" || argument == "--quiet") continue;
    if (is_quiet_cluster(argument)) {
      // `-xq` becomes `-x`, while `-q` alone leaves nothing and is dropped, so no bare `-` is
      // passed on.
      const std::string rest = without_quiet(std::string_view(argument).substr(1));
      if (!rest.empty()) arguments.push_back("-" + rest);
      continue;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

}  // namespace nuv_provider_dbt::executor
