/*
 * Measures a video's length by having ffmpeg decode its first video stream to the null output and
 * report progress on standard output. The coroutine builds and runs the command, then passes the
 * captured text to the parser, whose last valid time becomes the result. A command that can't be
 * built or run, a non-zero exit or no positive time gives an empty optional.
 */
#include "core/probe/decoded_duration.hpp"

#include <charconv>
#include <cmath>

#include "compat/from_chars.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/text_trim.hpp"

namespace zelvo::core {

std::optional<double> last_progress_time(std::string_view progress_output) {
  constexpr std::string_view kKey = "out_time_us=";
  std::optional<double> last;
  std::size_t start = 0;
  while (start < progress_output.size()) {
    std::size_t end = progress_output.find('\n', start);
    if (end == std::string_view::npos) end = progress_output.size();
    std::string_view line = trim(progress_output.substr(start, end - start));
    // Advanced before the checks below, so that `continue` can't meet the same line again.
    start = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    double micros = 0;
    // "2500000" gives 2.5 s; a value that is rejected leaves the earlier `last` in place.
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), micros);
    // ffmpeg writes "N/A" before the first frame; a negative time is no duration either.
    if (ec == std::errc() && ptr == line.data() + line.size() && std::isfinite(micros) &&
        micros >= 0)
      last = micros / 1'000'000.0;
  }
  return last;
}

asio::awaitable<std::optional<double>> decoded_duration(const AppContext& app,
                                                        const std::string& path,
                                                        std::chrono::steady_clock::duration limit) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::nullopt;
  for (const char* argument : {"-hide_banner", "-nostdin", "-loglevel", "error", "-i"})
    add_arg(*command, argument);
  add_arg(*command, ffmpeg_file_arg(path));
  for (const char* argument :
       {"-map", "0:v:0", "-an", "-f", "null", "-progress", "pipe:1", "-nostats", "-"})
    add_arg(*command, argument);
  auto run = co_await run_to_completion(std::move(*command), limit);
  if (!run || run->exit_code != 0) co_return std::nullopt;
  auto seconds = last_progress_time(run->stdout_bytes);
  // The parser accepts zero, but a zero length is no answer here.
  if (!seconds || *seconds <= 0) co_return std::nullopt;
  co_return seconds;
}

}  // namespace zelvo::core
