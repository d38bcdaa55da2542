#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>

#include <limits>

namespace nuv_state::failure {

std::string duration_text(std::uint64_t milliseconds) {
  if (milliseconds < 1000) return fmt::format("{}ms", milliseconds);
  if (milliseconds < 60000) {
    const std::uint64_t tenths = (milliseconds + 50) / 100;
    return fmt::format("{}.{}s", tenths / 10, tenths % 10);
  }
  // Rounding adds half a second; keep the sum from wrapping for the largest counts.
  const std::uint64_t rounded = std::min(milliseconds, std::numeric_limits<std::uint64_t>::max() - 500) + 500;
  return fmt::format("{}m {:02}s", rounded / 60000, (rounded / 1000) % 60);
}

}  // namespace nuv_state::failure
