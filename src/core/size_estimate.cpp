/*
 * Estimates the size of an export by rendering parts of it. A short selection is rendered whole
 * and measured; a longer one is sampled at three places, each as a clip and as a single frame, and
 * extrapolate_size scales the sums to the full duration. The samples run as separate tasks, each
 * with a slot for its result, and estimate_output_size collects them in the order it started them.
 */
#include "core/size_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "core/app_context.hpp"
#include "core/process/event_queue.hpp"
#include "core/render_clip.hpp"
#include "core/render_queue.hpp"
#include "core/render_settings.hpp"
#include "core/source_description.hpp"

namespace zelvo::core {
namespace {

using SampleResult = std::expected<std::uint64_t, std::string>;
using SampleSlot = EventQueue<SampleResult>;

// Starts one sample render as its own task. The task always runs to its end and cleans up
// after itself, even when nobody awaits its result any more.
std::shared_ptr<SampleSlot> spawn_sample(const AppContext& app,
                                         std::shared_ptr<const ExportOptions> options, double start,
                                         bool single_frame, std::stop_token stop) {
  // Owned by both the task and the caller, so a task that outlives its caller still has somewhere
  // to push its result.
  auto slot = std::make_shared<SampleSlot>();
  asio::co_spawn(
      app.executor(),
      [&app, options, start, single_frame, stop, slot,
       running = app.tasks().start()]() -> asio::awaitable<void> {
        SampleResult result;
        // An exception becomes an error result, so the push below is still reached and the waiting
        // caller is resumed.
        try {
          auto bytes = co_await render_clip(app, *options, start, 1.0, single_frame, stop);
          if (bytes)
            result = bytes->size();
          else
            result = std::unexpected(bytes.error());
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        slot->push(std::move(result));
      },
      asio::detached);
  return slot;
}

}  // namespace

// Spreads three one-second samples from the beginning to the last full second: a selection from 10
// to 20 gives 10, 14.5 and 19. With less than a second, the last start would fall before the
// first.
std::array<double, 3> sample_starts(const ExportOptions& options) {
  double last = options.end - 1;
  std::array<double, 3> starts{};
  for (int i = 0; i < 3; ++i) starts[i] = options.start + i * (last - options.start) * 0.5;
  return starts;
}

// Both byte counts are sums over three samples. Taking the single frames from the clips leaves the
// cost of the later frames: 330000 and 30000 bytes at 11 fps give 300000 / (10 × 3) = 10000 a
// frame. Ten seconds then come to 109 × 10000 + 30000 / 3 = 1100000. At 1 fps the divisor is held
// at 3 instead of falling to zero.
std::uint64_t extrapolate_size(std::uint64_t clip_bytes, std::uint64_t frame_bytes,
                               std::uint32_t frame_rate, double duration) {
  double L = static_cast<double>(clip_bytes);
  double M = static_cast<double>(frame_bytes);
  double g = frame_rate;
  double per_frame = std::max(L - M, 0.0) / (std::max(g - 1, 1.0) * 3);
  double estimate = std::max(g * duration - 1, 0.0) * per_frame + M / 3;
  if (std::isnan(estimate) || estimate <= 0) return 0;
  // As a double this limit rounds up to 2^64, which no longer fits the integer, so the comparison
  // has to include equality.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (estimate >= kMax) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(estimate);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> estimate_output_size(
    const AppContext& app, ExportOptions options, std::stop_token stop) {
  const double d = selection_duration(options);
  // Once, before the samples, which then all find the source's description remembered; in a
  // slot of its own, like every ffmpeg of a render.
  {
    auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
    if (!slot) co_return std::unexpected(kSuperseded);
    (void)co_await describe_source(app, options.input);
  }
  if (d <= kShortSelection) {
    auto bytes = co_await render_clip(app, options, options.start, d, false, stop);
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return static_cast<std::uint64_t>(bytes->size());
  }

  auto shared = std::make_shared<const ExportOptions>(std::move(options));
  std::vector<std::shared_ptr<SampleSlot>> samples;  // clip0, single0, clip1, single1, ...
  for (double start : sample_starts(*shared)) {
    samples.push_back(spawn_sample(app, shared, start, false, stop));
    samples.push_back(spawn_sample(app, shared, start, true, stop));
  }

  std::uint64_t clip_bytes = 0, frame_bytes = 0;
  // The tasks may finish in any order; the index alone tells a clip (even) from a single frame
  // (odd), so it must match the order of the pushes above.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto result = co_await samples[i]->async_pop(asio::use_awaitable);
    // An empty result means the slot delivered nothing, an inner error that the render failed.
    // Returning here leaves the other tasks running.
    if (!result || !*result) co_return std::unexpected(result ? result->error() : "sample lost");
    (i % 2 == 0 ? clip_bytes : frame_bytes) += **result;
  }
  co_return extrapolate_size(clip_bytes, frame_bytes, render_fps(shared->fps), d);
}

}  // namespace zelvo::core
