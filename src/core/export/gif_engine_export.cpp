#include "core/export/gif_engine_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include <asio/use_awaitable.hpp>

#include "core/context/app_context.hpp"
#include "core/gif_engine/gif_encoder.hpp"
#include "core/gif_engine/pam_reader.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/pipe.hpp"
#include "core/process/temp_files.hpp"
#include "core/render/export_segments.hpp"

namespace zelvo::core {
namespace {

namespace fs = std::filesystem;

// Shares of the bar: decoding and counting, then mapping and compressing, about even on
// 480-pixel exports of filmed video.
constexpr double kFirstPassShare = 0.5;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// What the first pass leaves: the engine with every frame counted, and the frames kept.
struct Counted {
  std::unique_ptr<gif::GifEncoder> encoder;
  std::uint64_t frames = 0;
  std::string error;
};

// Runs `work` on a thread of its own and awaits its result without holding a pool thread.
template <class T, class F>
asio::awaitable<T> on_own_thread(F work) {
  auto done = std::make_shared<EventQueue<T>>();
  std::thread([done, work = std::move(work)]() mutable { done->push(work()); }).detach();
  auto result = co_await done->async_pop(asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace

gif::GifEncoderSettings gif_engine_settings(const ExportOptions& options, unsigned threads) {
  gif::GifEncoderSettings settings;
  settings.fps = render_fps(options.fps);
  settings.colours = static_cast<int>(render_colors(options.colors));
  settings.quality = static_cast<int>(render_gif_quality(options.gif_quality));
  settings.dither = options.dither != "none";
  settings.loop = render_gif_loop(options.loop_count);
  // A transparent source: a pixel that turns transparent must not show the frame before.
  settings.alpha = options.keep_alpha;
  settings.threads = threads;
  return settings;
}

asio::awaitable<std::expected<std::string, ExportFailure>> render_with_gif_engine(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const fs::path& output, double start, double duration, RenderPart part,
    std::function<void(double)> report, std::stop_token stop, unsigned threads) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(ExportFailure{kConversionFailed + dir.error()});
  auto pipe = make_pipe();
  if (!pipe) co_return std::unexpected(ExportFailure{kConversionFailed + pipe.error()});
  const auto store_file =
      std::make_shared<TempFile>(*dir / temp_file_name(next_temp_number(), "-frames.rgba"));
  // Shared with the reader thread, which may outlive a coroutine torn down while it waits.
  auto store =
      std::shared_ptr<std::FILE>(std::fopen(store_file->path().c_str(), "w+b"), FileCloser{});
  if (!store)
    co_return std::unexpected(ExportFailure{kConversionFailed + std::string(kEngineStore)});

  const double expected = std::max(1.0, std::floor(duration * render_fps(options.fps) + 1e-6));
  gif::GifEncoderSettings settings = gif_engine_settings(options, threads);

  // The first pass: the frames as ffmpeg sends them, counted and kept. The reader runs on a
  // thread of its own, since it blocks on the pipe; it ends when ffmpeg closes it.
  auto counted = std::make_shared<EventQueue<Counted>>();
  std::thread([counted, fd = std::move(pipe->read_end), store, settings, expected,
               report]() mutable {
    Counted result;
    gif::PamReader reader(fd.get());
    gif::PamReader::Frame frame;
    for (;;) {
      auto more = reader.next(frame);
      if (!more) {
        result.error = kEngineFrames + more.error();
        break;
      }
      if (!*more) break;
      if (!result.encoder) {
        settings.width = frame.width;
        settings.height = frame.height;
        result.encoder = std::make_unique<gif::GifEncoder>(settings);
      } else if (frame.width != settings.width || frame.height != settings.height) {
        result.error = kEngineFrames + std::string("size changed");
        break;
      }
      result.encoder->count(frame.rgba);
      if (std::fwrite(frame.rgba.data(), 1, frame.rgba.size(), store.get()) != frame.rgba.size()) {
        result.error = kEngineStore;
        break;
      }
      ++result.frames;
      report(kFirstPassShare * std::min(1.0, static_cast<double>(result.frames) / expected));
    }
    counted->push(std::move(result));
  }).detach();

  part.raw_frames = true;
  auto args = build_conversion_args(options, "pipe:1", start, duration, part);
  // Named, not temporaries: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<void(double)> no_progress = [](double) {};
  UniqueFd no_input;
  auto decoded = co_await run_export_child(app, run, std::move(args), duration, no_progress, stop,
                                           true, RenderWeight::whole, std::move(no_input),
                                           std::move(pipe->write_end));
  auto first = co_await counted->async_pop(asio::use_awaitable);
  if (run.cancelled() || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!decoded) co_return std::unexpected(decoded.error());
  if (!first->error.empty())
    co_return std::unexpected(ExportFailure{kConversionFailed + first->error});
  if (first->frames == 0)
    co_return std::unexpected(ExportFailure{kConversionFailed + decoded->tail});

  // The second pass, on threads of its own, from the kept frames into the output.
  auto encoder = std::shared_ptr<gif::GifEncoder>(std::move(first->encoder));
  if (decoded->first_frame_time)
    encoder->set_first_grid_point(static_cast<std::uint64_t>(
        std::max(0L, std::lround(*decoded->first_frame_time * settings.fps))));
  auto second_pass = [encoder, store, store_file, output, stop,
                      report]() -> std::expected<void, std::string> {
    std::rewind(store.get());
    FilePtr out(std::fopen(output.c_str(), "wb"));
    if (!out) return std::unexpected(std::string(kEngineStore));
    auto done = encoder->encode(
        [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
          return std::fread(buffer.data(), 1, buffer.size(), store.get()) == buffer.size();
        },
        out.get(), stop, [&](double r) { report(kFirstPassShare + (1 - kFirstPassShare) * r); });
    if (std::fclose(out.release()) != 0 && done) return std::unexpected(std::string(kEngineStore));
    return done;
  };
  auto written = co_await on_own_thread<std::expected<void, std::string>>(std::move(second_pass));
  if (run.cancelled() || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!written) co_return std::unexpected(ExportFailure{kConversionFailed + written.error()});
  co_return decoded->tail;
}

}  // namespace zelvo::core
