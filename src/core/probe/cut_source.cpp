/*
 * Has ffmpeg copy the first video stream to nowhere from shortly before a given time, and takes
 * any error output as the sign of a file cut short.
 */
#include "core/probe/cut_source.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"

namespace zelvo::core {

asio::awaitable<bool> picture_cut_short(const AppContext& app, const std::string& input,
                                        double from, std::stop_token stop) {
  auto command = ffmpeg_command(app);
  if (!command) co_return false;
  for (const char* argument : {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss"})
    add_arg(*command, argument);
  // Half a second earlier than asked, but not below zero: 10.2 gives 9.700 and 0.3 gives 0.000.
  add_arg(*command, fmt::format("{:.3f}", std::max(0.0, from - 0.5)));
  add_arg(*command, "-i");
  add_arg(*command, ffmpeg_file_arg(input));
  for (const char* argument : {"-map", "0:v:0", "-c", "copy", "-f", "null", "-"})
    add_arg(*command, argument);
  command->stop = std::move(stop);
  // Packets are copied, not decoded: even a long rest of the file goes by in seconds.
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(input, ec);
  auto run = co_await run_to_completion(
      std::move(*command), app.time_bounds().for_bytes(ec ? 0.0 : static_cast<double>(bytes)));
  // At this log level an untroubled read prints nothing, so the exit code is not consulted; a run
  // that could not be made answers false.
  co_return run && !run->stderr_bytes.empty();
}

}  // namespace zelvo::core
