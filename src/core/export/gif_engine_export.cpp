#include "core/export/gif_engine_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/gif_engine/gif_encoder.hpp"
#include "core/gif_engine/pam_reader.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/shown_frame.hpp"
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

namespace {

// A share of the selection, read side by side with the others by an ffmpeg and a reader thread
// of its own: its colours counted (all but its first frame's, which count against the share
// before's last, as in one run), its frames kept in order.
struct Share {
  std::unique_ptr<gif::ColourCounts> counts = std::make_unique<gif::ColourCounts>();
  std::shared_ptr<std::FILE> store;
  std::unique_ptr<TempFile> store_file;
  std::uint64_t frames = 0;
  int width = 0, height = 0;
  std::vector<std::uint8_t> first, last;
  std::string error;
};

struct ShareRun {
  std::size_t index = 0;
  std::expected<ExportChildLog, ExportFailure> outcome;
};

constexpr std::uint32_t kMostShares = 4;

// What the first pass leaves for the second, read in one run or in shares.
struct FirstPass {
  std::shared_ptr<gif::GifEncoder> encoder;
  std::vector<std::shared_ptr<std::FILE>> stores;  // in order
  std::vector<std::unique_ptr<TempFile>> store_files;
  std::string tail;
};

// Shares on the frame grid for our engine, as a split export plans its parts, each of its own
// frames only; none where one run is as quick, or where one run keeps its grid from a later
// point than its seek (a sparse video).
asio::awaitable<std::vector<RenderPart>> plan_shares(const AppContext& app,
                                                     const ExportOptions& options, double start,
                                                     double duration, const RenderPart& whole,
                                                     unsigned threads, std::stop_token stop) {
  if (whole.first_frame > 0 || whole.keep_last_frame) co_return std::vector<RenderPart>{};
  ExportOptions planned = options;
  planned.start = start;
  planned.end = start + duration;
  // Each share decodes from the key frame before its start, up to several seconds of frames
  // it drops: past a few shares that lead costs more than their decoding side by side saves.
  const auto parallel = std::min(kMostShares, parts_at_once(threads, app.renders().slots()));
  // Decoded once: the engine counts the colours as the frames come, with no pass of its own.
  auto shares = plan_segments(planned, duration, parallel, true);
  if (shares.empty()) co_return shares;
  // Shares that seek the source are planned up to its last picture, which may start long
  // before the sound ends: a share sought past it would read nothing.
  const auto last = co_await shown_frame_start(app, options.input, start + duration, stop);
  if (!last || !(*last > start)) co_return std::vector<RenderPart>{};
  if (*last < start + duration) shares = plan_segments(planned, *last - start, parallel, true);
  if (shares.size() < 2) co_return std::vector<RenderPart>{};
  // The last share ends where one run's length, counted from its first frame, ends it.
  auto first = co_await first_frame_after(app, options.input, start, stop);
  if (!first) co_return std::vector<RenderPart>{};
  shares.back().source_end = *first + duration - 1e-5;
  for (auto& share : shares) {
    share.kept_lead = 0;
    share.final_delay.reset();
    share.square_pixels = whole.square_pixels;
    share.decode_threads = std::max<std::uint32_t>(
        2, static_cast<std::uint32_t>((threads + shares.size() - 1) / shares.size()));
    share.kind = RenderPart::PamFrames{};
  }
  co_return shares;
}

// The first pass in shares read side by side; nothing when one run must read the selection
// instead (a share failed, found damage, or gave other frames than planned), or when cancelled.
asio::awaitable<std::optional<FirstPass>> read_in_shares(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const fs::path& dir, double start, double duration, std::vector<RenderPart> shares,
    const gif::GifEncoderSettings& settings, std::function<void(double)> report,
    std::stop_token stop) {
  const std::size_t count = shares.size();
  const double expected = std::max(1.0, std::floor(duration * settings.fps + 1e-6));
  // The reader threads report together, one at a time.
  auto progress = std::make_shared<std::pair<std::mutex, std::uint64_t>>();
  auto read = std::make_shared<EventQueue<std::pair<std::size_t, Share>>>();
  auto runs = std::make_shared<EventQueue<ShareRun>>();
  // The shares' own stop: it ends them all without cancelling the export, which may still run
  // once as a whole; a cancel of the export reaches them through it.
  std::stop_source shares_stop;
  std::stop_callback cancelled(stop, [&shares_stop] { shares_stop.request_stop(); });
  for (std::size_t k = 0; k < count; ++k) {
    Share share;
    share.store_file = std::make_unique<TempFile>(
        dir / temp_file_name(next_temp_number(), "-frames" + std::to_string(k) + ".rgba"));
    share.store = std::shared_ptr<std::FILE>(std::fopen(share.store_file->path().c_str(), "w+b"),
                                             FileCloser{});
    auto pipe = make_pipe();
    if (!share.store || !pipe) {
      // Those started end with their pipes; none is awaited here, so none is left behind.
      shares_stop.request_stop();
      for (std::size_t started = 0; started < k; ++started) {
        (void)co_await runs->async_pop(asio::use_awaitable);
        (void)co_await read->async_pop(asio::use_awaitable);
      }
      co_return std::nullopt;
    }
    std::thread([read, progress, report, expected, k, share = std::move(share),
                 fd = std::move(pipe->read_end)]() mutable {
      gif::PamReader reader(fd.get());
      gif::PamReader::Frame frame;
      for (;;) {
        auto more = reader.next(frame);
        if (!more) {
          share.error = kEngineFrames + more.error();
          break;
        }
        if (!*more) break;
        if (share.frames == 0) {
          share.width = frame.width;
          share.height = frame.height;
          share.first = frame.rgba;
          if (k == 0) share.counts->add_frame(frame.rgba, {});
        } else if (frame.width != share.width || frame.height != share.height) {
          share.error = kEngineFrames + std::string("size changed");
          break;
        } else {
          share.counts->add_frame(frame.rgba, share.last);
        }
        if (std::fwrite(frame.rgba.data(), 1, frame.rgba.size(), share.store.get()) !=
            frame.rgba.size()) {
          share.error = kEngineStore;
          break;
        }
        std::swap(share.last, frame.rgba);
        ++share.frames;
        std::lock_guard lock(progress->first);
        ++progress->second;
        report(kFirstPassShare * std::min(1.0, static_cast<double>(progress->second) / expected));
      }
      read->push({k, std::move(share)});
    }).detach();

    auto args = build_conversion_args(options, "pipe:1", start, duration, shares[k]);
    asio::co_spawn(
        app.executor(),
        [&app, &run, runs, k, args = std::move(args), duration, out = std::move(pipe->write_end),
         share_stop = shares_stop.get_token(),
         running = app.tasks().start()]() mutable -> asio::awaitable<void> {
          ShareRun result{k, std::unexpected(ExportFailure{})};
          std::function<void(double)> no_progress = [](double) {};
          UniqueFd no_input;
          try {
            result.outcome = co_await run_export_child(
                app, run, std::move(args), duration, no_progress, share_stop, true,
                RenderWeight::part, std::move(no_input), std::move(out));
          } catch (const std::exception& e) {
            result.outcome = std::unexpected(conversion_failure(e.what()));
          }
          runs->push(std::move(result));
        },
        asio::detached);
  }

  // Every share is awaited, even after a failure, so that no ffmpeg still writes into a pipe
  // whose frames are about to be dropped.
  bool whole_again = false;
  std::vector<std::optional<ExportChildLog>> logs(count);
  for (std::size_t done = 0; done < count; ++done) {
    auto result = co_await runs->async_pop(asio::use_awaitable);
    if (!result) continue;
    if (result->outcome && !result->outcome->damaged_decode) {
      logs[result->index] = std::move(*result->outcome);
      continue;
    }
    whole_again = true;
    shares_stop.request_stop();
  }
  std::vector<Share> read_shares(count);
  for (std::size_t done = 0; done < count; ++done) {
    auto result = co_await read->async_pop(asio::use_awaitable);
    if (result) read_shares[result->first] = std::move(result->second);
  }
  if (whole_again || run.cancelled() || stop.stop_requested()) co_return std::nullopt;

  // The shares must hold the frames planned: each before the last exactly its count.
  std::uint64_t frames = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const Share& share = read_shares[k];
    if (!share.error.empty() || share.frames == 0 || share.width != read_shares[0].width ||
        share.height != read_shares[0].height)
      co_return std::nullopt;
    if (k + 1 < count && share.frames != shares[k].frame_count.value_or(0)) co_return std::nullopt;
    frames += share.frames;
  }
  gif::ColourCounts& counts = *read_shares[0].counts;
  for (std::size_t k = 1; k < count; ++k) {
    read_shares[k].counts->add_frame(read_shares[k].first, read_shares[k - 1].last);
    counts.merge(*read_shares[k].counts);
    read_shares[k].counts.reset();
  }
  gif::GifEncoderSettings sized = settings;
  sized.width = read_shares[0].width;
  sized.height = read_shares[0].height;
  FirstPass pass;
  pass.encoder = std::make_shared<gif::GifEncoder>(sized);
  pass.encoder->add_counted(counts, frames);
  read_shares[0].counts.reset();
  if (logs[0] && logs[0]->first_frame_time)
    pass.encoder->set_first_grid_point(static_cast<std::uint64_t>(
        std::max(0L, std::lround(*logs[0]->first_frame_time * settings.fps))));
  for (auto& share : read_shares) {
    pass.stores.push_back(std::move(share.store));
    pass.store_files.push_back(std::move(share.store_file));
  }
  if (logs.back()) pass.tail = logs.back()->tail;
  co_return pass;
}

