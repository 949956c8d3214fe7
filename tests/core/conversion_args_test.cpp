/*
 * Compares the ffmpeg argument lists from build_conversion_args with expected text, without
 * starting ffmpeg. Most tests take a baseline set of options, change a few fields and look at the
 * graph, the encoder options or the whole list. Several checks use fixed positions in the list, so
 * an argument added or moved in the builder shifts them and needs changes here too. The remaining
 * tests cover the path prefix and the insertion of options before the output.
 */
#include "core/render/conversion_args.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ffmpeg/ffmpeg_path.hpp"

namespace zelvo::core {
namespace {

using Args = std::vector<std::string>;

// Ten elements come first: two global flags, -ss and -t with their values, -i with the input, -an
// and -filter_complex.
constexpr std::size_t kGraph = 10;  // index of the filter graph in every list

// The rate, width, colours and dither lie within the accepted ranges, so they reach the graph
// unchanged and a test sees only the effect of the field it alters.
ExportOptions gif_options() {
  ExportOptions o;
  o.input = "/videos/clip.mov";
  o.format = OutputFormat::gif;
  o.fps = 15;
  o.width = 480;
  o.loop_count = 0;
  o.colors = 256;
  o.dither = "sierra2_4a";
  return o;
}

// Colours and dither stay set from the GIF baseline, although the APNG lists do not depend on
// them.
ExportOptions apng_options() {
  auto o = gif_options();
  o.format = OutputFormat::apng;
  return o;
}

// What stands between the graph and the final "-y" and destination.
Args encoder_part(const Args& args) {
  // For a GIF list of 17 elements this leaves indices 11 to 14: -loop, its value, -f and gif.
  return Args(args.begin() + kGraph + 1, args.end() - 2);
}

// Fixes the complete list and its order. -ss and -t stand before -i, so they limit what is read
// from the input. The graph splits the scaled frames: one copy, with a transparent frame appended,
// yields the palette, and the other is drawn with it.
TEST(ConversionArgs, GifWorkedExample) {
  const Args expected = {
      "-hide_banner",
      "-nostats",
      "-ss",
      "2.500",
      "-t",
      "4.000",
      "-i",
      "/videos/clip.mov",
      "-an",
      "-filter_complex",
      "fps=15,scale=480:-2:flags=lanczos,split[a][b];[a]tpad=stop=1:color=black@0,"
      "palettegen=max_colors=256:stats_mode=diff[p];[b][p]paletteuse=dither=sierra2_4a:"
      "diff_mode=rectangle",
      "-loop",
      "0",
      "-f",
      "gif",
      "-y",
      "/videos/clip.gif"};
  EXPECT_EQ(build_conversion_args(gif_options(), "/videos/clip.gif", 2.5, 4), expected);
}

// Also shows values being replaced: rate 60 becomes 50, width 5000 becomes 3840 and start -1
// becomes 0.000. The 16 colours and the Bayer dither are ignored in favour of 255 and sierra2_4a.
// The 16 by 16 palette picture keeps 15 full rows and 14 entries of the last, then gets two
// transparent entries: 240 + 14 + 2 = 256. They are padded on after lutrgb, so its minimum blue of
// 1 does not touch them.
TEST(ConversionArgs, ApngPaletteWorkedExample) {
  auto o = apng_options();
  o.fps = 60;
  o.width = 5000;
  o.loop_count = -1;
  o.keep_alpha = true;
  o.apng_palette = true;
  o.apng_max_compression = true;
  o.colors = 16;
  o.dither = "bayer";
  const Args expected = {
      "-hide_banner",
      "-nostats",
      "-ss",
      "0.000",
      "-t",
      "0.100",
      "-i",
      "/videos/clip.mov",
      "-an",
      "-filter_complex",
      "fps=50,scale=3840:-2:flags=lanczos,split[a][b];[a]tpad=stop=1:color=black@0,"
      "palettegen=max_colors=255:reserve_transparent=1:stats_mode=diff,lutrgb=b='max(val,1)',"
      "split[pal][pal_end];"
      "[pal]crop=16:15:0:0[pal_rows];[pal_end]crop=14:1:0:15,pad=16:1:0:0:black@0[pal_tail];"
      "[pal_rows][pal_tail]vstack[p];[b][p]paletteuse=dither=sierra2_4a:"
      "alpha_threshold=128:diff_mode=rectangle",
      "-c:v",
      "apng",
      "-pred",
      "mixed",
      "-compression_level",
      "9",
      "-plays",
      "1",
      "-f",
      "apng",
      "-y",
      "/tmp/a.png"};
  EXPECT_EQ(build_conversion_args(o, "/tmp/a.png", -1, 0.1), expected);
}

TEST(ConversionArgs, ApngVariants) {
  constexpr const char* kBase = "fps=15,scale=480:-2:flags=lanczos";
  // `flatten` goes between scaling and the split, so both the palette and the drawn frames lose
  // their alpha; an empty string keeps it.
  auto palette = [&](const char* flatten) {
    return std::string(kBase) + flatten +
           ",split[a][b];[a]tpad=stop=1:color=black@0,palettegen=max_colors=255:"
           "reserve_transparent=1:stats_mode=diff,"
           "lutrgb=b='max(val,1)',split[pal][pal_end];[pal]crop=16:15:0:0[pal_rows];"
           "[pal_end]crop=14:1:0:15,pad=16:1:0:0:black@0[pal_tail];[pal_rows][pal_tail]vstack"
           "[p];[b][p]paletteuse=dither=sierra2_4a:alpha_threshold=128:diff_mode=rectangle";
  };
  const Args fast = {"-c:v", "apng", "-pred", "paeth", "-plays", "0", "-f", "apng"};
  // -compression_level and its value make this list two elements longer than `fast`, hence 23
  // instead of 21 arguments below.
  const Args strongest = {"-c:v", "apng",   "-pred", "mixed", "-compression_level",
                          "9",    "-plays", "0",     "-f",    "apng"};
  struct Case {
    bool keep_alpha, apng_palette, max_compression;
    std::string graph;
    Args encoder;
    std::size_t length;
  };
  // The rgba graphs have no lutrgb step, unlike the rgb24 one, and stronger compression changes
  // the encoder options but not the graph.
  const std::vector<Case> cases = {
      {false, false, false, std::string(kBase) + ",format=rgb24,lutrgb=b='max(val,1)'", fast, 21},
      {true, false, false, std::string(kBase) + ",format=rgba", fast, 21},
      {true, false, true, std::string(kBase) + ",format=rgba", strongest, 23},
      {false, true, false, palette(",format=rgb24"), fast, 21},
      {true, true, true, palette(""), strongest, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    auto o = apng_options();
    o.keep_alpha = c.keep_alpha;
    o.apng_palette = c.apng_palette;
    o.apng_max_compression = c.max_compression;
    const auto args = build_conversion_args(o, "/out/a.png", 0, 1);
    ASSERT_EQ(args.size(), c.length);
    EXPECT_EQ(args[kGraph], c.graph);
    EXPECT_EQ(encoder_part(args), c.encoder);
    EXPECT_EQ(args.back(), "/out/a.png");
  }
}

// Each list is built before and after setting the other format's fields and must come out
// identical. This lets a caller keep one set of options while switching formats.
TEST(ConversionArgs, FieldsOfTheOtherFormatChangeNothing) {
  auto gif = gif_options();
  const auto plain_gif = build_conversion_args(gif, "/o.gif", 0, 1);
  gif.keep_alpha = gif.apng_palette = gif.apng_max_compression = true;
  EXPECT_EQ(build_conversion_args(gif, "/o.gif", 0, 1), plain_gif);

  auto apng = apng_options();
  const auto plain_apng = build_conversion_args(apng, "/o.png", 0, 1);
  apng.colors = 2;
  apng.dither = "bayer";
  EXPECT_EQ(build_conversion_args(apng, "/o.png", 0, 1), plain_apng);
}

// The accepted ranges are 1 to 50 for the rate, 16 to 3840 for the width and 4 to 256 for the
// colours. Rows sit on the limits and just outside them, with the largest 32-bit value to reveal
// overflow.
TEST(ConversionArgs, ClampsRateWidthAndColours) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint32_t fps, width, colors;
    const char* base;
    const char* max_colors;
  };
  // The closing colon is part of the expected text: without it, "scale=16" would also match a
  // width of 160 and "max_colors=4" a count of 40.
  const std::vector<Case> cases = {
      {0, 8, 0, "fps=1,scale=16:", "max_colors=4:"},
      {1, 16, 1, "fps=1,scale=16:", "max_colors=4:"},
      {50, 3840, 3, "fps=50,scale=3840:", "max_colors=4:"},
      {25, 320, 4, "fps=25,scale=320:", "max_colors=4:"},
      {51, 3841, 1000, "fps=50,scale=3840:", "max_colors=256:"},
      {kMax, kMax, kMax, "fps=50,scale=3840:", "max_colors=256:"},
      {24, 641, 255, "fps=24,scale=641:", "max_colors=255:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto o = gif_options();
    o.fps = c.fps;
    o.width = c.width;
    o.colors = c.colors;
    const auto graph = build_conversion_args(o, "/o.gif", 0, 1)[kGraph];
    EXPECT_TRUE(graph.starts_with(c.base)) << graph;
    EXPECT_NE(graph.find(c.max_colors), std::string::npos) << graph;
  }
}

// Names must match exactly, including case and spaces; anything else falls back to sierra2_4a. So
// a name carrying its own options, such as "bayer:bayer_scale=5", does not reach the graph, while
// plain "bayer" gets a fixed scale of 3.
TEST(ConversionArgs, DitherNamesAndTheirFallback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"none", "none"},
      {"bayer", "bayer:bayer_scale=3"},
      {"sierra2", "sierra2"},
      {"sierra2_4a", "sierra2_4a"},
      {"floyd_steinberg", "floyd_steinberg"},
      {"Bayer", "sierra2_4a"},
      {"Floyd_Steinberg", "sierra2_4a"},
      {"", "sierra2_4a"},
      {"none ", "sierra2_4a"},
      {"bayer:bayer_scale=5", "sierra2_4a"},
  };
  for (const auto& [dither, setting] : cases) {
    SCOPED_TRACE(dither);
    auto o = gif_options();
    o.dither = dither;
    const auto graph = build_conversion_args(o, "/o.gif", 0, 1)[kGraph];
    // Matching up to the end of the graph also proves that nothing follows the dither setting
    // except diff_mode.
    EXPECT_TRUE(graph.ends_with("paletteuse=dither=" + setting + ":diff_mode=rectangle")) << graph;
  }
}

