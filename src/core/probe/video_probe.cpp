#include "core/probe/video_probe.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include <re2/re2.h>
#include <asio/use_awaitable.hpp>

#include "compat/from_chars.hpp"
#include "compat/stop_token.hpp"
#include "core/context/app_context.hpp"
#include "core/ffmpeg/ffmpeg_path.hpp"
#include "core/ffmpeg/ffmpeg_runner.hpp"
#include "core/probe/alpha_decoder.hpp"
#include "core/probe/decoded_duration.hpp"
#include "core/probe/source_description.hpp"
#include "core/process/temp_files.hpp"
#include "core/utf8.hpp"

namespace zelvo::core {
namespace {

// Anchored where ffmpeg prints each line, at its own indentation: metadata values are printed
// in the same description, but a line break inside one continues with blanks and ": ", so a
// title or comment can never start a line that these match.
struct Expressions {
  RE2 duration{R"((?m)^  Duration: (\d+):(\d+):(\d+(?:\.\d+)?))"};
  RE2 no_duration{R"((?m)^  Duration: N/A)"};
  RE2 video_stream{R"(^  Stream #.*Video: .*?, (\d{2,5})x(\d{2,5}))"};
  RE2 codec{R"(Video: (\w+))"};
  RE2 fps{R"((\d+(?:\.\d+)?) (?:fps|tbr))"};
  RE2 rotation{R"((?m)^      displaymatrix: rotation of (-?\d+(?:\.\d+)?) degrees)"};
  RE2 alpha_pixfmt{R"(\b(yuva\w*|rgba\w*|bgra|argb|abgr|gbrap\w*|ya8|ya16\w*)\b)"};
  RE2 alpha_mode{R"((?im)^ +alpha_mode *: *1)"};
  RE2 sample_aspect{R"(\[SAR (\d+):(\d+) DAR )"};
};

const Expressions& expressions() {
  static const Expressions compiled;  // once per process, then only read
  return compiled;
}

double parse_double_or_zero(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() ? value : 0.0;
}

std::optional<std::uint32_t> parse_u32(const std::string& text) {
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> first_video_stream_line(std::string_view text, const RE2& re) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (RE2::PartialMatch(line, re)) return line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

// True when one frame, decoded by `decoder` (ffmpeg's choice when empty) and written as APNG,
// has an alpha colour type.
asio::awaitable<bool> decodes_with_alpha(const AppContext& app, const std::string& path,
                                         const std::string& decoder) {
  std::uint64_t n = next_temp_number();
  auto dir = app.temp_dir().path();
  if (!dir) co_return false;
  auto command = ffmpeg_command(app);
  if (!command) co_return false;
  TempFile file(*dir / temp_file_name(n, "-alpha.png"));
  for (const char* argument : {"-hide_banner", "-loglevel", "error"}) add_arg(*command, argument);
  if (!decoder.empty()) {
    add_arg(*command, "-c:v");
    add_arg(*command, decoder);
  }
  add_arg(*command, "-i");
  add_arg(*command, ffmpeg_file_arg(path));
  for (const char* argument : {"-an", "-frames:v", "1", "-c:v", "apng", "-f", "apng", "-y"})
    add_arg(*command, argument);
  add_arg(*command, ffmpeg_file_arg(file.path().string()));
  auto run = co_await run_to_completion(std::move(*command), app.time_bounds().floor());
  bool succeeded = run && run->exit_code == 0;
  auto bytes = read_whole_file(file.path());
  if (!succeeded || !bytes || bytes->size() < 26) co_return false;
  // Offset 25 is the IHDR colour type: 4 grey + alpha, 6 truecolour + alpha.
  unsigned char colour_type = static_cast<unsigned char>((*bytes)[25]);
  co_return colour_type == 4 || colour_type == 6;
}

// The name as it reaches us inside ffmpeg's log: its logger turns control bytes other than
// \b \t \n \v \f \r into "?", and the runner adds a line feed after every line.
std::string as_logged(const std::string& name) {
  std::string logged;
  for (char c : decode_utf8_lossy(name)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x08 || (byte > 0x0D && byte < 0x20)) c = '?';
    logged += c;
    if (c == '\n') logged += '\n';
  }
  return logged;
}

// ffmpeg's description of the input follows its header "Input #0, <format>, from '<name>':".
// The name is the user's and may itself read like a description ("Duration: 99:00:00.00"),
// so only what follows the header is parsed; with no header the input did not open.
std::optional<std::string_view> description_after_header(std::string_view text,
                                                         const std::string& name) {
  const std::string header = " from '" + as_logged(name) + "':";
  auto at = text.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(at + header.size());
}

}  // namespace

std::expected<VideoDescription, std::string> parse_video_description(std::string_view text) {
  const auto& re = expressions();
  VideoDescription d;

  std::string hours, minutes, seconds;
  if (RE2::PartialMatch(text, re.duration, &hours, &minutes, &seconds)) {
    d.duration = parse_double_or_zero(hours) * 3600 + parse_double_or_zero(minutes) * 60;
    d.duration += parse_double_or_zero(seconds);
  } else if (RE2::PartialMatch(text, re.no_duration)) {
    d.duration_unknown = true;
  } else {
    return std::unexpected(kUnrecognisedVideo);
  }

  auto line = first_video_stream_line(text, re.video_stream);
  if (!line) return std::unexpected(kUnrecognisedVideo);
  std::string width, height;
  RE2::PartialMatch(*line, re.video_stream, &width, &height);
  auto w = parse_u32(width);
  auto h = parse_u32(height);
  if (!w || !h) return std::unexpected(kUnrecognisedVideo);
  d.width = *w;
  d.height = *h;

  // A player stretches the width by the sample aspect ratio and keeps the height.
  std::string sar_num, sar_den;
  if (RE2::PartialMatch(*line, re.sample_aspect, &sar_num, &sar_den)) {
    auto num = parse_u32(sar_num);
    auto den = parse_u32(sar_den);
    if (num && den && *num > 0 && *den > 0 && *num != *den) {
      const double shown = std::round(double(*w) * *num / *den);
      // Within the sizes ffmpeg itself prints (five digits): an absurd ratio is no shape.
      if (shown >= 1 && shown <= 99999) {
        d.width = static_cast<std::uint32_t>(shown);
        d.square_pixels = false;
      }
    }
  }

  std::string rate;
  if (RE2::PartialMatch(*line, re.fps, &rate)) {
    double value = 0;
    auto [ptr, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), value);
    if (ec == std::errc()) d.fps = value;
  }

