#include "core/export/gif_join.hpp"

#include "core/buffered_file.hpp"
#include "core/messages.hpp"

namespace zelvo::core {
namespace {

constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kApplication = 0xFF;

std::size_t colour_table_size(std::uint8_t packed) {
  return 3u << ((packed & 7) + 1);
}

// Copies data sub-blocks up to and including their terminator.
void copy_sub_blocks(FileReader& in, FileWriter& out) {
  for (;;) {
    std::uint8_t size = in.u8();
    out.u8(size);
    if (size == 0) return;
    in.pass(size, [&](std::string_view piece) { out.write(piece); });
  }
}

void skip_sub_blocks(FileReader& in) {
  for (std::uint8_t size; (size = in.u8()) != 0;) in.pass(size, [](std::string_view) {});
}

struct Screen {
  std::string descriptor;    // width, height, packed fields, background, aspect: 7 bytes
  std::string colour_table;  // empty when there is none
};

Screen read_screen(FileReader& in) {
  std::string signature = in.read(6);
  if (signature != "GIF89a" && signature != "GIF87a") throw FileError(kNotAGif);
  Screen screen{in.read(7), {}};
  auto packed = static_cast<std::uint8_t>(screen.descriptor[4]);
  if (packed & 0x80) screen.colour_table = in.read(colour_table_size(packed));
  return screen;
}

// Copies one file's blocks after its screen, but for its first `skipped` frames (each with the
// extensions before it). Later files drop their loop extension, and their frames without a
// local table get the file's own global one when it differs from the first's. Returns how many
// frames the file holds, skipped ones included. `before_frame` runs before each frame copied.
std::uint32_t copy_frames(FileReader& in, FileWriter& out, const Screen& own, bool first_file,
                          bool own_table_differs, std::uint32_t skipped,
                          const std::function<void()>& before_frame) {
  std::uint32_t frames = 0;
  for (;;) {
    std::uint8_t introducer = in.u8();
    if (introducer == kTrailer) return frames;
    if (introducer == kExtension) {
      std::uint8_t label = in.u8();
      // Every file carries the same application blocks (the loop setting): keep the first's.
      if ((label == kApplication && !first_file) || frames < skipped) {
        skip_sub_blocks(in);
        continue;
      }
      out.u8(kExtension);
      out.u8(label);
      copy_sub_blocks(in, out);
    } else if (introducer == kImage && frames < skipped) {
      auto local = static_cast<std::uint8_t>(in.read(9)[8]);
      if (local & 0x80) in.pass(colour_table_size(local), [](std::string_view) {});
      in.u8();  // LZW minimum code size
      skip_sub_blocks(in);
      ++frames;
    } else if (introducer == kImage) {
      before_frame();
      std::string descriptor = in.read(9);
      auto local = static_cast<std::uint8_t>(descriptor[8]);
      out.u8(kImage);
      if (!(local & 0x80) && own_table_differs) {
        if (own.colour_table.empty()) throw FileError(kNoColourTable);
        auto screen_packed = static_cast<std::uint8_t>(own.descriptor[4]);
        // Local flag, the interlace bit kept, the screen's sort flag and table size.
        descriptor[8] = static_cast<char>(0x80 | (local & 0x40) | ((screen_packed & 0x08) << 2) |
                                          (screen_packed & 7));
        out.write(descriptor);
        out.write(own.colour_table);
      } else {
        out.write(descriptor);
        if (local & 0x80)
          in.pass(colour_table_size(local), [&](std::string_view piece) { out.write(piece); });
      }
      out.u8(in.u8());  // LZW minimum code size
      copy_sub_blocks(in, out);
      ++frames;
    } else {
      throw FileError(kUnknownGifBlock);
    }
  }
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> join_gif(
    const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output,
    std::uint32_t repeated, const std::function<bool(std::uint32_t)>& keep_going) {
  try {
    if (segments.empty()) throw FileError(kNoSegment);
    std::uint32_t copied = 0;
    const std::function<void()> before_frame = [&] {
      if (keep_going && !keep_going(copied)) throw FileError(kCancelled);
      ++copied;
    };
    FileWriter out(output);
    Screen first;
    std::vector<std::uint32_t> frames;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      FileReader in(segments[i]);
      Screen screen = read_screen(in);
      bool differs = false;
      if (i == 0) {
        first = screen;
        out.write("GIF89a");
        out.write(screen.descriptor);
        out.write(screen.colour_table);
      } else {
        if (screen.descriptor.substr(0, 4) != first.descriptor.substr(0, 4))
          throw FileError(kSegmentSizesDiffer);
        differs = screen.colour_table != first.colour_table;
      }
      std::uint32_t added =
          copy_frames(in, out, screen, i == 0, differs, i == 0 ? 0 : repeated, before_frame);
      if (added == 0) throw FileError(kSegmentWithoutFrame);
      frames.push_back(added);
    }
    out.u8(kTrailer);
    out.flush();
    return frames;
  } catch (const FileError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace zelvo::core