// The GIF muxer refuses counts outside -1..65535, so they are clamped to that range.
TEST(ConversionArgs, LoopCountForEachFormat) {
  struct Case {
    std::int32_t loop_count;
    const char* gif_loop;
    const char* apng_plays;
  };
  // The GIF keeps a count of 3, but the APNG gets only two values: 1 play for any negative count
  // and 0, meaning endless, for the rest.
  const std::vector<Case> cases = {
      {-5, "-1", "1"},
      {-2, "-1", "1"},
      {-1, "-1", "1"},
      {0, "0", "0"},
      {3, "3", "0"},
      {65535, "65535", "0"},
      {65536, "65535", "0"},
      {std::numeric_limits<std::int32_t>::min(), "-1", "1"},
      {std::numeric_limits<std::int32_t>::max(), "65535", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop_count);
    auto gif = gif_options();
    gif.loop_count = c.loop_count;
    EXPECT_EQ(encoder_part(build_conversion_args(gif, "/o.gif", 0, 1)),
              (Args{"-loop", c.gif_loop, "-f", "gif"}));
    auto apng = apng_options();
    apng.loop_count = c.loop_count;
    const auto args = build_conversion_args(apng, "/o.png", 0, 1);
    // The list ends with -plays, its value, -f, apng, -y and the destination, so counting from the
    // end works whatever comes earlier.
    EXPECT_EQ(args[args.size() - 6], "-plays");
    EXPECT_EQ(args[args.size() - 5], c.apng_plays);
  }
}

