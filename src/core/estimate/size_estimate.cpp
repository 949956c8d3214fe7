#include "core/estimate/size_estimate.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/estimate/gif_engine_sample.hpp"
#include "core/export/conversion_state.hpp"
#include "core/export/export_animation.hpp"
#include "core/options/render_settings.hpp"
#include "core/preview/render_clip.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/export_segments.hpp"

namespace zelvo::core {
namespace {

using SampleResult = std::expected<std::uint64_t, std::string>;
using SampleSlot = EventQueue<SampleResult>;

// The size of one sample: through our own engine when it makes the GIF, else the export's
// ffmpeg pipeline.
asio::awaitable<SampleResult> sample_size(const AppContext& app, const ExportOptions& options,
                                          double start, double duration, bool single_frame,
                                          std::stop_token stop) {
  if (options.format == OutputFormat::gif && options.gif_engine == GifEngine::imagequant)
    co_return co_await gif_engine_sample_size(app, options, start, duration, single_frame, stop);
  auto bytes = co_await render_clip(app, options, start, duration, single_frame, stop);
  if (!bytes) co_return std::unexpected(bytes.error());
  co_return static_cast<std::uint64_t>(bytes->size());
}

// Starts one sample render as its own task. The task always runs to its end and cleans up
// after itself, even when nobody awaits its result any more.
std::shared_ptr<SampleSlot> spawn_sample(const AppContext& app,
                                         std::shared_ptr<const ExportOptions> options, double start,
                                         bool single_frame, std::stop_token stop) {
  auto slot = std::make_shared<SampleSlot>();
  asio::co_spawn(
      app.executor(),
      [&app, options, start, single_frame, stop, slot,
       running = app.tasks().start()]() -> asio::awaitable<void> {
        SampleResult result;
        try {
          result = co_await sample_size(app, *options, start, sample_seconds(*options),
                                        single_frame, stop);
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        slot->push(std::move(result));
      },
      asio::detached);
  return slot;
}

// The whole selection as the export makes it, split over the cores, into a private file that
// is measured and dropped: an export of its own, which no cancel of the exports reaches and
// whose progress nobody hears.
asio::awaitable<SampleResult> exported_size(const AppContext& app, ExportOptions options,
                                            std::stop_token stop) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  options.output =
      (*dir / temp_file_name(next_temp_number(), file_suffix_for(options.format))).string();
  ConversionState state;
  std::optional<ConversionState::Export> running;
  // Over any limit: the file is measured, never installed.
  RenderBounds bounds{0};
  bounds.progress_events = false;
  auto rendered = co_await export_render(app, state, std::move(options), bounds, running, 0, stop);
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  // No destination to speak of: what stopped it is the source.
  if (!rendered && rendered.error() == kExportTimedOut) co_return std::unexpected(kSourceTimedOut);
  if (!rendered) co_return std::unexpected(rendered.error());
  co_return rendered->bytes;
}

}  // namespace

double sample_seconds(const ExportOptions& options) {
  const double scale = render_width(options.width) / 480.0;
  const double frames = kSampleWork / (kFrameWorkAt480 * scale * scale);
  return std::clamp(frames / render_fps(options.fps), kMinSampleSeconds, kMaxSampleSeconds);
}

std::array<double, 3> sample_starts(const ExportOptions& options) {
  double last = options.end - sample_seconds(options);
  std::array<double, 3> starts{};
  for (int i = 0; i < 3; ++i) starts[i] = options.start + i * (last - options.start) * 0.5;
  return starts;
}

bool renders_whole(const ExportOptions& options) {
  const double d = selection_duration(options);
  if (d <= kShortSelection) return true;
  // The samples' frames against the export's: three clips and three single frames.
  const double fps = render_fps(options.fps);
  return 3 * (sample_seconds(options) * fps + 1) >= d * fps;
}

std::uint64_t extrapolate_size(std::uint64_t clip_bytes, std::uint64_t frame_bytes,
                               std::uint32_t frame_rate, double duration, double sample_length) {
  double L = static_cast<double>(clip_bytes);
  double M = static_cast<double>(frame_bytes);
  double g = frame_rate;
  // The frames of one clip sample: those whose start on the grid falls within it.
  double clip_frames = std::ceil(g * sample_length - 1e-9);
  double per_frame = std::max(L - M, 0.0) / (std::max(clip_frames - 1, 1.0) * 3);
  double estimate = std::max(g * duration - 1, 0.0) * per_frame + M / 3;
  if (std::isnan(estimate) || estimate <= 0) return 0;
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
    auto source = co_await describe_source(app, options.input);
    if (!source && source.error() == kSourceTimedOut) co_return std::unexpected(kSourceTimedOut);
    if (source) options.video_decoder = source->alpha_decoder;
  }
  if (renders_whole(options)) co_return co_await exported_size(app, std::move(options), stop);

  auto shared = std::make_shared<const ExportOptions>(std::move(options));
  std::vector<std::shared_ptr<SampleSlot>> samples;  // clip0, single0, clip1, single1, ...
  for (double start : sample_starts(*shared)) {
    samples.push_back(spawn_sample(app, shared, start, false, stop));
    samples.push_back(spawn_sample(app, shared, start, true, stop));
  }

  std::uint64_t clip_bytes = 0, frame_bytes = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto result = co_await samples[i]->async_pop(asio::use_awaitable);
    if (!result || !*result) co_return std::unexpected(result ? result->error() : "sample lost");
    (i % 2 == 0 ? clip_bytes : frame_bytes) += **result;
  }
  co_return extrapolate_size(clip_bytes, frame_bytes, render_fps(shared->fps), d,
                             sample_seconds(*shared));
}

}  // namespace zelvo::core
