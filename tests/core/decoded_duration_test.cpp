/*
 * Pins how ffmpeg's progress text becomes a duration: the last out_time_us line with a usable
 * number wins, microseconds become seconds (40000 gives 0.04), and negative or malformed values
 * count as no time.
 */
#include "core/probe/decoded_duration.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

TEST(DecodedDuration, TakesTheLastProgressTime) {
  const struct {
    const char* output;
    std::optional<double> seconds;
  } cases[] = {
      {"frame=1\nout_time_us=40000\nprogress=end\n", 0.04},
      {"out_time_us=N/A\nout_time_us=500000\nout_time_us=1000000\n", 1.0},
      {"out_time_us=1000000\nout_time_us=N/A\n", 1.0},
      {"  out_time_us=2500000\r\n", 2.5},
      {"out_time_us=-23220\n", std::nullopt},
      {"out_time_us=12x\nout_time=00:00:01\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(last_progress_time(c.output), c.seconds);
  }
}

}  // namespace
}  // namespace zelvo::core
