#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "apng_canvas.hpp"
#include "core/export/apng_join.hpp"
#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/export_segments.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using core::ExportOptions;
using core::OutputFormat;
using core::RenderPart;

// Sources with real alpha, each with what makes a viewer's picture differ from the encoder's
// idea of it when a frame's area is disposed to the background.
struct Source {
  const char* name;
  std::vector<std::string> args;
};

const std::vector<Source>& sources() {
  static const std::vector<Source> all = {
      // An opaque black half, the darkest colour and so palette index 0, under a bar that moves
      // down it; the other half transparent.
      {"black_cutout",
       {"-f", "lavfi", "-i",
        "color=black:s=160x120:r=25:d=2,format=yuva420p,geq=lum='if(between(Y,mod(T*60,120),"
        "mod(T*60,120)+15),235,16)':cb=128:cr=128:a='if(lt(X,80),255,0)'",
        "-c:v", "qtrle"}},
      // The transparent entry's own colour (lime) opaque in the top half; the bottom half
      // blinks between it and transparency, under a bar of test pattern.
      {"blinking_lime",
       {"-f", "lavfi", "-i",
        "color=0x00ff00:s=96x64:r=10:d=3,format=yuva420p,"
        "geq=lum='if(between(X,mod(T*30,96),mod(T*30,96)+20),128+100*sin(Y/3),16)':"
        "cb='if(between(X,mod(T*30,96),mod(T*30,96)+20),90,128)':cr=128:"
        "a='if(lt(Y,32),255,if(lt(mod(T*10,2),1),0,255))'",
        "-c:v", "qtrle"}},
      // Soft edges: alpha ramps across a band that sways, so the threshold decides each pixel.
      {"soft_edge",
       {"-f", "lavfi", "-i",
        "testsrc2=s=160x120:r=30:d=2,format=yuva444p,geq=lum='lum(X,Y)':cb='cb(X,Y)':"
        "cr='cr(X,Y)':a='clip(128+3*(X-80-40*sin(T*3)),0,255)'",
        "-c:v", "prores_ks", "-profile:v", "4444"}},
  };
  return all;
}

std::size_t count(const std::vector<bool>& mask) {
  std::size_t n = 0;
  for (bool b : mask) n += b;
  return n;
}

// The source's frames through the same frame rate and scale as the export, as RGBA frames of
// `frame_bytes` each.
Masks source_masks(const fs::path& source, const ExportOptions& options, double seconds,
                   std::size_t frame_bytes, const fs::path& work) {
  const auto raw = work / "source.rgba";
  EXPECT_TRUE(run_ffmpeg({"-t", std::to_string(seconds), "-i", source.string(), "-an", "-vf",
                          "fps=" + std::to_string(options.fps) + ",scale=" +
                              std::to_string(options.width) + ":-2:flags=lanczos,format=rgba",
                          "-f", "rawvideo", raw.string()}));
  const std::string pixels = read_file(raw);
  std::vector<std::string> frames;
  for (std::size_t at = 0; frame_bytes > 0 && at + frame_bytes <= pixels.size(); at += frame_bytes)
    frames.push_back(pixels.substr(at, frame_bytes));
  return masks_of(frames);
}

// The animation the way each export path writes it.
enum class Path { one_run, palette_file, parts };

const char* name_of(Path path) {
  return path == Path::one_run ? "one run" : path == Path::palette_file ? "palette file" : "parts";
}

