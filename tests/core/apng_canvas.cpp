/*
 * Turns a PNG into a list of full-size RGBA pictures, one per frame. A first pass over the chunks
 * gathers the header, palette and each frame's compressed data; a second inflates each frame,
 * undoes its row filters, converts its pixels to RGBA and draws them onto a shared canvas. The
 * canvas carries over from frame to frame, so frames must be handled in order, and one bad frame
 * makes the whole result nullopt.
 */
#include "apng_canvas.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace zelvo::test {
namespace {

// Big-endian read; the caller must ensure that four bytes exist from `at`. The cast keeps bytes
// above 127 from being sign-extended into the higher bits.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

struct FrameControl {
  std::uint32_t width = 0, height = 0, x = 0, y = 0;
  // dispose 1 clears the frame's area and 2 brings back the earlier canvas; blend 0 overwrites,
  // other values draw over.
  int dispose = 0, blend = 0;
};

struct Frame {
  FrameControl control;
  // The IDAT or fdAT payloads joined in file order, since one zlib stream may be split across many
  // chunks.
  std::string compressed;
};

std::optional<std::string> inflate_all(const std::string& compressed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::string out;
  std::array<char, 1 << 16> buffer;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  // Each round empties up to 64 KiB. A truncated stream cannot progress, so inflate returns an
  // error code and the loop ends without Z_STREAM_END.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = buffer.size();
    status = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// Undoes the per-row filters of a non-interlaced image in place; rows become `stride` bytes.
std::optional<std::string> unfilter(const std::string& data, std::uint32_t height,
                                    std::size_t stride, std::size_t bpp) {
  // Each row is stored as one filter byte plus `stride` data bytes: a 2-pixel RGBA row takes 9
  // bytes here and 8 in the output.
  if (data.size() < height * (stride + 1)) return std::nullopt;
  std::string out(height * stride, '\0');
  for (std::uint32_t row = 0; row < height; ++row) {
    const int filter = static_cast<unsigned char>(data[row * (stride + 1)]);
    const char* in = data.data() + row * (stride + 1) + 1;
    unsigned char* cur = reinterpret_cast<unsigned char*>(out.data()) + row * stride;
    // Predictions use rows already restored in `out`, not the filtered input, so rows must be
    // handled from top to bottom.
    const unsigned char* up = row > 0 ? cur - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // a, b and c are the matching bytes of the pixels to the left, above and above left;
      // neighbours outside the image count as 0.
      const int a = i >= bpp ? cur[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= bpp ? up[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4: {
          // Picks the neighbour closest to a + b - c, ties going to a, then b. With a = 10, b =
          // 20, c = 12, p is 18 and the distances are 8, 2 and 6, so b is chosen.
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return std::nullopt;
      }
      // The sum wraps modulo 256: 250 plus a predictor of 10 gives 4.
      cur[i] = static_cast<unsigned char>(static_cast<unsigned char>(in[i]) + predictor);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> composited_frames(std::string_view png) {
  if (png.size() < 8 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") return std::nullopt;
  std::uint32_t width = 0, height = 0;
  int colour_type = -1;
  std::string palette, transparency;
  std::vector<Frame> frames;
  // Once set it stays set, so it also tells whether any fcTL came before an IDAT.
  std::optional<FrameControl> pending;
  std::string still;  // the IDAT of a PNG without frame controls
  // Twelve bytes surround the data of every chunk: length, type and CRC.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::uint32_t length = be32(png, at);
    if (at + 12 + length > png.size()) return std::nullopt;
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, length);
    at += 12 + length;
    if (type == "IHDR") {
      // Byte 8 is the bit depth and byte 12 the interlace method; the unfiltering below relies on
      // whole-byte samples and rows in plain order.
      if (length < 13 || data[8] != 8 || data[12] != 0) return std::nullopt;
      width = be32(data, 0);
      height = be32(data, 4);
      colour_type = static_cast<unsigned char>(data[9]);
    } else if (type == "PLTE") {
      palette = data;
    } else if (type == "tRNS") {
      transparency = data;
    } else if (type == "fcTL" && length >= 26) {
      // The fields start after the four-byte sequence number; bytes 20 to 23 hold the delay, which
      // does not matter for the picture.
      pending = FrameControl{be32(data, 4),  be32(data, 8),   be32(data, 12),
                             be32(data, 16), data[24] & 0xff, data[25] & 0xff};
      frames.push_back({*pending, {}});
    } else if (type == "IDAT") {
      // IDAT belongs to the first frame only if its fcTL came earlier. Otherwise it is kept in
      // `still`, which is ignored when later fcTL chunks supply frames.
      if (pending && frames.size() == 1)
        frames.back().compressed += data;
      else if (!pending)
        still += data;
    } else if (type == "fdAT" && length >= 4 && !frames.empty()) {
      // The first four bytes are a sequence number and would corrupt the zlib stream.
      frames.back().compressed += data.substr(4);
    }
  }
  if (frames.empty() && !still.empty()) frames.push_back({{width, height, 0, 0, 0, 0}, still});

  std::size_t bpp = 0;
  switch (colour_type) {
    case 0:
      bpp = 1;
      break;
    case 2:
      bpp = 3;
      break;
    case 3:
      bpp = 1;
      break;
    case 6:
      bpp = 4;
      break;
    default:
      return std::nullopt;
  }
  auto rgba = [&](const unsigned char* p) -> std::array<unsigned char, 4> {
    switch (colour_type) {
      case 0:
        return {p[0], p[0], p[0], 255};
      case 2:
        return {p[0], p[1], p[2], 255};
      case 3: {
        const std::size_t i = p[0];
        // Index 5 needs palette bytes 15 to 17; an index past the end is drawn as opaque black.
        if (3 * i + 2 >= palette.size()) return {0, 0, 0, 255};
        const auto entry = [&](std::size_t k) { return static_cast<unsigned char>(palette[k]); };
        // tRNS may be shorter than the palette; the remaining entries are opaque.
        const unsigned char alpha =
            i < transparency.size() ? static_cast<unsigned char>(transparency[i]) : 255;
        return {entry(3 * i), entry(3 * i + 1), entry(3 * i + 2), alpha};
      }
      default:
        return {p[0], p[1], p[2], p[3]};
    }
  };

  std::vector<std::string> shown;
  std::string canvas(std::size_t{width} * height * 4, '\0');
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const FrameControl& f = frames[k].control;
    if (f.x + f.width > width || f.y + f.height > height) return std::nullopt;
    auto raw = inflate_all(frames[k].compressed);
    if (!raw) return std::nullopt;
    auto pixels = unfilter(*raw, f.height, f.width * bpp, bpp);
    if (!pixels) return std::nullopt;
    // Copied before drawing, as disposal 2 needs the canvas without this frame.
    const std::string before = canvas;
    for (std::uint32_t y = 0; y < f.height; ++y) {
      for (std::uint32_t x = 0; x < f.width; ++x) {
        const auto src = rgba(reinterpret_cast<const unsigned char*>(pixels->data()) +
                              (std::size_t{y} * f.width + x) * bpp);
        auto* dst = reinterpret_cast<unsigned char*>(canvas.data()) +
                    ((std::size_t{f.y} + y) * width + f.x + x) * 4;
        // An opaque source pixel gives the same result under either blend, so it is copied
        // directly. A fully transparent one drawn over leaves the canvas as it is.
        if (f.blend == 0 || src[3] == 255) {
          for (int c = 0; c < 4; ++c) dst[c] = src[c];
        } else if (src[3] > 0) {
          // Source over destination, straight alpha.
          const double sa = src[3] / 255.0, da = dst[3] / 255.0, out = sa + da * (1 - sa);
          // `out` cannot be zero here because the source alpha is above 0. White with alpha 128
          // over opaque black gives 128 in each colour channel.
          for (int c = 0; c < 3; ++c)
            dst[c] = static_cast<unsigned char>((src[c] * sa + dst[c] * da * (1 - sa)) / out + 0.5);
          dst[3] = static_cast<unsigned char>(out * 255 + 0.5);
        }
      }
    }
    // Stored before disposal, which only affects what the next frame is drawn on.
    shown.push_back(canvas);
    // The first frame's "previous" disposal counts as "background".
    if (f.dispose == 1 || (f.dispose == 2 && k == 0)) {
      for (std::uint32_t y = 0; y < f.height; ++y)
        std::fill_n(canvas.begin() +
                        static_cast<std::ptrdiff_t>(((std::size_t{f.y} + y) * width + f.x) * 4),
                    std::size_t{f.width} * 4, '\0');
    } else if (f.dispose == 2) {
      // Restoring the whole canvas equals restoring the frame's rectangle, as nothing outside it
      // was drawn on.
      canvas = before;
    }
  }
  return shown;
}

}  // namespace zelvo::test
