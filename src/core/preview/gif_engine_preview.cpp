/*
 * Previews the GIF engine in two steps: a palette made from the whole selection, then single
 * frames drawn with it. gif_engine_palette runs ffmpeg into a pipe, counts the frames on another
 * thread and stores the palette in a temporary file, kept under a key for later calls.
 * draw_gif_engine_frame reads that file back and encodes one PAM image as a GIF in memory. The two
 * must agree on the file's layout: bare gif::Rgb entries, with no header or count.
 */
#include "core/preview/gif_engine_preview.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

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
#include "core/preview/preview_palette.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/event_queue.hpp"
#include "core/process/pipe.hpp"

namespace zelvo::core {
namespace {

// What the counting thread hands back. No error with zero frames means that the stream gave no
// encoder, which the caller turns into a failure.
struct Counted {
  std::vector<gif::Rgb> palette;
  std::uint64_t frames = 0;
  std::string error;
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<const TempFile>, std::string>> gif_engine_palette(
    const AppContext& app, const ExportOptions& options, double start, double duration,
    const RenderPart& whole, std::stop_token stop) {
  // The prefix keeps this palette apart from one stored under the plain palette_key for the same
  // selection.
  const std::string key = "engine\n" + palette_key(options, start, duration, whole);
  // Looked up before a render slot is asked for, so a palette already made does not wait in the
  // queue.
  if (auto kept = app.preview_palettes().find(key)) co_return kept;

  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  auto pipe = make_pipe();
  if (!pipe) co_return std::unexpected(pipe.error());
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  RenderPart pass = whole;
  pass.kind = RenderPart::PamFrames{};
  for (auto& argument : build_conversion_args(options, "pipe:1", start, duration, pass))
    add_arg(*command, std::move(argument));
  command->stop = stop;
  // The write end is handed over rather than copied: the reader sees the end of the stream only
  // when no write end is left open.
  command->stdout_to = std::move(pipe->write_end);

  // The frames counted as the export counts them, on as many threads, on a thread of its own,
  // since it blocks on the pipe; it ends when ffmpeg closes it.
  auto counted = std::make_shared<EventQueue<Counted>>();
  auto settings = gif_engine_settings(options, parallel_renders());
  // The thread is detached and may outlive this coroutine, so it owns all it uses: the read end,
  // the settings and a share of the queue.
  std::thread([counted, fd = std::move(pipe->read_end), settings]() mutable {
    Counted result;
    if (auto frames = gif::count_pam_frames(fd.get(), settings); !frames) {
      result.error = kEngineFrames + frames.error();
    } else if (frames->encoder) {
      result.frames = frames->frames;
      result.palette = frames->encoder->palette();
    }
    // Pushed on failure as well, since the coroutine waits for exactly one result.
    counted->push(std::move(result));
  }).detach();

  // It decodes the whole selection: the bound grows with it.
  auto source = co_await describe_source(app, options.input);
  const auto limit = app.time_bounds().for_work(
      render_work(source ? &*source : nullptr, options, start, duration));
  // The thread empties the pipe while ffmpeg runs; with no reader, ffmpeg would block once the
  // pipe was full. The count is awaited even when the run failed.
  auto run = co_await run_to_completion(std::move(*command), limit);
  auto result = co_await counted->async_pop(asio::use_awaitable);
  // The causes come before their effects: a run that was stopped or timed out can also leave a cut
  // stream and a bad exit code, which would give a misleading message.
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  if (!run) co_return std::unexpected(run.error());
  if (run->timed_out) co_return std::unexpected(kSourceTimedOut);
  if (!result->error.empty()) co_return std::unexpected(result->error);
  if (run->exit_code != 0 || result->frames == 0) co_return std::unexpected(kClipEncodingFailed);

  auto file = std::make_shared<const TempFile>(
      *dir / temp_file_name(next_temp_number(), "-preview-palette.rgb"));
  std::ofstream out(file->path(), std::ios::binary);
  out.write(reinterpret_cast<const char*>(result->palette.data()),
            static_cast<std::streamsize>(result->palette.size() * sizeof(gif::Rgb)));
  // Closed before the test, because a write error may show only when the buffer is flushed. The
  // palette is kept under its key only after that.
  out.close();
  if (!out) co_return std::unexpected(std::string(kEngineStore));
  app.preview_palettes().keep(key, file);
  co_return file;
}

std::expected<std::string, std::string> draw_gif_engine_frame(const ExportOptions& options,
                                                              const TempFile& palette,
                                                              std::string_view pam) {
  auto entries = read_whole_file(palette.path());
  if (!entries) return std::unexpected(entries.error());
  // The division rounds down, so the copy below never reads past the end of the file's bytes.
  std::vector<gif::Rgb> colours(entries->size() / sizeof(gif::Rgb));
  if (colours.empty()) return std::unexpected(std::string(kClipEncodingFailed));
  std::copy_n(entries->data(), colours.size() * sizeof(gif::Rgb),
              reinterpret_cast<char*>(colours.data()));

  gif::PamReader reader(pam);
  gif::PamReader::Frame frame;
  auto read = reader.next(frame);
  if (!read) return std::unexpected(kEngineFrames + read.error());
  if (!*read) return std::unexpected(std::string(kClipEncodingFailed));
  auto settings = gif_engine_settings(options, 1);
  // The size comes from the decoded image, not the options, so that the encoder's frames match the
  // pixels copied in below.
  settings.width = frame.width;
  settings.height = frame.height;
  gif::GifEncoder encoder(settings);
  encoder.set_palette(std::move(colours));
  encoder.count(frame.rgba);

  char* bytes = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&bytes, &size);
  if (!memory) return std::unexpected(std::string(kEngineStore));
  bool given = false;
  auto done = encoder.encode(
      [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
        // The first call finds false and delivers the frame; the next finds true and reports the
        // end of the stream.
        if (std::exchange(given, true)) return false;
        std::copy(frame.rgba.begin(), frame.rgba.end(), buffer.begin());
        return true;
      },
      memory, {}, [](double) {});
  // open_memstream settles bytes and size only on a flush or close, so the stream is closed before
  // they are read. The buffer belongs to the caller and is freed before the result is tested, so a
  // failed encode releases it too.
  std::fclose(memory);
  std::string gif(bytes, size);
  std::free(bytes);
  if (!done) return std::unexpected(done.error());
  return gif;
}

}  // namespace zelvo::core
