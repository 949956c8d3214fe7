#include "core/probe/shown_frame.hpp"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "compat/from_chars.hpp"
#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/options/export_options.hpp"
#include "core/options/render_settings.hpp"
#include "core/probe/render_work.hpp"
#include "core/probe/source_description.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// A lookup decodes, and filters nothing: from the file's start at worst, up to `upto`.
asio::awaitable<TimeBounds::Duration> lookup_time_limit(const AppContext& app,
                                                        const std::string& input, double upto) {
  auto source = co_await describe_source(app, input);
  co_return app.time_bounds().for_work(
      render_work(source ? &*source : nullptr, ExportOptions{}, render_time(upto), 0));
}

// Looked back step by step: most files need the first, a video that ends long before its
// audio the last; what lies further back is no longer the end of the same picture.
constexpr double kLookBack[] = {1.0, 5.0, 30.0};

// The timestamps of the frames decoded from `from` on for `length` seconds, relative to
// `from`, as showinfo prints them; the largest one not after `upto` is kept.
asio::awaitable<std::optional<double>> last_frame_in(const AppContext& app,
                                                     const std::string& input, double from,
                                                     double length, double upto,
                                                     std::stop_token stop) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::nullopt;
  command->stop = stop;
  for (std::string argument :
       {std::string("-hide_banner"), std::string("-nostats"), std::string("-ss"),
        fmt::format("{:.3f}", from), std::string("-t"), fmt::format("{:.3f}", length),
        std::string("-i"), ffmpeg_file_arg(input), std::string("-an"), std::string("-map"),
        std::string("0:v:0"), std::string("-vf"), std::string("showinfo"), std::string("-f"),
        std::string("null"), std::string("-")})
    add_arg(*command, std::move(argument));
  const auto limit = co_await lookup_time_limit(app, input, from + length);
  auto run = co_await run_to_completion(std::move(*command), limit);
  if (!run) co_return std::nullopt;

  static const RE2 pts_time(R"(\] n: *\d+ pts: *-?\d+ pts_time:(-?[0-9.e+-]+))");
  const std::string text = decode_utf8_lossy(run->stderr_bytes);
  re2::StringPiece rest(text);
  std::string value;
  std::optional<double> last;
  while (RE2::FindAndConsume(&rest, pts_time, &value)) {
    double t = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
    if (ec != std::errc() || !std::isfinite(t)) continue;
    if (from + t <= upto + 0.0005 && (!last || t > *last)) last = t;
  }
  if (!last) co_return std::nullopt;
  co_return from + *last;
}

}  // namespace

asio::awaitable<std::optional<double>> shown_frame_start(const AppContext& app,
                                                         const std::string& input, double time,
                                                         std::stop_token stop) {
  const double at = render_time(time);
  for (double back : kLookBack) {
    if (stop.stop_requested()) break;
    const double from = std::max(at - back, 0.0);
    // A millisecond past `time` so a frame starting exactly there is decoded too.
    auto found = co_await last_frame_in(app, input, from, at - from + 0.002, at, stop);
    if (found) {
      // A whole millisecond earlier, as the seek is written in milliseconds and ffmpeg drops
      // a frame that starts a tick before it. showinfo prints six significant digits, so
      // times past 1000 s get a few milliseconds more. Either way the frame before this one
      // starts a whole frame earlier and is still dropped.
      const double margin = *found >= 1000 ? 0.006 : 0.001;
      co_return std::max(std::floor(*found * 1000) / 1000 - margin, 0.0);
    }
    if (from == 0) break;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<double>> first_frame_after(const AppContext& app,
                                                         const std::string& input, double start,
                                                         std::stop_token stop) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::nullopt;
  // The seek written as a render writes it, so the same frame comes first.
  for (std::string argument :
       {std::string("-hide_banner"), std::string("-nostats"), std::string("-ss"),
        fmt::format("{:.3f}", start > 0 ? start : 0.0), std::string("-i"), ffmpeg_file_arg(input),
        std::string("-an"), std::string("-map"), std::string("0:v:0"), std::string("-vf"),
        std::string("showinfo"), std::string("-frames:v"), std::string("1"), std::string("-f"),
        std::string("null"), std::string("-")})
    add_arg(*command, std::move(argument));
  command->stop = stop;
  // The first frame after the seek lies within the furthest look back of it.
  const auto limit = co_await lookup_time_limit(app, input, start + std::end(kLookBack)[-1]);
  auto run = co_await run_to_completion(std::move(*command), limit);
  if (!run || run->exit_code != 0) co_return std::nullopt;
  static const RE2 pts_time(R"(\] n: *0 pts: *-?\d+ pts_time:(-?[0-9.e+-]+))");
  std::string value;
  if (!RE2::PartialMatch(decode_utf8_lossy(run->stderr_bytes), pts_time, &value))
    co_return std::nullopt;
  double t = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
  if (ec != std::errc() || !std::isfinite(t) || t < 0) co_return std::nullopt;
  co_return t;
}

bool holds_no_frame(std::size_t size) {
  return size <= 8;  // nothing, or the 8-byte PNG signature alone
}

bool holds_no_frame_at(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return !error && holds_no_frame(size);
}

bool found_no_frame(std::optional<int> exit_code, std::optional<std::size_t> size) {
  if (!exit_code) return false;
  if (*exit_code == 0) return !size || holds_no_frame(*size);
  return size && *size > 0 && holds_no_frame(*size);
}

}  // namespace zelvo::core
