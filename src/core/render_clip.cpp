#include "core/render_clip.hpp"

#include <chrono>

#include "core/app_context.hpp"
#include "core/base64.hpp"
#include "core/conversion_args.hpp"
#include "core/ffmpeg_runner.hpp"
#include "core/render_queue.hpp"
#include "core/temp_files.hpp"

namespace zelvo::core {
namespace {

using namespace std::chrono_literals;

// Generous: a one-second render never takes this long unless its input never ends.
constexpr auto kRenderTimeLimit = 300s;

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> render_clip(const AppContext& app,
                                                                     const ExportOptions& options,
                                                                     double start, double duration,
                                                                     bool single_frame,
                                                                     std::stop_token stop) {
  auto slot = co_await app.renders().acquire(RenderPriority::interactive, stop);
  if (!slot) co_return std::unexpected(kSuperseded);

  std::uint64_t n = next_temp_number();
  const char* extension = options.format == OutputFormat::apng ? ".png" : ".gif";
  auto dir = app.temp_dir().path();
  if (!dir) co_return std::unexpected(dir.error());
  TempFile file(*dir / temp_file_name(n, extension));

  auto args = build_conversion_args(options, file.path().string(), start, duration);
  if (single_frame) insert_before_output(args, "-frames:v", "1");
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  for (auto& argument : args) add_arg(*command, std::move(argument));
  command->stop = stop;

  auto run = co_await run_to_completion(std::move(*command), kRenderTimeLimit);
  auto bytes = read_whole_file(file.path());  // the file goes with `file`, whatever happened
  if (stop.stop_requested()) co_return std::unexpected(kSuperseded);
  if (!run) co_return std::unexpected(run.error());
  // ffmpeg can exit 0 having written nothing (no frame after the start): no render either.
  if (run->exit_code != 0 || !bytes || bytes->empty())
    co_return std::unexpected(kClipEncodingFailed);
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<std::string, std::string>> render_preview_frame(
    const AppContext& app, ExportOptions options, double time, std::stop_token stop) {
  auto bytes = co_await render_clip(app, options, time, 1.0, true, std::move(stop));
  if (!bytes) co_return std::unexpected(bytes.error());
  const char* media_type = options.format == OutputFormat::apng ? "image/png" : "image/gif";
  co_return "data:" + std::string(media_type) + ";base64," + base64_encode(*bytes);
}

}  // namespace zelvo::core
