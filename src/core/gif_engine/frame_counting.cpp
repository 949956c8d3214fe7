/*
 * Feeds each frame of a PAM stream to an encoder for colour counting.
 */
#include "core/gif_engine/frame_counting.hpp"

#include "core/gif_engine/pam_reader.hpp"

namespace zelvo::core::gif {

std::expected<CountedFrames, std::string> count_pam_frames(int fd, GifEncoderSettings settings) {
  CountedFrames counted;
  PamReader reader(fd);
  PamReader::Frame frame;
  for (;;) {
    auto more = reader.next(frame);
    if (!more) return std::unexpected(more.error());
    if (!*more) return counted;
    // The encoder has to wait for the first frame, which gives its size. A stream without frames
    // thus returns a null encoder and a count of 0, not an error.
    if (!counted.encoder) {
      settings.width = frame.width;
      settings.height = frame.height;
      counted.encoder = std::make_unique<GifEncoder>(settings);
    } else if (frame.width != settings.width || frame.height != settings.height) {
      return std::unexpected(std::string("size changed"));
    }
    counted.encoder->count(frame.rgba);
    ++counted.frames;
  }
}

}  // namespace zelvo::core::gif
