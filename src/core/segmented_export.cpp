#include "core/segmented_export.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "core/apng_join.hpp"
#include "core/app_context.hpp"
#include "core/conversion_state.hpp"
#include "core/export_animation.hpp"
#include "core/gif_join.hpp"
#include "core/messages.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/temp_files.hpp"
#include "core/render_settings.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

// Share of the bar the palette pass takes: it decodes and scales the whole selection once,
// about a fifth of what the parts then cost together.
constexpr double kPaletteShare = 0.2;

// One bar over the palette pass and every part: each part's ratio counts by its length.
class CombinedProgress {
 public:
  CombinedProgress(std::function<void(double)> report, double palette_share,
                   std::vector<double> weights)
      : report_(std::move(report)),
        palette_share_(palette_share),
        weights_(std::move(weights)),
        ratios_(weights_.size(), 0.0) {}

  void palette(double ratio) { send(palette_share_ * ratio); }

  void part(std::size_t index, double ratio) {
    std::lock_guard lock(mutex_);
    ratios_[index] = std::max(ratios_[index], ratio);
    double done = 0;
    for (std::size_t i = 0; i < ratios_.size(); ++i) done += weights_[i] * ratios_[i];
    send_locked(palette_share_ + (1 - palette_share_) * done);
  }

 private:
  void send(double ratio) {
    std::lock_guard lock(mutex_);
    send_locked(ratio);
  }
  // Under the lock, so that events from parts on several threads leave in order, never back.
  void send_locked(double ratio) {
    last_ = std::max(last_, std::clamp(ratio, 0.0, 1.0));
    report_(last_);
  }

  const std::function<void(double)> report_;
  const double palette_share_;
  const std::vector<double> weights_;
  std::mutex mutex_;
  std::vector<double> ratios_;
  double last_ = 0;
};

using PartResult = std::pair<std::size_t, std::expected<std::string, ExportFailure>>;

std::string join_failure(const std::string& reason) {
  // Appended, not added up: GCC 12 warns wrongly on a chain of string additions.
  std::string text = kConversionFailed;
  text += kJoinFailed;
  text += reason;
  return text;
}

}  // namespace

asio::awaitable<std::expected<std::string, ExportFailure>> render_in_segments(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    double duration, std::vector<RenderPart> parts, const fs::path& output,
    std::function<void(double)> report, std::stop_token stop) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(ExportFailure{kConversionFailed + dir.error()});
  const bool gif = options.format == OutputFormat::gif;
  const bool palette = gif || options.apng_palette;
  const double fps = render_fps(options.fps);

  std::vector<double> lengths, weights;
  for (const auto& part : parts) {
    double seconds = part.frame_count ? *part.frame_count / fps : duration - part.first_frame / fps;
    lengths.push_back(std::max(seconds, 1 / fps));
  }
  double total = 0;
  for (double length : lengths) total += length;
  for (double length : lengths) weights.push_back(length / total);
  auto progress =
      std::make_shared<CombinedProgress>(report, palette ? kPaletteShare : 0.0, std::move(weights));

  std::unique_ptr<TempFile> palette_file;
  if (palette) {
    palette_file =
        std::make_unique<TempFile>(*dir / temp_file_name(next_temp_number(), "-palette.png"));
    RenderPart pass;
    pass.palette_only = true;
    pass.square_pixels = parts.front().square_pixels;
    auto args = build_conversion_args(options, palette_file->path().string(), options.start,
                                      duration, pass);
    insert_before_output(args, "-progress", "pipe:1");
    // Named, not a temporary: g++ 12 destroys temporaries of a co_await expression twice.
    std::function<void(double)> palette_report = [progress](double r) { progress->palette(r); };
    auto done =
        co_await run_export_child(app, run, std::move(args), duration, palette_report, stop, true);
    if (!done) co_return std::unexpected(done.error());
    std::error_code error;
    if (fs::file_size(palette_file->path(), error) == 0 || error)
      co_return std::unexpected(ExportFailure{kConversionFailed});
    for (auto& part : parts) part.palette = palette_file->path().string();
  }

  const std::string extension = "." + std::string(extension_for(options.format));
  std::vector<std::unique_ptr<TempFile>> files;
  auto results = std::make_shared<EventQueue<PartResult>>();
  for (std::size_t k = 0; k < parts.size(); ++k) {
    files.push_back(
        std::make_unique<TempFile>(*dir / temp_file_name(next_temp_number(), extension)));
    auto args = build_conversion_args(options, files.back()->path().string(), options.start,
                                      duration, parts[k]);
    insert_before_output(args, "-progress", "pipe:1");
    asio::co_spawn(
        app.executor(),
        [&app, &run, progress, results, k, stop, args = std::move(args), length = lengths[k],
         running = app.tasks().start()]() mutable -> asio::awaitable<void> {
          std::expected<std::string, ExportFailure> result;
          try {
            std::function<void(double)> report = [progress, k](double r) { progress->part(k, r); };
            result = co_await run_export_child(app, run, std::move(args), length, report, stop);
          } catch (const std::exception& e) {
            result = std::unexpected(ExportFailure{kConversionFailed + std::string(e.what())});
          }
          results->push({k, std::move(result)});
        },
        asio::detached);
  }

  // Every part is awaited, even after a failure, so that no ffmpeg still writes into a file
  // that is about to be removed.
  std::optional<ExportFailure> failure;
  for (std::size_t done = 0; done < parts.size(); ++done) {
    auto result = co_await results->async_pop(asio::use_awaitable);
    if (!result || result->second) continue;
    if (!failure) failure = result->second.error();
    // The others cannot help any more; what they print does not matter.
    run.stop();
  }
  if (failure) co_return std::unexpected(*failure);
  if (run.cancelled() || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});

  // A source that ends before the selection leaves the last parts empty, and only those.
  std::vector<fs::path> rendered;
  for (const auto& file : files) {
    std::error_code error;
    auto size = fs::file_size(file->path(), error);
    if (error || size == 0) break;
    rendered.push_back(file->path());
  }
  for (std::size_t k = rendered.size(); k < files.size(); ++k) {
    std::error_code error;
    if (fs::file_size(files[k]->path(), error) > 0 && !error)
      co_return std::unexpected(ExportFailure{join_failure(kEmptyPart)});
  }
  if (rendered.empty()) co_return std::unexpected(ExportFailure{kConversionFailed});

  const auto still_delay =
      std::pair<std::uint16_t, std::uint16_t>(1, static_cast<std::uint16_t>(fps));
  auto counts = gif ? join_gif(rendered, output) : join_apng(rendered, output, still_delay);
  if (!counts) co_return std::unexpected(ExportFailure{join_failure(counts.error())});
  for (std::size_t k = 0; k + 1 < rendered.size(); ++k) {
    if ((*counts)[k] != parts[k].frame_count)
      co_return std::unexpected(ExportFailure{join_failure(kIncompletePart)});
  }
  co_return std::string();
}

}  // namespace zelvo::core
