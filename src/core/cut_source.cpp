/*
 * Copies the first video stream of an input into ffmpeg's null muxer and takes whatever ffmpeg
 * prints at error level as the sign of a cut-off picture. A run that gives no result counts as not
 * cut.
 */
#include "core/cut_source.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/ffmpeg_path.hpp"
#include "core/ffmpeg_runner.hpp"

namespace zelvo::core {

using namespace std::chrono_literals;

asio::awaitable<bool> picture_cut_short(const AppContext& app, const std::string& input,
                                        double from, std::stop_token stop) {
  auto command = ffmpeg_command(app);
  if (!command) co_return false;
  for (const char* argument : {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss"})
    add_arg(*command, argument);
  // Reading begins half a second early, but not before the file: `from` 0.2 gives "0.000".
  add_arg(*command, fmt::format("{:.3f}", std::max(0.0, from - 0.5)));
  add_arg(*command, "-i");
  add_arg(*command, ffmpeg_file_arg(input));
  for (const char* argument : {"-map", "0:v:0", "-c", "copy", "-f", "null", "-"})
    add_arg(*command, argument);
  command->stop = std::move(stop);
  // Packets are copied, not decoded: even a long rest of the file goes by in seconds.
  auto run = co_await run_to_completion(std::move(*command), 60s);
  co_return run && !run->stderr_bytes.empty();
}

}  // namespace zelvo::core