bool render(Path path, const ExportOptions& options, double seconds, const fs::path& output,
            const fs::path& work) {
  if (path == Path::one_run)
    return run_ffmpeg(core::build_conversion_args(options, output.string(), 0, seconds));
  const auto palette = work / "palette.png";
  if (options.apng_palette) {
    RenderPart pass;
    pass.kind = RenderPart::PaletteImage{};
    if (!run_ffmpeg(core::build_conversion_args(options, palette.string(), 0, seconds, pass)))
      return false;
  }
  if (path == Path::palette_file) {
    RenderPart frames;
    frames.kind = RenderPart::OntoPalette{palette.string()};
    return run_ffmpeg(core::build_conversion_args(options, output.string(), 0, seconds, frames));
  }
  // Parts start on multiples of 7 frames, on the frame grid of every rate used here.
  auto parts = core::segment_parts(options, {0, 7, 14});
  std::vector<fs::path> files;
  for (auto& part : parts) {
    if (options.apng_palette) part.kind = RenderPart::OntoPalette{palette.string()};
    files.push_back(work / ("part" + std::to_string(files.size()) + ".png"));
    if (!run_ffmpeg(core::build_conversion_args(options, files.back().string(), 0, seconds, part)))
      return false;
  }
  const std::pair<std::uint16_t, std::uint16_t> still{1, static_cast<std::uint16_t>(options.fps)};
  return core::join_apng(files, output, still, parts[1].kept_lead).has_value();
}

// Every frame of an APNG, composited as a viewer draws it (blend, and disposal to transparent
// black), is transparent exactly where its source frame is when transparency is kept, and
// nowhere when it is not.
TEST(ApngTransparency, FramesAreTransparentWhereTheSourceIsOnEveryPath) {
  ScratchDir scratch;
  struct Case {
    const char* source;
    std::uint32_t fps, width;
    double seconds;
    bool keep_alpha, apng_palette;
  };
  const Case cases[] = {
      {"black_cutout", 10, 160, 2, true, true},
      {"blinking_lime", 7, 160, 3, true, true},
      {"soft_edge", 10, 96, 2, true, true},
      // Without transparency the source's alpha is dropped, and the black half stays.
      {"black_cutout", 10, 160, 2, false, true},
      {"black_cutout", 10, 160, 2, false, false},
      {"soft_edge", 10, 96, 2, true, false},
  };
  for (const auto& c : cases) {
    const fs::path source = scratch / (std::string(c.source) + ".mov");
    for (const auto& s : sources()) {
      if (std::string(s.name) != c.source || fs::exists(source)) continue;
      auto args = s.args;
      args.push_back(source.string());
      ASSERT_TRUE(run_ffmpeg(args)) << c.source;
    }
    ExportOptions options;
    options.input = source.string();
    options.format = OutputFormat::apng;
    options.fps = c.fps;
    options.width = c.width;
    options.keep_alpha = c.keep_alpha;
    options.apng_palette = c.apng_palette;

    const int colour_type = c.apng_palette ? 3 : c.keep_alpha ? 6 : 2;
    std::vector<Path> paths{Path::one_run, Path::parts};
    if (c.apng_palette) paths.push_back(Path::palette_file);
    for (Path path : paths) {
      SCOPED_TRACE(std::string(c.source) + (c.keep_alpha ? ", alpha" : ", no alpha") +
                   (c.apng_palette ? ", palette, " : ", full colour, ") + name_of(path));
      const fs::path output = scratch / "out.png";
      ASSERT_TRUE(render(path, options, c.seconds, output, scratch.path()));
      const std::string bytes = read_file(output);
      auto file = parse_animation(bytes);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->png_colour_type, colour_type);
      auto frames = composited_frames(bytes);
      ASSERT_TRUE(frames && !frames->empty());
      const Masks got = masks_of(*frames);
      Masks expected =
          source_masks(source, options, c.seconds, frames->front().size(), scratch.path());
      if (!c.keep_alpha)
        for (auto& mask : expected) mask.assign(mask.size(), false);
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t f = 0; f < got.size(); ++f) {
        ASSERT_EQ(got[f].size(), expected[f].size());
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < got[f].size(); ++i) wrong += got[f][i] != expected[f][i];
        EXPECT_EQ(wrong, 0u) << "frame " << f << ": " << count(got[f]) << " transparent, source "
                             << count(expected[f]);
      }
    }
  }
}

}  // namespace
}  // namespace zelvo::test