// The first pass in one run of ffmpeg.
asio::awaitable<std::expected<FirstPass, ExportFailure>> read_in_one_run(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const fs::path& dir, double start, double duration, RenderPart part,
    gif::GifEncoderSettings settings, std::function<void(double)> report, std::stop_token stop) {
  auto pipe = make_pipe();
  if (!pipe) co_return std::unexpected(conversion_failure(pipe.error()));
  auto store_file =
      std::make_unique<TempFile>(dir / temp_file_name(next_temp_number(), "-frames.rgba"));
  // Shared with the reader thread, which may outlive a coroutine torn down while it waits.
  auto store =
      std::shared_ptr<std::FILE>(std::fopen(store_file->path().c_str(), "w+b"), FileCloser{});
  if (!store) co_return std::unexpected(conversion_failure(kEngineStore));

  const double expected = std::max(1.0, std::floor(duration * render_fps(options.fps) + 1e-6));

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

  part.kind = RenderPart::PamFrames{};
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
  if (!first->error.empty()) co_return std::unexpected(conversion_failure(first->error));
  if (first->frames == 0) co_return std::unexpected(conversion_failure(decoded->tail));

  FirstPass pass;
  pass.encoder = std::shared_ptr<gif::GifEncoder>(std::move(first->encoder));
  if (decoded->first_frame_time)
    pass.encoder->set_first_grid_point(static_cast<std::uint64_t>(
        std::max(0L, std::lround(*decoded->first_frame_time * settings.fps))));
  pass.stores.push_back(std::move(store));
  pass.store_files.push_back(std::move(store_file));
  pass.tail = std::move(decoded->tail);
  co_return pass;
}

}  // namespace

