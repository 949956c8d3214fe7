#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/gif_engine/lzw_encoder.hpp"

namespace zelvo::core::gif {

// How often each colour shows in an animation, gathered frame by frame and merged across
// threads. Colours fall into buckets of 6 bits a channel that remember their mean, which keeps
// the count small and fast without losing the exact shade of a flat area.
class ColourCounts {
 public:
  ColourCounts();

  // Counts one RGBA frame: all of it when it starts a scene (the first frame, or one where
  // most of the picture changed, as at a cut), otherwise only the pixels that changed since
  // `previous`, so that what moves weighs more than a still background that every frame repeats.
  // Pixels less than half opaque are not colours of the palette.
  void add_frame(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> previous);
  void merge(const ColourCounts& other);

  struct Entry {
    Rgb colour;
    std::uint64_t count;
  };
  std::vector<Entry> entries() const;

 private:
  struct Bucket {
    std::uint64_t count = 0, r = 0, g = 0, b = 0;
  };
  void add(const std::uint8_t* pixel, std::uint64_t weight);
  std::vector<Bucket> buckets_;
};

// The palette of at most `colours` entries that libimagequant finds for the counted colours.
std::vector<Rgb> quantise_palette(const ColourCounts& counts, int colours);

}  // namespace zelvo::core::gif
