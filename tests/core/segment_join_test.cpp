/*
 * Checks that an animation rendered in parts and then joined matches the same animation rendered
 * in a single ffmpeg run. JSON settings become export options, these become ffmpeg arguments for
 * the whole clip or for one part, and join_gif or join_apng merges the part files. Both results
 * are then decoded and compared in frame count, timing, looping, alpha and pixels. Where the
 * format uses a palette, its image has to be rendered before the parts drawn with it. The
 * remaining tests join parts that carry different palettes, and give the joiners files they must
 * refuse.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "core/export/apng_join.hpp"
#include "core/export/gif_join.hpp"
#include "core/options/export_options.hpp"
#include "core/render/conversion_args.hpp"
#include "core/render/export_segments.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
using core::RenderPart;

// The psnr result for two equal frames, used as the threshold of the cases where the join must not
// change a pixel.
constexpr double kExact = kIdentical;

DecodedFrames decode(const fs::path& file, const ScratchDir& scratch) {
  return decode_frames(file, scratch.path());
}

// The format is read from the settings first, so that render_options starts from the right one;
// the other settings are then laid over its result.
core::ExportOptions options_for(const std::string& source, const Json& settings) {
  Json json = render_options(fixture_clip(source), settings.value("format", "gif"));
  json.update(settings);
  auto options = core::decode_export_options(json);
  EXPECT_TRUE(options) << options.error();
  return *options;
}

double duration_of(const core::ExportOptions& options) {
  return options.end - options.start;
}

// With the default part this is the ordinary single run. Start and duration are those of the whole
// selection even for a part; `part` alone says which piece to make. A failed run is recorded but
// the path is still returned, so the test goes on.
fs::path render(const core::ExportOptions& options, const fs::path& output,
                const RenderPart& part = {}) {
  EXPECT_TRUE(run_ffmpeg(
      build_conversion_args(options, output.string(), options.start, duration_of(options), part)))
      << output;
  return output;
}

// Renders the parts as an export does: the palette first when there is one, then each part.
std::vector<fs::path> render_parts(const core::ExportOptions& options,
                                   std::vector<RenderPart> parts, const ScratchDir& scratch) {
  // A GIF always needs a palette, an APNG only when asked for one; full-colour parts keep the kind
  // they came with.
  const bool palette = options.format == core::OutputFormat::gif || options.apng_palette;
  if (palette) {
    // One palette pass over the whole selection, shared by all the parts, so that their colours
    // agree and one colour table can serve the joined file.
    RenderPart pass;
    pass.kind = RenderPart::PaletteImage{};
    render(options, scratch / "palette.png", pass);
  }
  std::vector<fs::path> files;
  const std::string extension = options.format == core::OutputFormat::gif ? ".gif" : ".png";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (palette) parts[k].kind = RenderPart::OntoPalette{(scratch / "palette.png").string()};
    files.push_back(render(options, scratch / ("part" + std::to_string(k) + extension), parts[k]));
  }
  return files;
}

// `first_frames` holds the frame number at which each part starts, beginning with 0. For example
// {0, 9, 18, 27, 36} on 3 seconds at 15 fps, 45 frames, makes five parts of 9 frames.
struct JoinCase {
  std::string name;
  std::string source;
  Json settings;  // over render_options
  std::vector<std::uint32_t> first_frames;
  double min_psnr;  // kExact where nothing restarts the dither's error diffusion
};
// gtest prints the case by its name, not as the bytes of the struct.
void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.name;
}

class SegmentJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SegmentJoin, LooksLikeTheSingleRun) {
  const auto& c = GetParam();
  ScratchDir scratch;
  const auto options = options_for(c.source, c.settings);
  const bool gif = options.format == core::OutputFormat::gif;
  const fs::path whole = render(options, scratch / (gif ? "whole.gif" : "whole.png"));

  const auto plans = core::segment_parts(options, c.first_frames);
  // The number of frames each later part renders again from before its own start. It is read from
  // the second part and used for all of them; a single part has none.
  const std::uint32_t repeated = plans.size() > 1 ? plans[1].kept_lead : 0;
  auto parts = render_parts(options, plans, scratch);
  const fs::path joined = scratch / (gif ? "joined.gif" : "joined.png");
  // A GIF part brings its own delays, while the APNG join is told the frame time as a fraction:
  // 1/10 s at 10 fps.
  auto counts = gif ? core::join_gif(parts, joined, repeated)
                    : core::join_apng(parts, joined, {1, options.fps}, repeated);
  ASSERT_TRUE(counts) << counts.error();
  ASSERT_EQ(counts->size(), c.first_frames.size());
  // With {0, 5, 10, 15} the first part must count 5 frames and the next two 5 plus the repeated
  // ones. The last part is left out, as no later start gives its end; the comparison of total
  // frames below covers it.
  for (std::size_t k = 0; k + 1 < c.first_frames.size(); ++k)
    EXPECT_EQ((*counts)[k], c.first_frames[k + 1] - c.first_frames[k] + (k > 0 ? repeated : 0))
        << "part " << k;
  // Each part's first frame is drawn as a change from the frame before, as in one run: on a
  // still picture a whole new frame per part would cost many times a frame's usual size.
  EXPECT_LE(fs::file_size(joined), fs::file_size(whole) * 103 / 100);

  auto expected = parse_animation(read_file(whole));
  auto actual = parse_animation(read_file(joined));
  ASSERT_TRUE(expected && actual);
  EXPECT_EQ(actual->frames, expected->frames);
  EXPECT_EQ(actual->gif_loop, expected->gif_loop);
  EXPECT_EQ(actual->apng_plays, expected->apng_plays);
  EXPECT_EQ(actual->png_colour_type, expected->png_colour_type);
  EXPECT_EQ(actual->has_alpha(), expected->has_alpha());

  DecodedFrames one = decode(whole, scratch), many = decode(joined, scratch);
  // The loop below indexes both lists by the same number, so a difference in length has to end the
  // test here.
  ASSERT_EQ(many.pixels.size(), one.pixels.size());
  ASSERT_EQ(one.pixels.size(), expected->frames);
  // Matching pixels are not enough: a wrong delay where two parts meet would shift every later
  // frame.
  EXPECT_EQ(many.times, one.times);
  for (std::size_t i = 0; i < one.pixels.size(); ++i)
    EXPECT_GE(psnr(one.pixels[i], many.pixels[i]), c.min_psnr) << "frame " << i;
}

// The h264 fixture at 10 fps makes 10 frames of the 1-second selection, 20 of 2 seconds; at
// 10 fps a part may start at any frame, at 15 fps at every third.
INSTANTIATE_TEST_SUITE_P(
    Variants, SegmentJoin,
    ::testing::Values(
        JoinCase{"GifOnePart", "h264", {{"loopCount", 0}}, {0}, kExact},
        JoinCase{"GifLoopsManyPartsDiffused",
                 "h264",
                 {{"start", 0.5}, {"end", 3.5}, {"fps", 15}},
                 {0, 9, 18, 27, 36},
                 45},
        JoinCase{"GifPlaysOnceUndithered",
                 "h264",
                 {{"loopCount", -1}, {"dither", "none"}, {"start", 0}, {"end", 2}},
                 {0, 5, 10, 15},
                 kExact},
        JoinCase{"GifAlphaRepeatsWithAOneFramePart",
                 "alpha_mov",
                 {{"loopCount", 3}, {"dither", "bayer"}, {"start", 0}, {"end", 1}},
                 {0, 4, 5, 9},
                 kExact},
        JoinCase{"ApngFullColourManyParts",
                 "h264",
                 {{"format", "apng"}, {"start", 0}, {"end", 2}},
                 {0, 5, 10, 15},
                 kExact},
        JoinCase{
            "ApngAlphaPlaysOnceWithAOneFramePart",
            "alpha_mov",
            {{"format", "apng"}, {"keepAlpha", true}, {"loopCount", -1}, {"start", 0}, {"end", 1}},
            {0, 3, 4, 9},
            kExact},
        JoinCase{
            "ApngPaletteOnePart", "h264", {{"format", "apng"}, {"apngPalette", true}}, {0}, kExact},
        JoinCase{"GifStillPictureManyParts",
                 "still_picture",
                 {{"start", 0}, {"end", 3}, {"fps", 15}},
                 {0, 9, 18, 27, 36},
                 45},
        JoinCase{"ApngFullColourStillPictureManyParts",
                 "still_picture",
                 {{"format", "apng"}, {"start", 0}, {"end", 2}, {"fps", 15}},
                 {0, 6, 12, 18, 24},
                 kExact},
        JoinCase{"ApngPaletteStillPictureManyParts",
                 "still_picture",
                 {{"format", "apng"}, {"apngPalette", true}, {"start", 0}, {"end", 2}, {"fps", 15}},
                 {0, 6, 12, 18, 24},
                 45},
        JoinCase{"ApngPaletteAlphaParts",
                 "alpha_mov",
                 {{"format", "apng"},
                  {"apngPalette", true},
                  {"keepAlpha", true},
                  {"start", 0},
                  {"end", 1}},
                 {0, 5},
                 45}),
    [](const auto& info) { return info.param.name; });

TEST(SegmentJoin, GifPartsWithTheirOwnPalettesKeepTheirColours) {
  // Each part quantised on its own: the later part's global table must travel with its frames.
  ScratchDir scratch;
  auto options = options_for("h264", {{"start", 0}, {"end", 2}, {"colors", 16}});
  std::vector<fs::path> parts;
  // Two complete runs, of seconds 0 to 1 and 1 to 2, with no shared palette image, so each file
  // gets a table from its own colours.
  for (double start : {0.0, 1.0}) {
    auto part = options;
    part.start = start;
    part.end = start + 1;
    parts.push_back(render(part, scratch / ("part" + std::to_string(parts.size()) + ".gif")));
  }
  // In a GIF the global colour table follows 13 bytes of header and screen descriptor, and 16
  // colours of 3 bytes take 48. Were the tables equal, the test could not tell whether the second
  // one was kept.
  ASSERT_NE(read_file(parts[0]).substr(13, 48), read_file(parts[1]).substr(13, 48));
  const fs::path joined = scratch / "joined.gif";
  // Nothing is repeated at the head of the second part, so every frame of both files has to
  // appear.
  ASSERT_TRUE(core::join_gif(parts, joined, 0));

  // The reference is each part decoded alone, in order; the joined file must give the same pixels
  // exactly.
  std::vector<std::string> expected;
  for (const auto& part : parts)
    for (auto& frame : decode(part, scratch).pixels) expected.push_back(std::move(frame));
  EXPECT_EQ(decode(joined, scratch).pixels, expected);
}

TEST(SegmentJoin, RefusesWhatOneHeaderCannotServe) {
  ScratchDir scratch;
  auto palette = options_for("h264", {{"format", "apng"}, {"apngPalette", true}});
  auto narrow = options_for("h264", {{"format", "apng"}});
  auto wide = narrow;
  wide.width = 200;
  // Another second of the clip, so that its own palette differs from that of the first selection
  // at the same size.
  auto other_start = palette;
  other_start.start = 2;
  other_start.end = 3;
  struct Case {
    std::string name;
    std::vector<fs::path> parts;
    bool gif;
  };
  // Building this list renders the APNG files it names, and n.png is read again below. The two
  // short files are only named here and must be written before the loop; missing.gif is never
  // made.
  const std::vector<Case> cases{
      {"APNG palettes differ",
       {render(palette, scratch / "p0.png"), render(other_start, scratch / "p1.png")},
       false},
      {"APNG sizes differ",
       {render(narrow, scratch / "n.png"), render(wide, scratch / "w.png")},
       false},
      {"PNG cut short", {scratch / "short.png"}, false},
      {"GIF cut short", {scratch / "short.gif"}, true},
      {"missing file", {scratch / "missing.gif"}, true},
  };
  RenderPart pass;
  pass.kind = RenderPart::PaletteImage{};
  render(palette, scratch / "palette.png", pass);
  const std::string gif =
      read_file(render(options_for("h264", Json::object()), scratch / "whole.gif"));
  write_file(scratch / "short.gif", gif.substr(0, gif.size() / 2));
  const std::string png = read_file(scratch / "n.png");
  // The closing IEND chunk has no data and takes 12 bytes: length, type and checksum of 4 each.
  // Everything before it stays whole, so only the missing end can give the file away.
  write_file(scratch / "short.png", png.substr(0, png.size() - 12));  // no IEND

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The error text is not compared; each case only has to come back without a result.
    auto joined = c.gif ? core::join_gif(c.parts, scratch / "out.gif", 0)
                        : core::join_apng(c.parts, scratch / "out.png", {1, 10}, 0);
    EXPECT_FALSE(joined);
  }
}

}  // namespace
}  // namespace zelvo::test
