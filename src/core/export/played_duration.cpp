/*
 * Sums the frame delays stored in a GIF or APNG by walking its blocks, without decoding a picture.
 * Both walkers read forward through one shared reader, so each step must consume exactly its own
 * bytes or the next block type is misread. A walker's -1 and a FileError both come out as no
 * value.
 */
#include "core/export/played_duration.hpp"

#include <cstdint>
#include <string>

#include "core/buffered_file.hpp"

namespace zelvo::core {
namespace {

// The caller keeps at + size within bytes and size at most 4. The unsigned cast stops bytes above
// 0x7F from sign-extending.
std::uint32_t big_endian(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void skip_sub_blocks(FileReader& in) {
  for (std::uint8_t size = in.u8(); size != 0; size = in.u8()) in.pass(size, [](auto) {});
}

void skip_colour_table(FileReader& in, std::uint8_t packed) {
  // The low three bits n mean 2^(n+1) entries of three bytes: n = 7 skips 768.
  if (packed & 0x80) in.pass(3u << ((packed & 7) + 1), [](auto) {});
}

double gif_duration(FileReader& in) {
  if (in.read(3) != "GIF") return -1;
  in.read(3);
  const std::string screen = in.read(7);
  skip_colour_table(in, static_cast<std::uint8_t>(screen[4]));
  std::uint64_t centiseconds = 0;
  for (;;) {
    const std::uint8_t block = in.u8();
    if (block == 0x3B) return static_cast<double>(centiseconds) / 100;
    if (block == 0x21) {
      if (in.u8() == 0xF9) {
        const std::string control = in.read(in.u8());
        // The delay is little-endian after the flags byte: 0x0A 0x00 adds 10 centiseconds.
        if (control.size() >= 3)
          centiseconds += static_cast<unsigned char>(control[1]) |
                          static_cast<unsigned>(static_cast<unsigned char>(control[2])) << 8;
      }
      // Runs for every extension; after a control block only the terminator is normally left.
      skip_sub_blocks(in);
    } else if (block == 0x2C) {
      const std::string image = in.read(9);
      skip_colour_table(in, static_cast<std::uint8_t>(image[8]));
      in.u8();  // LZW code size
      skip_sub_blocks(in);
    } else {
      return -1;
    }
  }
}

double apng_duration(FileReader& in) {
  if (in.read(8) != "\x89PNG\r\n\x1a\n") return -1;
  bool animated = false;
  double seconds = 0;
  for (;;) {
    const std::string head = in.read(8);
    const std::uint32_t length = big_endian(head, 0, 4);
    const std::string type = head.substr(4);
    // The length test keeps the reads up to byte 23 in range; a shorter chunk is skipped without
    // adding a delay.
    if (type == "fcTL" && length >= 26) {
      const std::string control = in.read(length);
      const std::uint32_t numerator = big_endian(control, 20, 2);
      const std::uint32_t denominator = big_endian(control, 22, 2);
      // A zero denominator counts as 100, so 5/0 is 0.05 s.
      seconds += static_cast<double>(numerator) / (denominator == 0 ? 100 : denominator);
    } else {
      animated = animated || type == "acTL";
      in.pass(length, [](auto) {});
    }
    in.read(4);  // CRC
    if (type == "IEND") return animated ? seconds : -1;
  }
}

}  // namespace

std::optional<double> played_duration(const std::filesystem::path& file, OutputFormat format) {
  try {
    FileReader in(file);
    const double seconds = format == OutputFormat::gif ? gif_duration(in) : apng_duration(in);
    // Zero passes: an animation whose delays are all zero has a duration.
    if (seconds < 0) return std::nullopt;
    return seconds;
  } catch (const FileError&) {
    return std::nullopt;
  }
}

}  // namespace zelvo::core
