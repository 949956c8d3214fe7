#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/gif_engine/lzw_encoder.hpp"

namespace zelvo::core::gif {

// One frame as it goes into the file: a rectangle of the canvas, already LZW-coded.
struct CodedFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::uint16_t delay = 0;  // centiseconds
  // What the viewer does with the rectangle before the next frame: leave it (1) or clear it to
  // the background (2).
  int disposal = 1;
  int transparent = -1;
  int min_code_size = 8;
  std::vector<std::uint8_t> lzw;
};

// The number of bits the colour table of `colours` entries takes (1 to 8), and the LZW code
// size its indices need (2 to 8).
int colour_bits(std::size_t colours);
int min_code_size_for(std::size_t colours);

// Writes a GIF through giflib: the screen with one global palette, the loop count, then one
// frame at a time in order. Any failure is kept as a text and ends the writing.
class GifWriter {
 public:
  // `loop`: -1 plays once (no loop extension), 0 forever, n that many repeats more.
  static std::expected<GifWriter, std::string> open(std::FILE* file, int width, int height,
                                                    const std::vector<Rgb>& palette, int loop);
  GifWriter(GifWriter&&) noexcept;
  GifWriter& operator=(GifWriter&&) noexcept;
  ~GifWriter();

  std::expected<void, std::string> write(const CodedFrame& frame);
  // Writes the trailer. The file is whole only once this succeeded.
  std::expected<void, std::string> close();

 private:
  struct State;
  explicit GifWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zelvo::core::gif
