#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compat/stop_token.hpp"
#include "core/gif_engine/colour_counts.hpp"
#include "core/gif_engine/lzw_encoder.hpp"

namespace zelvo::core::gif {

// The error text of an encoding that was asked to stop.
inline constexpr std::string_view kStopped = "stopped";

struct GifEncoderSettings {
  int width = 0, height = 0;
  std::uint32_t fps = 15;
  int colours = 256;  // 2 to 256, the transparent entry included
  int quality = 90;   // 1 to 100: lower gives a smaller file and a rougher picture
  bool dither = true;
  int loop = 0;  // -1 plays once, 0 forever, n repeats
  // The source has transparent pixels: each frame is drawn whole on a cleared canvas, since a
  // pixel that turns transparent cannot be drawn over what the frame before left.
  bool alpha = false;
  unsigned threads = 1;
};

// What a second pass reads: the frames of the first, in the same order, RGBA, one at a time.
// Answers false after the last frame.
using FrameReader = std::function<std::expected<bool, std::string>(std::span<std::uint8_t>)>;

// Our own GIF encoder over frames that ffmpeg decoded, picked and scaled. The first pass counts
// the colours of every frame on all threads; the palette is made from the merged counts; the
// second pass maps each frame onto it and compresses frames side by side, drawing of a frame
// only what changed from what is on screen, and writes them in order. At most a few frames per
// thread are in memory at once, whatever the length.
class GifEncoder {
 public:
  explicit GifEncoder(const GifEncoderSettings& settings);
  ~GifEncoder();

  // First pass: one RGBA frame of width × height pixels, in order.
  void count(std::span<const std::uint8_t> rgba);
  std::uint64_t counted() const;
  // Adds `frames` frames whose colours were counted elsewhere (shares of the animation read
  // side by side), instead of counting them here.
  void add_counted(const ColourCounts& counts, std::uint64_t frames);

  // The palette the second pass draws with, opaque entries only: made once from the merged
  // counts, when first asked for, unless one was set.
  const std::vector<Rgb>& palette();
  // Draws with `palette` instead, as made by the counts of another encoder (a preview's frame,
  // drawn with the palette of the whole animation).
  void set_palette(std::vector<Rgb> palette);
  // The first frame lies at this point of the grid of 1 / fps, which the frames' rounded
  // delays count from, as the muxer rounds each frame's own time; 0 unless set.
  void set_first_grid_point(std::uint64_t point);

  // Second pass, into `file`. `progress` hears the share of frames written.
  std::expected<void, std::string> encode(const FrameReader& frames, std::FILE* file,
                                          std::stop_token stop,
                                          const std::function<void(double)>& progress);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The centiseconds frame `index` lasts at `fps`, as a GIF muxer rounds the frames' times: frame
// k starts at k / fps rounded to the nearest centisecond; the last lasts as long as the one
// before it.
std::uint16_t frame_delay(std::uint64_t index, std::uint64_t frames, std::uint32_t fps);

}  // namespace zelvo::core::gif
