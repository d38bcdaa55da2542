#include <nuv_state/failure/duration_text.hpp>

#include <fmt/format.h>

namespace nuv_state::failure {

namespace {

// `ms` divided by `unit`, halves rounded up; the same as (ms + unit / 2) / unit without the sum,
// which could overflow for the largest counts.
std::uint64_t rounded(std::uint64_t ms, std::uint64_t unit) {
  return ms / unit + (ms % unit >= unit / 2 ? 1 : 0);
}

}  // namespace

std::string duration_text(std::uint64_t ms) {
  if (ms < 1'000) return fmt::to_string(ms) + "ms";
  if (ms < 60'000) {
    const std::uint64_t tenths = rounded(ms, 100);
    return fmt::format("{}.{}s", tenths / 10, tenths % 10);
  }
  const std::uint64_t seconds = rounded(ms, 1'000);
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

}  // namespace nuv_state::failure
