#pragma once
// How failure texts and run reports show a duration.

#include <cstdint>
#include <string>

namespace nuv_state::failure {

// Below a second "999ms"; below a minute seconds with one decimal, rounded ("1.2s", "60.0s");
// from a minute minutes and two-digit seconds, rounded to the second ("1m 02s").
[[nodiscard]] std::string duration_text(std::uint64_t milliseconds);

}  // namespace nuv_state::failure
