// The engine's LZW coder and GIF writer, read back by giflib's own decoder.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/gif_engine/gif_writer.hpp"
#include "core/gif_engine/lzw_encoder.hpp"

namespace zelvo::core::gif {
namespace {

// Handed to giflib as its user data. It only points at the bytes, so they must outlive the
// decoding.
struct MemoryReader {
  const std::vector<unsigned char>* bytes;
  std::size_t at = 0;
};

// Never copies past the end: with 3 bytes left and 10 asked for, it copies 3 and returns 3, and
// giflib takes the short count as a failed read.
int read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(length), reader->bytes->size() - reader->at);
  std::memcpy(out, reader->bytes->data() + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

// Writes `frames` (each width × height indices, whole) as a GIF and decodes it with giflib:
// the rasters it reads, or an empty list when it refuses the file.
std::vector<std::vector<std::uint8_t>> round_trip(
    const std::vector<std::vector<std::uint8_t>>& frames, int width, int height,
    std::size_t colours, const LossyTarget* lossy = nullptr,
    std::vector<std::uint8_t>* drawn = nullptr) {
  // The colours themselves don't matter, as only indices are compared; the palette just needs the
  // right number of entries.
  std::vector<Rgb> palette(colours);
  for (std::size_t i = 0; i < colours; ++i)
    palette[i] = Rgb{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7};
  char* buffer = nullptr;
  std::size_t size = 0;
  // The stream owns a growing buffer. Its pointer and size are reliable only after a flush or
  // close, and the caller has to free it, so both are used after fclose below.
  std::FILE* file = open_memstream(&buffer, &size);
  {
    // The inner block ends the writer's life before the file it writes to is closed.
    auto writer = GifWriter::open(file, width, height, palette, 0);
    EXPECT_TRUE(writer.has_value());
    for (const auto& indices : frames) {
      CodedFrame frame;
      frame.width = width;
      frame.height = height;
      frame.delay = 7;
      // The frame must carry the same minimum code size its data was coded with, or a decoder
      // would read codes of the wrong width.
      frame.min_code_size = min_code_size_for(colours);
      frame.lzw = encode_lzw(indices, frame.min_code_size, lossy, drawn);
      EXPECT_TRUE(writer->write(frame).has_value());
    }
    EXPECT_TRUE(writer->close().has_value());
  }
  std::fclose(file);
  std::vector<unsigned char> bytes(buffer, buffer + size);
  std::free(buffer);

  MemoryReader reader{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, read_memory, &error);
  if (!gif) return {};
  std::vector<std::vector<std::uint8_t>> decoded;
  // If giflib can't read the frames the list stays empty, so a caller's check on the number of
  // frames catches it.
  if (DGifSlurp(gif) == GIF_OK) {
    for (int i = 0; i < gif->ImageCount; ++i) {
      const SavedImage& image = gif->SavedImages[i];
      // The raster belongs to giflib and goes away with DGifCloseFile, so it is copied out first.
      decoded.emplace_back(image.RasterBits,
                           image.RasterBits + image.ImageDesc.Width * image.ImageDesc.Height);
    }
  }
  DGifCloseFile(gif, &error);
  return decoded;
}

// With a fixed seed, mt19937 gives the same numbers on every platform, so a failing case can be
// repeated.
std::vector<std::uint8_t> noise(std::size_t n, std::size_t colours, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& v : out) v = static_cast<std::uint8_t>(random() % colours);
  return out;
}

TEST(GifLzw, LosslessDecodesToExactlyTheIndices) {
  struct Case {
    std::string name;
    int width, height;
    std::size_t colours;
    std::vector<std::uint8_t> indices;
  };
  std::vector<Case> cases{
      {"one pixel", 1, 1, 2, {1}},
      {"two colours, the smallest code size", 17, 5, 2, noise(85, 2, 1)},
      {"one flat colour: strings of every length", 64, 64, 4, std::vector<std::uint8_t>(4096, 3)},
      {"noise over 256 colours fills the table again and again", 301, 203, 256,
       noise(301 * 203, 256, 2)},
      {"noise over 16 colours", 640, 48, 16, noise(640 * 48, 16, 3)},
      {"an odd palette size", 33, 31, 5, noise(33 * 31, 5, 4)},
  };
  // Long runs broken by single pixels: a table that grows to every width.
  std::vector<std::uint8_t> runs(200 * 150);
  // Values change every 500 pixels, and each 97th pixel breaks the run: pixel 97 is 97 among
  // zeros, and from pixel 500 the run is of ones.
  for (std::size_t i = 0; i < runs.size(); ++i) runs[i] = (i % 97 == 0) ? i % 256 : (i / 500) % 256;
  cases.push_back({"runs over 256 colours", 200, 150, 256, runs});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is written twice, so anything the coder or writer carried over from the first
    // image would show in the second.
    auto decoded = round_trip({c.indices, c.indices}, c.width, c.height, c.colours);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], c.indices);
    EXPECT_EQ(decoded[1], c.indices);
  }
}

