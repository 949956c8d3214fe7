/*
 * Streams a GIF to a stdio file through giflib, taking frames whose LZW data is already made.
 * Opening writes the header, global palette and loop count, each write adds one frame, and closing
 * writes the trailer, so calls must come in that order. They share one State, which owns the
 * giflib handle and the first failure of writing or closing; once that text is set, later calls
 * return it and write nothing.
 */
#include "core/gif_engine/gif_writer.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelvo::core::gif {
namespace {

// giflib calls this for its output. A short count from fwrite is passed back as it is, which is
// how giflib learns that the disk is full or the write failed.
int write_to_file(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* file = static_cast<std::FILE*>(gif->UserData);
  return static_cast<int>(std::fwrite(bytes, 1, static_cast<std::size_t>(length), file));
}

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return text ? std::string(text) : "GIF error " + std::to_string(code);
}

struct ColorMapDeleter {
  void operator()(ColorMapObject* map) const { GifFreeMapObject(map); }
};
using ColorMapPtr = std::unique_ptr<ColorMapObject, ColorMapDeleter>;

// giflib makes tables only in power-of-two sizes, so the unused tail is filled with black: 5
// colours need 3 bits, giving 8 entries of which the last 3 are padding. Null means out of memory.
ColorMapPtr colour_map(const std::vector<Rgb>& palette) {
  const int size = 1 << colour_bits(palette.size());
  ColorMapPtr map(GifMakeMapObject(size, nullptr));
  if (!map) return map;
  for (int i = 0; i < size; ++i) {
    const Rgb colour = i < static_cast<int>(palette.size()) ? palette[i] : Rgb{0, 0, 0};
    map->Colors[i] = GifColorType{colour[0], colour[1], colour[2]};
  }
  return map;
}

}  // namespace

// Rounds up to the next power of two: 5 colours pass 2 and 4 and stop at 8, so 3 bits. Zero or one
// colour still gives 1, and the loop stops at 8.
int colour_bits(std::size_t colours) {
  int bits = 1;
  while ((std::size_t{1} << bits) < colours && bits < 8) ++bits;
  return bits;
}

int min_code_size_for(std::size_t colours) {
  // GIF allows no LZW code size below 2, even when the table has only two colours.
  return std::max(2, colour_bits(colours));
}

struct GifWriter::State {
  GifFileType* gif = nullptr;
  std::string failure;

  // Covers an early return from open() and a writer dropped without close(); a destructor cannot
  // report the error, so it is discarded. The stdio file stays open for its owner.
  ~State() {
    if (gif) {
      int error = 0;
      EGifCloseFile(gif, &error);
    }
  }
};

GifWriter::GifWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
GifWriter::GifWriter(GifWriter&&) noexcept = default;
GifWriter& GifWriter::operator=(GifWriter&&) noexcept = default;
GifWriter::~GifWriter() = default;

std::expected<GifWriter, std::string> GifWriter::open(std::FILE* file, int width, int height,
                                                      const std::vector<Rgb>& palette, int loop) {
  int error = 0;
  auto state = std::make_unique<State>();
  state->gif = EGifOpen(file, write_to_file, &error);
  if (!state->gif) return std::unexpected(gif_error(error));
  // Must precede the screen descriptor, which writes the version stamp; the extensions used here
  // belong to GIF89a.
  EGifSetGifVersion(state->gif, true);
  auto map = colour_map(palette);
  if (!map) return std::unexpected(gif_error(E_GIF_ERR_NOT_ENOUGH_MEM));
  if (EGifPutScreenDesc(state->gif, width, height, 8, 0, map.get()) == GIF_ERROR)
    return std::unexpected(gif_error(state->gif->Error));
  if (loop >= 0) {
    // The count is stored in 16 bits, low byte first: 300 becomes 0x2c, 0x01. Larger values are
    // clamped rather than wrapped.
    const auto count = static_cast<std::uint16_t>(std::min(loop, 65535));
    const GifByteType app[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    const GifByteType times[] = {1, static_cast<GifByteType>(count & 0xff),
                                 static_cast<GifByteType>(count >> 8)};
    if (EGifPutExtensionLeader(state->gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(state->gif, sizeof app, app) == GIF_ERROR ||
        EGifPutExtensionBlock(state->gif, sizeof times, times) == GIF_ERROR ||
        EGifPutExtensionTrailer(state->gif) == GIF_ERROR)
      return std::unexpected(gif_error(state->gif->Error));
  }
  return GifWriter(std::move(state));
}

std::expected<void, std::string> GifWriter::write(const CodedFrame& frame) {
  if (!state_->failure.empty()) return std::unexpected(state_->failure);
  GifFileType* gif = state_->gif;
  auto fail = [&]() -> std::expected<void, std::string> {
    state_->failure = gif_error(gif->Error);
    return std::unexpected(state_->failure);
  };
  GraphicsControlBlock control{};
  control.DisposalMode = frame.disposal;
  control.UserInputFlag = false;
  control.DelayTime = frame.delay;
  control.TransparentColor = frame.transparent < 0 ? NO_TRANSPARENT_COLOR : frame.transparent;
  GifByteType extension[4];
  EGifGCBToExtension(&control, extension);
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, sizeof extension, extension) == GIF_ERROR)
    return fail();
  // giflib writes the code size from the global table's bits: the frame's codes were made
  // for the same size.
  if (EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, false, nullptr) ==
      GIF_ERROR)
    return fail();
  // GIF data travels in sub-blocks of a length byte and up to 255 bytes: 600 bytes go out as 255,
  // 255 and 90.
  GifByteType block[256];
  bool first = true;
  for (std::size_t at = 0; at < frame.lzw.size(); at += 255) {
    const std::size_t length = std::min<std::size_t>(255, frame.lzw.size() - at);
    block[0] = static_cast<GifByteType>(length);
    std::memcpy(block + 1, frame.lzw.data() + at, length);
    const int written =
        first ? EGifPutCode(gif, frame.min_code_size, block) : EGifPutCodeNext(gif, block);
    if (written == GIF_ERROR) return fail();
    first = false;
  }
  // A null block writes the zero length that ends this image's data.
  if (EGifPutCodeNext(gif, nullptr) == GIF_ERROR) return fail();
  return {};
}

std::expected<void, std::string> GifWriter::close() {
  if (!state_->failure.empty()) return std::unexpected(state_->failure);
  int error = 0;
  // Giving up the handle before closing keeps the destructor from closing it a second time,
  // whatever the result.
  GifFileType* gif = std::exchange(state_->gif, nullptr);
  if (EGifCloseFile(gif, &error) == GIF_ERROR) {
    state_->failure = gif_error(error);
    return std::unexpected(state_->failure);
  }
  return {};
}

}  // namespace zelvo::core::gif