  std::string angle;
  if (RE2::PartialMatch(text, re.rotation, &angle)) {
    double r = 0;
    auto [ptr, ec] = std::from_chars(angle.data(), angle.data() + angle.size(), r);
    if (ec == std::errc()) {
      double a = std::fabs(r);
      if (std::fabs(a - 90) < 1 || std::fabs(a - 270) < 1) std::swap(d.width, d.height);
    }
  }

  d.alpha_pixel_format = RE2::PartialMatch(*line, re.alpha_pixfmt);
  d.declared_alpha = !d.alpha_pixel_format && RE2::PartialMatch(text, re.alpha_mode);
  RE2::PartialMatch(*line, re.codec, &d.codec);
  return d;
}

void to_json(Json& json, const VideoInfo& info) {
  json = {{"duration", info.duration},  {"width", info.width},
          {"height", info.height},      {"fps", info.fps},
          {"hasAlpha", info.has_alpha}, {"alphaUnsupported", info.alpha_unsupported}};
}

asio::awaitable<std::expected<VideoDescription, std::string>> describe_video(
    const AppContext& app, const std::string& path, std::stop_token stop) {
  auto command = ffmpeg_command(app);
  if (!command) co_return std::unexpected(command.error());
  add_arg(*command, "-hide_banner");
  add_arg(*command, "-i");
  const std::string input = ffmpeg_file_arg(path);
  add_arg(*command, input);
  command->stop = std::move(stop);
  // A file that never opens (a FIFO, a stalled mount) must not hang the drop zone for ever.
  auto run = co_await run_to_completion(std::move(*command), app.time_bounds().floor());
  if (!run) co_return std::unexpected(run.error());
  if (run->timed_out) co_return std::unexpected(kSourceTimedOut);

  const std::string text = decode_utf8_lossy(run->stderr_bytes);
  auto described = description_after_header(text, input);
  if (!described) co_return std::unexpected(kUnrecognisedVideo);
  auto description = parse_video_description(*described);
  if (description)
    description->alpha_decoder =
        co_await alpha_decoder(app, description->codec, description->declared_alpha);
  co_return description;
}

asio::awaitable<std::expected<VideoInfo, std::string>> probe_video(const AppContext& app,
                                                                   std::string path) {
  auto description = co_await describe_source(app, path, true);
  if (!description) co_return std::unexpected(description.error());

  // Still PNG images and APNG animations state no duration: decoding them tells it.
  if (description->duration_unknown) {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    auto measured = co_await decoded_duration(
        app, path, app.time_bounds().for_bytes(ec ? 0.0 : static_cast<double>(bytes)));
    if (!measured) co_return std::unexpected(kUnrecognisedVideo);
    description->duration = *measured;
  }

  VideoInfo info{description->duration,
                 description->width,
                 description->height,
                 description->fps,
                 false,
                 false};
  if (description->alpha_pixel_format) {
    info.has_alpha = true;
    co_return info;
  }
  bool decoded = co_await decodes_with_alpha(app, path, description->alpha_decoder);
  info.has_alpha = decoded;
  info.alpha_unsupported = description->declared_alpha && !decoded;
  co_return info;
}

}  // namespace zelvo::core
