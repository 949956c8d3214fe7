#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "core/gif_engine/gif_encoder.hpp"

namespace zelvo::core::gif {

struct CountedFrames {
  std::unique_ptr<GifEncoder> encoder;  // none when the stream held no frame
  std::size_t frames = 0;
};

// The engine's first pass over a stream of PAM frames read from `fd`: every frame's colours
// counted into an encoder made for the first frame's size. A frame of another size, or a
// stream that is not what ffmpeg writes, is an error text.
std::expected<CountedFrames, std::string> count_pam_frames(int fd, GifEncoderSettings settings);

}  // namespace zelvo::core::gif