TEST(ConversionArgs, TimesInThreeDecimals) {
  struct Case {
    double start, duration;
    const char* seek;
    const char* length;
  };
  // Times are rounded, not cut: 1.23456 becomes 1.235. Negative numbers and NaN become 0.000, and
  // negative zero must not leave a minus sign in the text.
  const std::vector<Case> cases = {
      {2.5, 4, "2.500", "4.000"},
      {1.23456, 1.0, "1.235", "1.000"},
      {-1, 0.1, "0.000", "0.100"},
      {-0.0, -0.0, "0.000", "0.000"},
      {std::nan(""), 0.1, "0.000", "0.100"},
      {0, 12345.6789, "0.000", "12345.679"},
      {1e7, 1e-9, "10000000.000", "0.000"},
      // Past a billion seconds times stop growing, so that in milliseconds they stay integers.
      {1e17, 1e17, "1000000000.000", "1000000000.000"},
      {1e308, std::numeric_limits<double>::infinity(), "1000000000.000", "1000000000.000"},
  };
  // A later part with a decode lead counts in milliseconds: the same bound holds there.
  RenderPart later;
  later.first_frame = 20;
  later.lead_frames = 1;
  later.frame_count = 10;
  later.decode_lead = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seek);
    const auto args = build_conversion_args(gif_options(), "/o.gif", c.start, c.duration);
    EXPECT_EQ(Args(args.begin(), args.begin() + 6),
              (Args{"-hide_banner", "-nostats", "-ss", c.seek, "-t", c.length}));
    // Only the absence of an exception is checked here, for the same extreme times; the resulting
    // list is not compared.
    EXPECT_NO_THROW(build_conversion_args(apng_options(), "/o.png", c.start, c.duration, later));
  }
}

