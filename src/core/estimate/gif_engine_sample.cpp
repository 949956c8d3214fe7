/*
 * Measures how large a GIF the in-process engine makes from a stretch of the source, by really
 * encoding it. The coroutine takes a render slot, has ffmpeg write the frames to a temporary PAM
 * file, then passes that file to a detached thread. There the frames are read twice, first to
 * build the encoder and then to feed it, with the output going to a counting stream or to the file
 * the caller wants kept. The result returns through a shared queue.
 */
#include "core/estimate/gif_engine_sample.hpp"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include <asio/use_awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/context/render_queue.hpp"
#include "core/export/gif_engine_export.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/gif_engine/frame_counting.hpp"
#include "core/gif_engine/gif_encoder.hpp"
#include "core/gif_engine/pam_reader.hpp"
#include "core/messages.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/decode_findings.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/temp_files.hpp"
#include "core/process/unique_fd.hpp"
#include "core/render/conversion_args.hpp"

namespace zelvo::core {
namespace {

// A file that only counts what is written to it.
std::FILE* open_byte_counter(std::uint64_t& count) {
  cookie_io_functions_t io{};
  // stdio calls this when its buffer is flushed, so the count is complete only once the stream is
  // closed, and the counter must outlive the stream.
  io.write = [](void* cookie, const char*, std::size_t size) -> ssize_t {
    *static_cast<std::uint64_t*>(cookie) += size;
    // Reporting fewer bytes than were offered would count as a write error.
    return static_cast<ssize_t>(size);
  };
  return fopencookie(&count, "w", io);
}

// The engine's two passes over the frames of a PAM file, on `threads` threads.
std::expected<std::uint64_t, std::string> encoded_size(const ExportOptions& options,
                                                       const std::string& frames_path,
                                                       unsigned threads,
                                                       const std::filesystem::path& keep) {
  gif::GifEncoderSettings settings = gif_engine_settings(options, threads);

  UniqueFd counting(::open(frames_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!counting) return std::unexpected(std::string(kEngineStore));
  auto counted = gif::count_pam_frames(counting.get(), settings);
  if (!counted) return std::unexpected(kEngineFrames + counted.error());
  if (!counted->encoder) return std::unexpected(std::string(kClipEncodingFailed));
  // A reference into the counting result, which therefore has to stay in scope until encoding
  // ends.
  auto& encoder = counted->encoder;

  // A second open has its own file offset, so this pass starts at the first frame wherever the
  // counting pass stopped.
  UniqueFd mapping(::open(frames_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mapping) return std::unexpected(std::string(kEngineStore));
  gif::PamReader again(mapping.get());
  gif::PamReader::Frame frame;
  std::uint64_t bytes = 0;
  std::FILE* counter = keep.empty() ? open_byte_counter(bytes) : std::fopen(keep.c_str(), "wb");
  if (!counter) return std::unexpected(std::string(kEngineStore));
  auto done = encoder->encode(
      [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
        auto more = again.next(frame);
        if (!more) return std::unexpected(kEngineFrames + more.error());
        // False ends the input. The size check also keeps the copy below within the encoder's
        // buffer.
        if (!*more || frame.rgba.size() != buffer.size()) return false;
        std::copy(frame.rgba.begin(), frame.rgba.end(), buffer.begin());
        return true;
      },
      counter, {}, [](double) {});
  // With a real file nothing adds to the byte count, so the position after the flush gives the
  // size.
  if (!keep.empty()) {
    std::fflush(counter);
    bytes = static_cast<std::uint64_t>(std::max(0L, std::ftell(counter)));
  }
  // Closing comes first in the condition so that it happens after a failed encode too; it also
  // flushes the last bytes into the counter before the count is returned.
  if (std::fclose(counter) != 0 && done) return std::unexpected(std::string(kEngineStore));
  if (!done) return std::unexpected(done.error());
  return bytes;
}

}  // namespace

asio::awaitable<std::expected<std::uint64_t, std::string>> gif_engine_sample_size(
    const AppContext& app, const ExportOptions& requested, double start, double duration,
    bool single_frame, std::stop_token stop, std::filesystem::path keep) {
  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  auto source = co_await describe_source(app, requested.input);
  ExportOptions options = requested;
  // A failed description is not fatal here: the render goes on without its hints.
  if (source) options.video_decoder = source->alpha_decoder;
  RenderPart plan;
  plan.kind = RenderPart::PamFrames{};
  if (source) plan.square_pixels = source->square_pixels;
  if (const auto known = known_decode_finding(options.input)) plan.decode_lead = known->decode_lead;

  // Shared with the encoding thread, so the frames file lasts until both are done with it.
  auto frames = std::make_shared<TempFile>(*dir / temp_file_name(next_temp_number(), ".pam"));
  auto args = build_conversion_args(options, frames->path().string(), start, duration, plan);
  if (single_frame) insert_before_output(args, "-frames:v", "1");
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  for (auto& argument : args) add_arg(*command, std::move(argument));
  command->stop = stop;
  const auto limit = app.time_bounds().for_work(
      render_work(source ? &*source : nullptr, options, start, duration));
  auto run = co_await run_to_completion(std::move(*command), limit);
  // Checked before the run's outcome, so that a cancelled ffmpeg is not reported as a failed
  // encoding.
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  if (!run) co_return std::unexpected(run.error());
  if (run->timed_out) co_return std::unexpected(std::string(kSourceTimedOut));
  if (run->exit_code != 0) co_return std::unexpected(std::string(kClipEncodingFailed));

  // On a thread of its own, as the export's second pass; the slot stays held meanwhile, since
  // the encoding keeps the cores as busy as a render.
  auto done = std::make_shared<EventQueue<std::expected<std::uint64_t, std::string>>>();
  // For example, 16 cores and 4 slots give 4 threads; 4 cores and 4 slots give 1, raised to 2, as
  // is an unknown core count of 0.
  const unsigned threads = std::max(
      2u, std::thread::hardware_concurrency() / static_cast<unsigned>(app.renders().slots()));
  // Everything is captured by value, since the detached thread may outlive this coroutine.
  std::thread([done, frames, options, threads, keep] {
    done->push(encoded_size(options, frames->path().string(), threads, keep));
  }).detach();
  auto size = co_await done->async_pop(asio::use_awaitable);
  // A stop does not interrupt the encoding; its result is awaited and then discarded.
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  co_return std::move(*size);
}

}  // namespace zelvo::core
