/*
 * Recognises a GIF or PNG by its signature and walks its blocks or chunks to collect size, frame
 * count, loop count and colour information without decoding any pixels. One Reader holds the
 * position, so each parser must read the fields in file order. The reads do no bounds checks of
 * their own: the parsers ask has() first. Only the GIF trailer or the PNG IEND chunk yields a
 * result; data that ends earlier gives nullopt.
 */
#include "animation_file.hpp"

#include <zlib.h>

namespace zelvo::test {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t n) const { return pos_ + n <= bytes_.size(); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(bytes_[pos_++]); }
  std::uint16_t le16() {
    std::uint16_t lo = u8();
    // The low byte was read in its own statement, which fixes the order: bytes 40 01 (hex) give
    // 0x0140, 320.
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  std::uint32_t be32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
    return v;
  }
  std::string_view take(std::size_t n) {
    auto s = bytes_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Reads GIF data sub-blocks up to their terminator; the first one is handed back.
std::optional<std::string> gif_sub_blocks(Reader& in, std::string* second = nullptr) {
  std::string first;
  for (int index = 0;; ++index) {
    if (!in.has(1)) return std::nullopt;
    std::uint8_t size = in.u8();
    if (size == 0) return first;
    if (!in.has(size)) return std::nullopt;
    auto block = in.take(size);
    if (index == 0) first = block;
    // With fewer than two blocks *second stays untouched, so the caller's string remains empty.
    if (index == 1 && second) *second = block;
  }
}

std::optional<AnimationFile> parse_gif(std::string_view bytes) {
  Reader in(bytes);
  AnimationFile file;
  in.skip(6);
  if (!in.has(7)) return std::nullopt;
  file.width = in.le16();
  file.height = in.le16();
  std::uint8_t packed = in.u8();
  in.skip(2);
  // A colour table has 2^(n+1) entries of three bytes: n = 7 skips 3 << 8 = 768. A skip past the
  // end is caught by the next has().
  if (packed & 0x80) in.skip(3u << ((packed & 7) + 1));
  for (;;) {
    if (!in.has(1)) return std::nullopt;
    std::uint8_t introducer = in.u8();
    if (introducer == 0x3B) return file;
    if (introducer == 0x21) {
      if (!in.has(1)) return std::nullopt;
      std::uint8_t label = in.u8();
      std::string data;
      auto first = gif_sub_blocks(in, &data);
      if (!first) return std::nullopt;
      // The count is little-endian: data bytes 1, 5, 0 give 5. The casts stop bytes above 127 from
      // being sign-extended.
      if (label == 0xFF && *first == "NETSCAPE2.0" && data.size() == 3 && data[0] == 1)
        file.gif_loop = static_cast<std::uint16_t>(static_cast<std::uint8_t>(data[1]) |
                                                   (static_cast<std::uint8_t>(data[2]) << 8));
    } else if (introducer == 0x2C) {
      if (!in.has(9)) return std::nullopt;
      in.skip(8);
      std::uint8_t local = in.u8();
      if (local & 0x80) in.skip(3u << ((local & 7) + 1));
      if (!in.has(1)) return std::nullopt;
      in.skip(1);  // LZW minimum code size
      if (!gif_sub_blocks(in)) return std::nullopt;
      // Counted only once the image data has reached its terminator.
      ++file.frames;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<AnimationFile> parse_png(std::string_view bytes) {
  Reader in(bytes);
  AnimationFile file;
  file.kind = AnimationFile::Kind::png;
  in.skip(8);
  bool saw_idat = false;
  std::uint32_t frame_controls = 0;
  for (;;) {
    if (!in.has(8)) return std::nullopt;
    std::uint32_t length = in.be32();
    std::string type(in.take(4));
    // Widened before adding, because a length near 2^32 would wrap in 32 bits and pass the check.
    if (!in.has(std::size_t{length} + 4)) return std::nullopt;
    std::string_view body = in.take(length);
    // A viewer may refuse a chunk whose CRC is wrong: so does this reader.
    uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
    if (length > 0)
      crc = ::crc32(crc, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(length));
    if (in.be32() != static_cast<std::uint32_t>(crc)) return std::nullopt;
    // A separate reader over the body leaves the outer position at the next chunk, however few
    // fields are read.
    Reader data(body);
    if (type == "IHDR" && length >= 10) {
      file.width = data.be32();
      file.height = data.be32();
      data.skip(1);
      file.png_colour_type = data.u8();
    } else if (type == "acTL" && length >= 8) {
      data.skip(4);
      file.apng_plays = data.be32();
    } else if (type == "fcTL") {
      ++frame_controls;
    } else if (type == "IDAT") {
      saw_idat = true;
    } else if (type == "tRNS") {
      file.png_has_trns = true;
    } else if (type == "IEND") {
      // This tests whether acTL was present, not its value: a play count of 0 still counts the
      // fcTL chunks.
      file.frames = file.apng_plays ? frame_controls : (saw_idat ? 1 : 0);
      return file;
    }
  }
}

}  // namespace

std::optional<AnimationFile> parse_animation(std::string_view bytes) {
  if (bytes.starts_with("GIF89a") || bytes.starts_with("GIF87a")) return parse_gif(bytes);
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return parse_png(bytes);
  return std::nullopt;
}

}  // namespace zelvo::test