// Quotes, spaces, dollar signs and non-ASCII letters must arrive unescaped, because each path is
// one list element and is not parsed by a shell. Added quoting would become part of the file name.
TEST(ConversionArgs, PathsStayOneElementEach) {
  auto o = gif_options();
  o.input = "/home/zoé/My \"best\" 'clip' $(x) ; rm.mov";
  const std::string destination = "/home/zoé/out put's \"x\".gif";
  const auto args = build_conversion_args(o, destination, 0, 1);
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(args[6], "-i");
  EXPECT_EQ(args[7], o.input);
  EXPECT_EQ(args[15], "-y");
  EXPECT_EQ(args[16], destination);
}

// Only a leading slash leaves a path unchanged. Elsewhere the prefix keeps ffmpeg from reading a
// dash as an option or the text before a colon as a protocol. A name that already starts with
// "file:" gets a second prefix, since the first one is removed when the file is opened.
TEST(FfmpegFileArg, EveryPathThatIsNotAbsoluteGetsTheFileProtocol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-odd.mp4", "file:-odd.mp4"},
      {"-", "file:-"},
      {"-y", "file:-y"},
      {"name:x.mp4", "file:name:x.mp4"},
      {"pipe:1", "file:pipe:1"},
      {"http://host/a.mp4", "file:http://host/a.mp4"},
      {"file:a.mp4", "file:file:a.mp4"},
      {"subfile,a/b:c.mp4", "file:subfile,a/b:c.mp4"},
      {"dir/a:b", "file:dir/a:b"},
      {"./-a.mp4", "file:./-a.mp4"},
      {"clip.mp4", "file:clip.mp4"},
      {"", "file:"},
      {"/abs/a:b.mp4", "/abs/a:b.mp4"},
      {"/abs/-a.mp4", "/abs/-a.mp4"},
      {"/subfile,a/b:c.mp4", "/subfile,a/b:c.mp4"},
  };
  for (const auto& [path, arg] : cases) EXPECT_EQ(ffmpeg_file_arg(path), arg) << path;

  // The built list must apply the same rule to both the input and the destination.
  auto o = gif_options();
  o.input = "-i.mp4";
  const auto args = build_conversion_args(o, "https:x.gif", 0, 1);
  EXPECT_EQ(args[7], "file:-i.mp4");
  EXPECT_EQ(args.back(), "file:https:x.gif");
}

// Each pair goes directly before -y, so a later call lands after an earlier one. Two calls add
// four elements to the 17 of a GIF list, giving 21.
TEST(ConversionArgs, InsertBeforeOutputKeepsTheTail) {
  auto args = build_conversion_args(gif_options(), "/o.gif", 0, 1);
  insert_before_output(args, "-progress", "pipe:1");
  insert_before_output(args, "-frames:v", "1");
  ASSERT_EQ(args.size(), 21u);
  EXPECT_EQ(Args(args.end() - 10, args.end()), (Args{"-loop", "0", "-f", "gif", "-progress",
                                                     "pipe:1", "-frames:v", "1", "-y", "/o.gif"}));

  // A list holding nothing but the tail is the shortest case: the pair then goes to the very
  // front.
  Args minimal = {"-y", "out"};
  insert_before_output(minimal, "a", "b");
  EXPECT_EQ(minimal, (Args{"a", "b", "-y", "out"}));
}

TEST(ConversionArgs, NonSquarePixelsAndTheLastFrameChangeOnlyTheBaseChain) {
  const std::string tail =
      ",split[a][b];[a]tpad=stop=1:color=black@0,palettegen=max_colors=256:stats_mode=diff[p];"
      "[b][p]paletteuse=dither=sierra2_4a:diff_mode=rectangle";
  RenderPart shaped;
  // The height is then computed from the display aspect ratio and rounded to an even number: at
  // 1.85, 480 / 1.85 / 2 is about 129.7, which rounds to 130 and gives 260. setsar=1 then marks
  // the pixels as square.
  shaped.square_pixels = false;
  RenderPart last;
  // This affects how the fps filter treats the end of the input, so only its eof_action changes.
  last.keep_last_frame = true;
  const std::vector<std::pair<RenderPart, std::string>> cases{
      {RenderPart{}, "fps=15,scale=480:-2:flags=lanczos" + tail},
      {shaped, "fps=15,scale=480:round(480/dar/2)*2:flags=lanczos,setsar=1" + tail},
      {last, "fps=15:eof_action=pass,scale=480:-2:flags=lanczos" + tail},
  };
  for (const auto& [part, graph] : cases) {
    auto args = build_conversion_args(gif_options(), "/o.gif", 2.5, 4, part);
    auto plain = build_conversion_args(gif_options(), "/o.gif", 2.5, 4);
    EXPECT_EQ(args[kGraph], graph);
    // With the graph replaced by the plain one, the comparison covers every other element, so a
    // part that altered the times or encoder options would fail.
    args[kGraph] = plain[kGraph];
    EXPECT_EQ(args, plain) << "only the graph differs";
  }
}

}  // namespace
}  // namespace zelvo::core
