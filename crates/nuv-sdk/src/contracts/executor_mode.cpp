/*
 * Turns execution modes into their lower-case names and back; parsing compares the text with what
 * `to_string` gives, so both directions share one spelling.
 */
#include <nuv_sdk/contracts/executor_mode.hpp>

#include <fmt/format.h>

namespace nuv_sdk::contracts::executor {

std::string_view to_string(ExecutionMode mode) {
  switch (mode) {
    case ExecutionMode::Build: return "build";
    case ExecutionMode::Run: return "run";
    case ExecutionMode::Test: return "test";
  }
  return "build";
}

std::expected<ExecutionMode, std::string> parse_execution_mode(std::string_view text) {
  // A mode left out of this list can't be parsed. The match is exact, so `Build` is refused.
  for (ExecutionMode mode : {ExecutionMode::Build, ExecutionMode::Run, ExecutionMode::Test}) {
    if (text == to_string(mode)) return mode;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `build`, `run`, `test`", text));
}

}  // namespace nuv_sdk::contracts::executor
