#include "core/render/conversion_args.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

#include <fmt/format.h>

#include "compat/from_chars.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/options/render_settings.hpp"

namespace zelvo::core {
namespace {

// Three decimals, never an exponent, and never "-0.000".
std::string seconds_text(double seconds) {
  auto text = fmt::format("{:.3f}", seconds);
  if (text == "-0.000") text = "0.000";
  return text;
}

// Compared whole and case-sensitively; anything unknown gets the page's default.
std::string_view dither_setting(const std::string& dither) {
  if (dither == "none") return "none";
  if (dither == "bayer") return "bayer:bayer_scale=3";
  if (dither == "sierra2") return "sierra2";
  if (dither == "floyd_steinberg") return "floyd_steinberg";
  return "sierra2_4a";
}

// Milliseconds of a three-decimal text, so that offsets added to it stay exact.
std::int64_t milliseconds(const std::string& seconds) {
  std::string digits;
  for (char c : seconds)
    if (c != '.') digits += c;
  return std::stoll(digits);
}

std::string milliseconds_text(std::int64_t ms) {
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// The APNG encoder models a frame area disposed to the background as all-zero pixels, where
// viewers clear it to transparent black. In RGBA the two agree; elsewhere they must never be
// told apart, or what the encoder leaves standing there vanishes from later frames.
//
// In a palette, zero is index 0: paletteuse moves the transparent entry to index 255 and
// sorts the others by colour, so index 0 would be the darkest opaque colour. A second
// transparent entry, black and so sorted first, makes index 0 transparent and leaves it to no
// pixel. It takes the place of palettegen's own transparent entry and of the padding before it
// (255 allows one colour fewer, so entry 254 repeats entry 253); opaque pure black becomes
// (0,0,1) so that it cannot tie with it. The palette has these two entries even without
// transparency: they are what the encoder needs, and no pixel is drawn with them.
constexpr std::string_view kApngPalette =
    "palettegen=max_colors=255:reserve_transparent=1:stats_mode=diff,lutrgb=b='max(val,1)',"
    "split[pal][pal_end];[pal]crop=16:15:0:0[pal_rows];"
    "[pal_end]crop=14:1:0:15,pad=16:1:0:0:black@0[pal_tail];[pal_rows][pal_tail]vstack";

// In RGB without alpha, zero is pure black: it becomes (0,0,1), so no pixel is all zero.
constexpr std::string_view kOpaqueRgb = ",format=rgb24,lutrgb=b='max(val,1)'";

// palettegen's diff mode counts a pixel's colour when the pixel changes, so each colour a
// pixel holds counts once, except those still standing at the end: a flat picture after a cut
// would never reach the palette. A last frame unlike every pixel (transparent black, which no
// opaque pixel is) makes them count too, once, as the first frame counts.
constexpr std::string_view kCountLastPicture = "tpad=stop=1:color=black@0,";

std::string palettegen(const ExportOptions& options) {
  if (options.format == OutputFormat::gif)
    return fmt::format("{}palettegen=max_colors={}:stats_mode=diff", kCountLastPicture,
                       render_colors(options.colors));
  return fmt::format("{}{}", kCountLastPicture, kApngPalette);
}

std::string paletteuse(const ExportOptions& options) {
  if (options.format == OutputFormat::gif)
    return fmt::format("paletteuse=dither={}:diff_mode=rectangle", dither_setting(options.dither));
  return "paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle";
}

bool uses_palette(const ExportOptions& options) {
  return options.format == OutputFormat::gif || options.apng_palette;
}

// The graph of a render over frames decoded and scaled beforehand, in the format the palette
// filters or the full-colour encoder take: the palette pass over the frames piped to it, or a
// part encoding its file (mapped onto the palette when there is one), after the end of the file
// before (the lead it renders too) when it has two.
std::string frame_files_graph(const ExportOptions& options, const RenderPart& part) {
  if (part.is<RenderPart::PaletteImage>()) return "[0:v]showinfo=checksum=0," + palettegen(options);
  const std::size_t palette_input = part.frame_files.size();
  std::string stretch = "[0:v]";
  if (palette_input == 2) {
    const std::uint32_t fps = render_fps(options.fps);
    const std::uint32_t from = part.first_frame - std::min(part.kept_lead, part.first_frame);
    // The files keep the grid's timestamps: the lead is the end of the file before, from its
    // grid point on, and the two are counted anew from there so that they meet without a gap.
    stretch = fmt::format(
        "[0:v]settb=1/{0},trim=start_pts={1}[lead];[1:v]settb=1/{0}[own];"
        "[lead][own]concat=n=2:v=1:a=0,settb=1/{0},setpts=N+{1}[b];[b]",
        fps, from);
  }
  if (!uses_palette(options)) return stretch + "null";
  return stretch + fmt::format("[{}:v]", palette_input) + paletteuse(options);
}

std::string filter_graph(const ExportOptions& options, const RenderPart& part, double duration) {
  if (!part.frame_files.empty() || part.frames_from_stdin) return frame_files_graph(options, part);
  std::string graph;
  if (part.source_end) graph = fmt::format("trim=end={:.6f},", *part.source_end);
  const std::uint32_t fps = render_fps(options.fps);
  graph += fmt::format("fps={}{}", fps, part.keep_last_frame ? ":eof_action=pass" : "");
  if (part.first_frame > 0 || part.frame_count) {
    // Cut on the grid's timestamps, before the costly scale. They are those of one run: the
    // input's timestamps count from the selection's start (see build_conversion_args).
    const std::uint32_t from = part.first_frame - std::min(part.kept_lead, part.first_frame);
    std::string cut;
    if (from > 0) cut = fmt::format("start_pts={}", from);
    std::optional<std::uint64_t> end;
    if (part.frame_count)
      end = std::uint64_t{part.first_frame} + *part.frame_count;
    else if (!part.source_end)
      end = static_cast<std::uint64_t>(std::max(std::floor(duration * fps + 1e-6), 0.0));
    if (end) cut += fmt::format("{}end_pts={}", cut.empty() ? "" : ":", *end);
    if (!cut.empty()) graph += ",trim=" + cut;
  }
  if (part.square_pixels) {
    graph += fmt::format(",scale={}:-2:flags=lanczos", render_width(options.width));
  } else {
    // The height of the displayed shape (dar includes the pixel shape), even as -2 makes it.
    graph += fmt::format(",scale={0}:round({0}/dar/2)*2:flags=lanczos,setsar=1",
                         render_width(options.width));
  }
  // The APNG palette's transparent entries must stay unused: a source's alpha goes first.
  if (options.format == OutputFormat::apng && options.apng_palette && !options.keep_alpha)
    graph += ",format=rgb24";
  // palettegen answers only at the end, and ffmpeg reports no progress until then; showinfo
  // logs each frame as it goes by, which is the pass's progress.
  if (part.is<RenderPart::PaletteImage>())
    return graph + ",showinfo=checksum=0," + palettegen(options);
  // Our engine learns from the log where on the grid the first frame lies, which its delays
  // count from.
  if (part.is<RenderPart::PamFrames>()) return graph + ",showinfo=checksum=0,format=rgba";
  const std::string full_colour = options.keep_alpha ? ",format=rgba" : std::string(kOpaqueRgb);
  if (part.is<RenderPart::DecodedFrames>()) {
    // What the full-colour encoder takes, or the format palettegen and paletteuse ask the scale
    // for (RGB32 on this machine's byte order), with a copy for the palette pass.
    if (!uses_palette(options)) return graph + full_colour + "[files]";
    return graph + ",format=bgra,split[files][stream]";
  }
  if (!uses_palette(options)) return graph + full_colour;
  if (part.is<RenderPart::OntoPalette>())
    return "[0:v]" + graph + "[b];[b][1:v]" + paletteuse(options);
  return graph + ",split[a][b];[a]" + palettegen(options) + "[p];[b][p]" + paletteuse(options);
}

}  // namespace

std::uint32_t frame_grid_step(std::uint32_t fps) {
  const std::uint32_t f = render_fps(fps);
  return f / std::gcd(f, 100u);
}

std::vector<std::string> build_conversion_args(const ExportOptions& options,
                                               const std::string& destination, double start,
                                               double duration, const RenderPart& part) {
  std::string seek_text = seconds_text(render_time(start));
  std::string duration_text = seconds_text(render_time(duration));
  const std::uint32_t skipped = part.first_frame - part.lead_frames;
  // Milliseconds from the selection's start to the seek.
  std::int64_t offset = 0;
  if (skipped > 0 || part.frame_count) {
    // On the centisecond grid these are whole milliseconds, so the text loses nothing.
    const std::int64_t fps = render_fps(options.fps);
    offset = std::int64_t{skipped} * 1000 / fps;
    // Counted from the first frame kept after the selection's start (see below), at or before
    // the seek: a few frames more than kept, so that the last kept one is not cut at the
    // input's end, or past the end of the selection, where the graph cuts.
    std::int64_t length = milliseconds(duration_text);
    if (part.frame_count) {
      const std::int64_t frames = std::int64_t{part.first_frame} + *part.frame_count + 3;
      length = std::min(length, (frames * 1000 + fps - 1) / fps);
    } else if (skipped > 0) {
      length += 1000;
    }
    seek_text = milliseconds_text(milliseconds(seek_text) + offset);
    duration_text = milliseconds_text(std::max<std::int64_t>(length, 1));
  }
  std::vector<std::string> args{"-hide_banner", "-nostats"};
  if (part.frames_from_stdin) {
    args.insert(args.end(), {"-f", "nut", "-i", "pipe:0"});
  } else if (part.frame_files.empty()) {
    if (part.decode_threads > 0)
      args.insert(args.end(), {"-threads", std::to_string(part.decode_threads)});
    if (!options.video_decoder.empty()) args.insert(args.end(), {"-c:v", options.video_decoder});
    args.insert(args.end(), {"-ss", seek_text});
    std::int64_t lead_ms = 0;
    if (part.decode_lead > 0) {
      const std::int64_t seek_ms = milliseconds(seek_text);
      lead_ms = std::min(
          seek_ms, static_cast<std::int64_t>(std::round(std::min(part.decode_lead, 1e9) * 1000)));
      if (lead_ms > 0) {
        // The offset is applied before ffmpeg drops what lies before the seek point, so the
        // two together keep what "-ss" at the start alone keeps, having decoded from earlier.
        args.back() = milliseconds_text(seek_ms - lead_ms);
        args.insert(args.end(), {"-itsoffset", "-" + milliseconds_text(lead_ms)});
      }
    }
    args.insert(args.end(), {"-t", duration_text});
    if (offset > 0) {
      // A share sought after the selection's start: its timestamps count from that start, the
      // same microseconds one run subtracts, so that the frame rate filter rounds each frame to
      // the grid point one run does (an offset of its own, rounded to the stream's time base,
      // moves frames that lie half a grid step apart). Frames from the selection's start on are
      // kept, those decoded before the seek too; the graph cuts on the grid. Given after "-t",
      // this one replaces the lead's offset, which the check of a clean decode reads alone.
      const std::int64_t shift = offset - lead_ms;
      args.insert(args.end(), {"-itsoffset", (shift < 0 ? "-" : "") +
                                                 milliseconds_text(shift < 0 ? -shift : shift)});
    }
    args.insert(args.end(), {"-i", ffmpeg_file_arg(options.input)});
  } else {
    // Our own files, whose container is named rather than guessed. Their timestamps are the
    // grid's, kept as written rather than counted from each file's first frame.
    args.push_back("-copyts");
    for (const auto& file : part.frame_files)
      args.insert(args.end(), {"-f", "nut", "-i", ffmpeg_file_arg(file)});
  }
  const auto* onto = std::get_if<RenderPart::OntoPalette>(&part.kind);
  if (onto && uses_palette(options))
    args.insert(args.end(), {"-i", ffmpeg_file_arg(onto->palette)});
  args.insert(args.end(), {"-an", "-filter_complex", filter_graph(options, part, duration)});
  if (const auto* frames = std::get_if<RenderPart::DecodedFrames>(&part.kind)) {
    // Grid points on the centisecond grid: their times are exact in the muxer's microseconds.
    const std::uint32_t fps = render_fps(options.fps);
    std::string starts;
    for (auto frame : frames->file_starts) {
      const std::uint64_t cs = std::uint64_t{frame} * 100 / fps;
      starts += fmt::format("{}{}.{:02}", starts.empty() ? "" : ",", cs / 100, cs % 100);
    }
    // Every frame is a key frame, so each file starts exactly at its grid point, and keeps the
    // grid's timestamps. Each frame is written once, as the pipe's copy is: the default sync
    // would pad the gap before a first frame that comes a grid point late.
    args.insert(args.end(), {"-map", "[files]", "-c:v", "rawvideo", "-fps_mode", "passthrough",
                             "-f", "segment", "-segment_format", "nut"});
    // Without a start after the first, one file holds them all.
    if (!starts.empty()) args.insert(args.end(), {"-segment_times", starts});
    args.insert(args.end(), {"-y", ffmpeg_file_arg(destination)});
    if (uses_palette(options))
      args.insert(args.end(), {"-map", "[stream]", "-c:v", "rawvideo", "-fps_mode", "passthrough",
                               "-f", "nut", "pipe:1"});
    return args;
  }
  if (part.is<RenderPart::PamFrames>()) {
    // The frames as the graph gives them: a muxer without timestamps would otherwise pad the
    // gap before a first frame that comes a grid point late.
    args.insert(args.end(), {"-c:v", "pam", "-fps_mode", "passthrough", "-f", "image2pipe", "-y",
                             destination == "pipe:1" ? destination : ffmpeg_file_arg(destination)});
    return args;
  }
  if (part.is<RenderPart::PaletteImage>()) {
    // One still image into our own file.
    args.insert(args.end(), {"-f", "image2"});
  } else if (options.format == OutputFormat::gif) {
    // The container is named, never guessed from the destination's name: "a.mp4" must not
    // become an MP4, nor "p%d.gif" a numbered sequence, nor "l.m3u8" a playlist.
    args.insert(args.end(), {"-loop", std::to_string(render_gif_loop(options.loop_count))});
    if (part.final_delay)
      args.insert(args.end(), {"-final_delay", std::to_string(*part.final_delay)});
    args.insert(args.end(), {"-f", "gif"});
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

std::optional<double> frame_log_time(std::string_view line) {
  if (!line.starts_with("[Parsed_showinfo_") || line.find("] n:") == std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kKey = "pts_time:";
  const auto at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = line.data() + at + kKey.size();
  double seconds = 0;
  auto [end, ec] = std::from_chars(begin, line.data() + line.size(), seconds);
  if (ec != std::errc() || end == begin || !std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

void insert_before_output(std::vector<std::string>& args, std::string first, std::string second) {
  assert(args.size() >= 2);
  const auto at = std::prev(args.end(), 2);
  const auto inserted = args.insert(at, std::move(first));
  args.insert(std::next(inserted), std::move(second));
}

}  // namespace zelvo::core
