#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::core::gif {

// Reads PAM images one after the other from a descriptor, as ffmpeg writes frames with
// "-c:v pam -f image2pipe": each has a text header with its size, then its RGBA pixels.
class PamReader {
 public:
  explicit PamReader(int fd) : fd_(fd) {}
  // Reads the images of a file already in memory.
  explicit PamReader(std::string_view bytes)
      : fd_(-1), buffer_(bytes.begin(), bytes.end()), end_(bytes.size()) {}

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
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace zelvo::core::gif
