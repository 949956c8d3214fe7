#include "core/conversion_args.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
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

// Resampling and scaling, the same in every variant. A lead decoded before the start is
// dropped first, with the timestamps the input seek would have given.
std::string base_chain(const ExportOptions& options, const ConversionPlan& plan,
                       const std::string& lead) {
  std::string chain;
  if (!lead.empty()) chain = fmt::format("trim=start={0},setpts=PTS-{0}/TB,", lead);
  const auto width = clamped_width(options.width);
  chain += fmt::format("fps={}{},", clamped_fps(options.fps),
                       plan.keep_last_frame ? ":eof_action=pass" : "");
  if (plan.square_pixels) {
    chain += fmt::format("scale={}:-2:flags=lanczos", width);
  } else {
    // The height of the displayed shape (dar includes the pixel shape), even as -2 makes it.
    chain += fmt::format("scale={0}:round({0}/dar/2)*2:flags=lanczos,setsar=1", width);
  }
  return chain;
}

std::string palettegen(const ExportOptions& options) {
  if (options.format == OutputFormat::gif)
    return fmt::format("palettegen=max_colors={}:stats_mode=diff", clamped_colors(options.colors));
  return fmt::format("palettegen=max_colors=256:reserve_transparent={}:stats_mode=diff",
                     options.keep_alpha ? 1 : 0);
}

std::string paletteuse(const ExportOptions& options) {
  if (options.format == OutputFormat::gif)
    return fmt::format("paletteuse=dither={}:diff_mode=rectangle", dither_setting(options.dither));
  return "paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle";
}

std::string filter_graph(const ExportOptions& options, const ConversionPlan& plan,
                         const std::string& lead) {
  const std::string base = base_chain(options, plan, lead);
  if (!uses_palette(options)) return base + (options.keep_alpha ? ",format=rgba" : ",format=rgb24");
  switch (plan.palette_pass) {
    case PalettePass::write_palette:
      // palettegen gives nothing until the end, and ffmpeg reports no progress before every
      // output has begun, so a copy logs the time of two frames a second as they pass.
      return base + ",split[a][b];[a]" + palettegen(options) +
             ";[b]fps=2,showinfo=checksum=0,nullsink";
    case PalettePass::apply_palette:
      return "[0:v]" + base + "[x];[x][1:v]" + paletteuse(options);
    case PalettePass::whole:
      break;
  }
  return base + ",split[a][b];[a]" + palettegen(options) + "[p];[b][p]" + paletteuse(options);
}

}  // namespace

bool uses_palette(const ExportOptions& options) {
  return options.format == OutputFormat::gif || options.apng_palette;
}

std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration, const ConversionPlan& plan) {
  // Written so that -0.0 and NaN also seek from 0.
  double seek = start > 0.0 ? start : 0.0;
  std::string lead;
  if (plan.decode_lead > 0) {
    // In whole milliseconds, so that seek + lead is exactly the start the list would have had.
    const auto start_ms = std::llround(seek * 1000);
    const auto seek_ms = std::max<long long>(start_ms - std::llround(plan.decode_lead * 1000), 0);
    if (seek_ms < start_ms) {
      lead = seconds_text((start_ms - seek_ms) / 1000.0);
      duration += (start_ms - seek_ms) / 1000.0;
      seek = seek_ms / 1000.0;
    }
  }
  const bool palette_only =
      uses_palette(options) && plan.palette_pass == PalettePass::write_palette;
  const bool palette_input =
      uses_palette(options) && plan.palette_pass == PalettePass::apply_palette;
  std::vector<std::string> args{
      "-hide_banner", "-nostats",
      "-ss",          seconds_text(seek),
      "-t",           seconds_text(duration),
      "-i",           ffmpeg_file_arg(options.input),
  };
  if (palette_input) args.insert(args.end(), {"-i", ffmpeg_file_arg(plan.palette_file)});
  args.insert(args.end(), {"-an", "-filter_complex", filter_graph(options, plan, lead)});
  if (palette_only) {
    args.insert(args.end(), {"-f", "image2", "-update", "1"});
  } else if (options.format == OutputFormat::gif) {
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
