/*
 * Checks the text made from a number of milliseconds in each of its three forms: whole
 * milliseconds, seconds with one decimal, and minutes with seconds.
 */
#include <nuv_state/failure/duration_text.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace nuv_state::failure {
namespace {

struct DurationCase {
  std::uint64_t ms;
  std::string_view want;
};

// The edges of each range and of each rounding step.
const DurationCase k_duration_cases[] = {
    {0, "0ms"},          {999, "999ms"},         {1'000, "1.0s"},
    {1'234, "1.2s"},     {1'949, "1.9s"},        {1'950, "2.0s"},
    {59'949, "59.9s"},   {59'950, "60.0s"},      {59'999, "60.0s"},
    {60'000, "1m 00s"},  {61'500, "1m 02s"},     {119'499, "1m 59s"},
    {119'500, "2m 00s"}, {3'600'000, "60m 00s"}, {std::numeric_limits<std::uint64_t>::max(), "307445734561825m 52s"},
};

// The unrounded value picks the form, so 59'950 gives "60.0s", not a minute. The largest input
// rounds up to 52 seconds without wrapping round.
TEST(DurationText, EveryRangeAndRoundingEdge) {
  for (const DurationCase& c : k_duration_cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(duration_text(c.ms), c.want);
  }
}

}  // namespace
}  // namespace nuv_state::failure
