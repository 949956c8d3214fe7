#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace zelvo::core::gif {

// Reads PAM images one after the other from a descriptor, as ffmpeg writes frames with
// "-c:v pam -f image2pipe": each has a text header with its size, then its RGBA pixels.
class PamReader {
 public:
  explicit PamReader(int fd) : fd_(fd) {}

  struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
  };
  // The next frame into `frame`; false at the end of the stream, an error text for a stream
  // that is not what ffmpeg writes.
  std::expected<bool, std::string> next(Frame& frame);

 private:
  // Fills the buffer with at least one more byte; false at the end.
  std::expected<bool, std::string> fill();

  int fd_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(1 << 16);
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace zelvo::core::gif
