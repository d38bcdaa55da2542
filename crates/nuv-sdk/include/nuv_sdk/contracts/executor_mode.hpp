#pragma once
// How an execution treats the nodes it is asked for. Kept apart from the executor interface so the
// run events, which carry the mode, need not see the executor.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace nuv_sdk::contracts::executor {

// Stored in run events by name; the numbers are the declaration order.
enum class ExecutionMode : std::uint8_t {
  Build = 0,  // build the nodes and run their checks
  Run = 1,    // build the nodes without running checks
  Test = 2,   // run only the nodes' checks
};

// "build", "run", "test".
[[nodiscard]] std::string_view to_string(ExecutionMode mode);

// Exactly one of the three texts, letter case included; anything else fails with a message naming
// the three expected texts.
[[nodiscard]] std::expected<ExecutionMode, std::string> parse_execution_mode(std::string_view text);

}  // namespace nuv_sdk::contracts::executor