asio::awaitable<std::expected<std::string, ExportFailure>> render_with_gif_engine(
    const AppContext& app, ConversionState::Export& run, const ExportOptions& options,
    const fs::path& output, double start, double duration, RenderPart part,
    std::function<void(double)> report, std::stop_token stop, unsigned threads) {
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(conversion_failure(dir.error()));
  gif::GifEncoderSettings settings = gif_engine_settings(options, threads);

  // Side by side where that is quicker; otherwise, or when the shares could not serve, in one
  // run.
  std::optional<FirstPass> pass;
  auto shares = co_await plan_shares(app, options, start, duration, part, threads, stop);
  if (!shares.empty())
    pass = co_await read_in_shares(app, run, options, *dir, start, duration, std::move(shares),
                                   settings, report, stop);
  if (run.cancelled() || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!pass) {
    auto one = co_await read_in_one_run(app, run, options, *dir, start, duration, part, settings,
                                        report, stop);
    if (!one) co_return std::unexpected(one.error());
    pass = std::move(*one);
  }

  // The second pass, on threads of its own, from the kept frames into the output.
  auto second_pass = [encoder = pass->encoder, stores = pass->stores, output, stop,
                      report]() -> std::expected<void, std::string> {
    for (const auto& store : stores) std::rewind(store.get());
    FilePtr out(std::fopen(output.c_str(), "wb"));
    if (!out) return std::unexpected(std::string(kEngineStore));
    std::size_t reading = 0;
    auto done = encoder->encode(
        [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
          for (; reading < stores.size(); ++reading)
            if (std::fread(buffer.data(), 1, buffer.size(), stores[reading].get()) == buffer.size())
              return true;
          return false;
        },
        out.get(), stop, [&](double r) { report(kFirstPassShare + (1 - kFirstPassShare) * r); });
    if (std::fclose(out.release()) != 0 && done) return std::unexpected(std::string(kEngineStore));
    return done;
  };
  auto written = co_await on_own_thread<std::expected<void, std::string>>(std::move(second_pass));
  if (run.cancelled() || stop.stop_requested())
    co_return std::unexpected(ExportFailure{kCancelled, true});
  if (!written) co_return std::unexpected(conversion_failure(written.error()));
  co_return pass->tail;
}

}  // namespace zelvo::core
