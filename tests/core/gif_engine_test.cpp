// The GIF engine over frames ffmpeg made, against the graph of palettegen and paletteuse on the
// same frames: the same animation (frames, times, loop, transparency), read back by ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "core/gif_engine/gif_encoder.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::core::gif {
namespace {

using test::ScratchDir;

// One description drives the generated frames, ffmpeg's input arguments and the encoder settings,
// so all three agree on the size of a frame in bytes.
struct Source {
  int width, height;
  std::uint32_t fps;
  int frames;
  bool alpha = false;
};

// Leaves the raw RGBA frames in source.rgba and returns the same bytes. raw_input names that file,
// so this has to run first with the same directory.
std::string make_frames(const Source& source, const ScratchDir& dir) {
  const auto raw = dir / "source.rgba";
  // testsrc2 makes even sizes only: an odd one is scaled down to.
  std::string graph = "scale=" + std::to_string(source.width) + ":" +
                      std::to_string(source.height) + ",format=rgba";
  // A hard edge of transparency that moves, and a half-transparent band, which must come out
  // on the opaque side, as one level of transparency keeps it.
  if (source.alpha)
    graph += ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='if(lt(X,W/3+N*2),0,if(lt(Y,H/4),160,255))'";
  // The pattern is drawn at twice the size, which is even for any input: 101x57 starts as 202x114
  // and is then scaled down.
  EXPECT_TRUE(test::run_ffmpeg(
      {"-f", "lavfi", "-i",
       "testsrc2=s=" + std::to_string(2 * source.width) + "x" + std::to_string(2 * source.height) +
           ":r=" + std::to_string(source.fps),
       "-frames:v", std::to_string(source.frames), "-vf", graph, "-f", "rawvideo", raw.string()}));
  return test::read_file(raw);
}

// Raw video has no header, so the pixel format, size and rate must all stand before -i for ffmpeg
// to cut the bytes into frames.
std::vector<std::string> raw_input(const Source& source, const ScratchDir& dir) {
  return {"-f",       "rawvideo",
          "-pix_fmt", "rgba",
          "-s",       std::to_string(source.width) + "x" + std::to_string(source.height),
          "-r",       std::to_string(source.fps),
          "-i",       (dir / "source.rgba").string()};
}

// Runs the encoder's two passes over the same bytes: every frame goes through count() first, then
// encode() asks for them again through the callback. The result is returned unchecked because one
// test expects a failure.
std::expected<void, std::string> encode(const Source& source, const std::string& frames, int loop,
                                        const std::filesystem::path& out, int quality = 100,
                                        std::stop_token stop = {}) {
  GifEncoderSettings settings;
  settings.width = source.width;
  settings.height = source.height;
  settings.fps = source.fps;
  settings.loop = loop;
  settings.alpha = source.alpha;
  settings.quality = quality;
  settings.threads = 4;
  GifEncoder encoder(settings);
  const std::size_t size = 4ull * source.width * source.height;
  for (std::size_t at = 0; at + size <= frames.size(); at += size)
    encoder.count({reinterpret_cast<const std::uint8_t*>(frames.data()) + at, size});
  // The second pass keeps its own position and starts again from the first frame.
  std::size_t read_at = 0;
  std::FILE* file = std::fopen(out.c_str(), "wb");
  auto done = encoder.encode(
      [&](std::span<std::uint8_t> buffer) -> std::expected<bool, std::string> {
        // Returning false means the frames have run out; an error would be the other side of the
        // expected.
        if (read_at + buffer.size() > frames.size()) return false;
        std::copy_n(frames.data() + read_at, buffer.size(), buffer.data());
        read_at += buffer.size();
        return true;
      },
      file, stop, [](double) {});
  // Closing flushes the file, which must happen before a test reads it back.
  std::fclose(file);
  return done;
}

TEST(GifEngine, DrawsTheRecipesAnimationFrameForFrame) {
  struct Case {
    const char* name;
    Source source;
    int loop;
  };
  const Case cases[] = {
      {"24 fps at an odd size, looping", {101, 57, 24, 20}, 0},
      {"15 fps, played once", {160, 90, 15, 12}, -1},
      {"one frame", {64, 48, 10, 1}, 0},
      {"10 fps, three repeats", {80, 60, 10, 8}, 3},
      {"a transparent source", {96, 64, 15, 10, true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string frames = make_frames(c.source, dir);
    auto recipe_args = raw_input(c.source, dir);
    // palettegen has to see the whole stream before paletteuse can draw a frame, so the input is
    // split in two: one branch makes the palette, the other is drawn with it.
    recipe_args.insert(
        recipe_args.end(),
        {"-filter_complex",
         "split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither="
         "sierra2_4a:diff_mode=rectangle",
         "-loop", std::to_string(c.loop), "-f", "gif", (dir / "recipe.gif").string()});
    ASSERT_TRUE(test::run_ffmpeg(recipe_args));
    ASSERT_TRUE(encode(c.source, frames, c.loop, dir / "engine.gif").has_value());

    const auto recipe = test::parse_animation(test::read_file(dir / "recipe.gif"));
    const auto engine = test::parse_animation(test::read_file(dir / "engine.gif"));
    ASSERT_TRUE(recipe && engine);
    EXPECT_EQ(engine->width, recipe->width);
    EXPECT_EQ(engine->height, recipe->height);
    EXPECT_EQ(engine->frames, recipe->frames);
    EXPECT_EQ(engine->gif_loop, recipe->gif_loop);

    const auto theirs = test::decode_frames(dir / "recipe.gif", dir.path());
    const auto ours = test::decode_frames(dir / "engine.gif", dir.path());
    EXPECT_EQ(ours.times, theirs.times);
    // Fatal, because the loop below uses the frame number to cut the source, and substr throws
    // once it starts past the end.
    ASSERT_EQ(ours.pixels.size(), static_cast<std::size_t>(c.source.frames));
    const std::size_t size = 4ull * c.source.width * c.source.height;
    // Keeps the lowest PSNR of any frame, so one bad frame can't hide behind an average.
    double our_worst = 1e9, their_worst = 1e9;
    for (std::size_t k = 0; k < ours.pixels.size(); ++k) {
      const std::string source = frames.substr(k * size, size);
      std::string opaque_source = source, opaque_ours = ours.pixels[k];
      // Pixels are four bytes with alpha last, so i stands on the alpha byte and i - 1 to i - 3
      // are its colours.
      for (std::size_t i = 3; i < size; i += 4) {
        // One level of transparency: below half opaque is clear, the rest opaque.
        const bool clear = static_cast<unsigned char>(source[i]) < 128;
        // Alpha has to come back as exactly 0 or 255: the band at 160 is above 128 and must read
        // 255.
        EXPECT_EQ(static_cast<unsigned char>(ours.pixels[k][i]), clear ? 0 : 255)
            << "frame " << k << " pixel " << i / 4;
        // The colour under a clear pixel is never seen, so it is zeroed on both sides and can't
        // count as an error.
        if (clear) {
          for (std::size_t ch = 1; ch <= 3; ++ch) opaque_source[i - ch] = opaque_ours[i - ch] = 0;
        }
        // Alpha is levelled too; otherwise the band's 160 against 255 would lower the PSNR
        // although its colours match.
        opaque_source[i] = opaque_ours[i] = 0;
      }
      std::string opaque_theirs = theirs.pixels[k];
      // The recipe's frame gets the same mask, decided by the source's alpha and not its own, so
      // both engines are scored against the same opaque_source.
      for (std::size_t i = 3; i < size; i += 4) {
        if (static_cast<unsigned char>(source[i]) < 128)
          for (std::size_t ch = 0; ch <= 3; ++ch) opaque_theirs[i - ch] = 0;
        opaque_theirs[i] = 0;
      }
      our_worst = std::min(our_worst, test::psnr(opaque_ours, opaque_source));
      their_worst = std::min(their_worst, test::psnr(opaque_theirs, opaque_source));
    }
    // At full quality the picture is at least as close to the source as the recipe's.
    EXPECT_GE(our_worst, their_worst - 0.5);
  }
}

TEST(GifEngine, StopsWhenAskedAndSaysWhenFramesGoMissing) {
  ScratchDir dir;
  const Source source{64, 48, 15, 6};
  const std::string frames = make_frames(source, dir);
  std::stop_source stop;
  // The stop is requested before encoding begins, so the outcome doesn't depend on timing.
  stop.request_stop();
  auto stopped = encode(source, frames, 0, dir / "stopped.gif", 90, stop.get_token());
  ASSERT_FALSE(stopped);
  // A stop has its own error text, which lets a caller tell it from a real failure.
  EXPECT_EQ(stopped.error(), kStopped);

  // The second pass reads fewer frames than the first counted.
  GifEncoderSettings settings;
  settings.width = source.width;
  settings.height = source.height;
  GifEncoder encoder(settings);
  // A sixth of the six frames is one frame, 64 x 48 x 4 = 12288 bytes. The encoder therefore
  // expects one frame, and the callback below delivers none.
  encoder.count({reinterpret_cast<const std::uint8_t*>(frames.data()), frames.size() / 6});
  std::FILE* file = std::fopen((dir / "short.gif").c_str(), "wb");
  auto missing = encoder.encode(
      [](std::span<std::uint8_t>) -> std::expected<bool, std::string> { return false; }, file, {},
      [](double) {});
  std::fclose(file);
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace zelvo::core::gif
