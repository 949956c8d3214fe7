#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "compat/stop_token.hpp"
#include "core/json.hpp"
#include "core/messages.hpp"

namespace zelvo::core {

class AppContext;

struct VideoInfo {
  double duration = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 30.0;
  bool has_alpha = false;
  bool alpha_unsupported = false;
};

// What ffmpeg's description of an input says, before the alpha decoding test.
struct VideoDescription {
  double duration = 0;
  bool duration_unknown = false;  // "Duration: N/A": the probe decodes the stream to learn it
  std::uint32_t width = 0;        // as displayed: pixel shape and rotation applied
  std::uint32_t height = 0;
  double fps = 30.0;
  bool square_pixels = true;  // the stream's sample aspect ratio is 1:1 (or not given)
  bool alpha_pixel_format = false;
  bool declared_alpha = false;  // only looked for without an alpha pixel format
  std::string codec;            // ffmpeg's name of the video stream's codec, e.g. "vp9"
  // Set by describe_video: the decoder every render of the source names, for its alpha (see
  // alpha_decoder); empty for ffmpeg's own choice.
  std::string alpha_decoder;
};

std::expected<VideoDescription, std::string> parse_video_description(std::string_view text);

// Keys in the documented order.
void to_json(Json& json, const VideoInfo& info);

// The probe's main run and its parsing: "ffmpeg -hide_banner -i <path>", nothing written.
// `stop` ends the run early (a cancelled export).
asio::awaitable<std::expected<VideoDescription, std::string>> describe_video(
    const AppContext& app, const std::string& path, std::stop_token stop = {});

asio::awaitable<std::expected<VideoInfo, std::string>> probe_video(const AppContext& app,
                                                                   std::string path);

}  // namespace zelvo::core
