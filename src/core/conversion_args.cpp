#include "core/conversion_args.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "core/ffmpeg_path.hpp"

namespace zelvo::core {
namespace {

// Three decimals, never an exponent, and never "-0.000".
std::string seconds_text(double seconds) {
  auto text = fmt::format("{:.3f}", seconds);
  if (text == "-0.000") text = "0.000";
  return text;
}

std::uint32_t clamped_fps(std::uint32_t fps) {
  return std::clamp<std::uint32_t>(fps, 1, 50);
}

std::uint32_t clamped_width(std::uint32_t width) {
  return std::clamp<std::uint32_t>(width, 16, 3840);
}

// palettegen refuses fewer than 4 colours, and an out-of-range setting must never fail.
std::uint32_t clamped_colors(std::uint32_t colors) {
  return std::clamp<std::uint32_t>(colors, 4, 256);
}

// The GIF muxer takes -1 (play once) to 65535; anything beyond would fail the render.
std::int32_t clamped_gif_loop(std::int32_t loop_count) {
  return std::clamp<std::int32_t>(loop_count, -1, 65535);
}

// Compared whole and case-sensitively; anything unknown gets the page's default.
std::string_view dither_setting(const std::string& dither) {
  if (dither == "none") return "none";
  if (dither == "bayer") return "bayer:bayer_scale=3";
  if (dither == "sierra2") return "sierra2";
  if (dither == "floyd_steinberg") return "floyd_steinberg";
  return "sierra2_4a";
}

std::string filter_graph(const ExportOptions& options) {
  auto graph = fmt::format("fps={},scale={}:-2:flags=lanczos", clamped_fps(options.fps),
                           clamped_width(options.width));
  if (options.format == OutputFormat::gif) {
    graph += fmt::format(
        ",split[a][b];[a]palettegen=max_colors={}:stats_mode=diff[p];"
        "[b][p]paletteuse=dither={}:diff_mode=rectangle",
        clamped_colors(options.colors), dither_setting(options.dither));
  } else if (options.apng_palette) {
    graph += fmt::format(
        ",split[a][b];[a]palettegen=max_colors=256:reserve_transparent={}:stats_mode=diff[p];"
        "[b][p]paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle",
        options.keep_alpha ? 1 : 0);
  } else {
    graph += options.keep_alpha ? ",format=rgba" : ",format=rgb24";
  }
  return graph;
}

}  // namespace

std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration) {
  // Written so that -0.0 and NaN also seek from 0.
  const double seek = start > 0.0 ? start : 0.0;
  std::vector<std::string> args{
      "-hide_banner",
      "-nostats",
      "-ss",
      seconds_text(seek),
      "-t",
      seconds_text(duration),
      "-i",
      ffmpeg_file_arg(options.input),
      "-an",
      "-filter_complex",
      filter_graph(options),
  };
  if (options.format == OutputFormat::gif) {
    // The container is named, never guessed from the destination's name: "a.mp4" must not
    // become an MP4, nor "p%d.gif" a numbered sequence, nor "l.m3u8" a playlist.
    args.insert(args.end(),
                {"-loop", std::to_string(clamped_gif_loop(options.loop_count)), "-f", "gif"});
  } else {
    args.insert(args.end(), {"-c:v", "apng"});
    if (options.apng_max_compression) {
      args.insert(args.end(), {"-pred", "mixed", "-compression_level", "9"});
    } else {
      args.insert(args.end(), {"-pred", "paeth"});
    }
    args.insert(args.end(), {"-plays", options.loop_count < 0 ? "1" : "0", "-f", "apng"});
  }
  args.insert(args.end(), {"-y", ffmpeg_file_arg(destination)});
  return args;
}

void insert_before_output(std::vector<std::string>& args, std::string first, std::string second) {
  assert(args.size() >= 2);
  const auto at = std::prev(args.end(), 2);
  const auto inserted = args.insert(at, std::move(first));
  args.insert(std::next(inserted), std::move(second));
}

}  // namespace zelvo::core
