#pragma once
// The short text of a duration that every view of a run shows, and the failure explanations
// quote, so a node's time reads the same everywhere.

#include <cstdint>
#include <string>

namespace nuv_state::failure {

// "{ms}ms" below a second; "{s}.{t}s" to the nearest tenth (halves up) below a minute; "{m}m {ss}s"
// to the nearest second from a minute on, the seconds with two digits. Rounding happens before
// the unit is chosen in each range, so 59950 ms reads "60.0s" and 119500 ms "2m 00s".
[[nodiscard]] std::string duration_text(std::uint64_t ms);

}  // namespace nuv_state::failure