TEST(GifLzw, LossyStaysWithinItsBoundAndShrinksGrain) {
  // A grey ramp with grain over a palette of close greys.
  const int width = 160, height = 120;
  // 64 greys, 0 to 252 in steps of 4, which is what the code size of 6 below can index.
  std::vector<Rgb> palette;
  for (int i = 0; i < 64; ++i)
    palette.push_back(Rgb{static_cast<std::uint8_t>(4 * i), static_cast<std::uint8_t>(4 * i),
                          static_cast<std::uint8_t>(4 * i)});
  std::mt19937 random(5);
  std::vector<std::uint8_t> indices(width * height);
  std::vector<Rgb> wanted(indices.size());
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Adds -4 to +4 to the ramp. At the left edge that can go below zero, so it is clamped.
      const int grey = std::clamp(x + static_cast<int>(random() % 9) - 4, 0, 255);
      const std::size_t at = static_cast<std::size_t>(y) * width + x;
      // Picks the nearest grey: 10 gives (10 + 2) / 4 = 3, which is palette grey 12. The wanted
      // colour stays 10, so the error is measured from the source and not from the palette's
      // rounding.
      indices[at] = static_cast<std::uint8_t>(std::min(63, (grey + 2) / 4));
      wanted[at] = Rgb{static_cast<std::uint8_t>(grey), static_cast<std::uint8_t>(grey),
                       static_cast<std::uint8_t>(grey)};
    }
  const auto lossless = encode_lzw(indices, 6);
  for (int bound : {0, 7 * 36, 7 * 144}) {
    SCOPED_TRACE(bound);
    LossyTarget lossy;
    lossy.wanted = wanted;
    lossy.palette = palette;
    lossy.max_error = bound;
    std::vector<std::uint8_t> drawn;
    const auto coded = encode_lzw(indices, 6, &lossy, &drawn);
    // What the encoder says it drew is what a decoder reads back.
    auto decoded = round_trip({}, width, height, 64);  // the writer works with no frame too
    EXPECT_TRUE(decoded.empty());
    std::vector<std::vector<std::uint8_t>> one{indices};
    std::vector<std::uint8_t> drawn_again;
    // Codes the same indices a second time, now inside a GIF, and compares the decoder's raster
    // with the indices that this run reported as drawn.
    decoded = round_trip(one, width, height, 64, &lossy, &drawn_again);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0], drawn_again);
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      // An index left alone may already miss the wanted colour, as 10 drawn as 12 does, and would
      // break a bound of 0. The bound applies only to pixels the lossy coder changed.
      if (drawn[i] == indices[i]) continue;
      ASSERT_LE(colour_error(palette[drawn[i]], wanted[i]), bound) << "pixel " << i;
    }
    // A bound of 0 has to give the lossless bytes exactly; the wider ones must save more than a
    // fifth.
    if (bound == 0) {
      EXPECT_EQ(coded, lossless);
    } else {
      EXPECT_LT(coded.size(), lossless.size() * 8 / 10);
    }
  }
}

}  // namespace
}  // namespace zelvo::core::gif
