// The probe's reading of ffmpeg's description of an input, and what it answers the page.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/probe/video_probe.hpp"

namespace zelvo::core {
namespace {

// One description text and what the parser must make of it. When `ok` is false only the error
// message is compared, so the values after it are mere fillers.
struct DescriptionCase {
  const char* name;
  std::string text;
  bool ok;
  double duration;
  std::uint32_t width, height;
  double fps;
  // Two separate signs of alpha: the pixel format of the stream, and an alpha_mode tag, which can
  // stand beside a format without alpha such as yuv420p.
  bool alpha_pixel_format, declared_alpha;
};

// Wraps stream lines in the header ffmpeg prints before them. The lines must bring their own
// indentation and line breaks, since nothing is added after them; `duration` goes in as text, so a
// case can also pass "N/A".
std::string described(const std::string& stream_lines,
                      const std::string& duration = "00:00:04.00") {
  return "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':\n"
         "  Duration: " +
         duration + ", start: 0.000000, bitrate: 290 kb/s\n" + stream_lines;
}

TEST(VideoDescription, ParsesTheFieldsTheProbeReliesOn) {
  const std::string h264 =
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
      "320x240 [SAR 1:1 DAR 4:3], 287 kb/s, 25 fps, 25 tbr, 12800 tbn (default)\n";
  // Some expected values are derived. "100:01:02.50" is 100 * 3600 + 60 + 2.5 = 360062.5 s.
  // Without fps the tbr figure serves as the rate, as in "25 tbr"; with neither, or with "90k
  // tbr", the rate falls back to 30. A height of 1234567 is cut to 12345. Of two video streams the
  // first one counts, even if it is an attached picture: 600x600 at 30, not 320x240 at 24.
  const std::vector<DescriptionCase> cases = {
      {"real h264 from this machine", described(h264), true, 4.0, 320, 240, 25, false, false},
      {"lazy size match skips the hex tag",
       described("  Stream #0:0(und): Video: h264 (High), yuv420p(tv, bt709), 1920x1080 [SAR 1:1 "
                 "DAR 16:9], 29.97 fps, 29.97 tbr, 30k tbn\n"),
       true, 4.0, 1920, 1080, 29.97, false, false},
      {"tbr without fps", described("  Stream #0:0: Video: mpeg4, yuv420p, 640x480, 25 tbr\n"),
       true, 4.0, 640, 480, 25, false, false},
      {"no rate at all", described("  Stream #0:0: Video: mpeg4, yuv420p, 640x480\n"), true, 4.0,
       640, 480, 30, false, false},
      {"90k tbr is no rate", described("  Stream #0:0: Video: h264, yuv420p, 640x480, 90k tbr\n"),
       true, 4.0, 640, 480, 30, false, false},
      {"three-digit hours", described(h264, "100:01:02.50"), true, 360062.5, 320, 240, 25, false,
       false},
      {"height is the first five digits",
       described("  Stream #0:0: Video: rawvideo, rgb24, 12x1234567, 25 fps\n"), true, 4.0, 12,
       12345, 25, false, false},
      {"attached picture first wins",
       described("  Stream #0:0: Video: mjpeg (Baseline), yuvj420p(pc), 600x600, 90k tbr "
                 "(attached pic)\n  Stream #0:1: Video: h264, yuv420p, 320x240, 24 fps\n"),
       true, 4.0, 600, 600, 30, false, false},
      {"qtrle argb from this machine",
       described("  Stream #0:0[0x1]: Video: qtrle (rle  / 0x20656C72), argb(progressive), 128x96, "
                 "840 kb/s, SAR 1:1 DAR 4:3, 10 fps, 10 tbr, 10240 tbn (default)\n"),
       true, 4.0, 128, 96, 10, true, false},
      {"vp9 alpha_mode from this machine",
       described("  Stream #0:0: Video: vp9 (Profile 0), yuv420p(tv, progressive), 128x96, SAR 1:1 "
                 "DAR 4:3, 10 fps, 10 tbr, 1k tbn\n      alpha_mode      : 1\n"),
       true, 4.0, 128, 96, 10, false, true},
      {"alpha_mode in any case", described(h264 + "    ALPHA_MODE: 1\n"), true, 4.0, 320, 240, 25,
       false, true},
      {"CRLF lines", described("  Stream #0:0: Video: h264, yuv420p, 320x240, 24 fps\r\n"), true,
       4.0, 320, 240, 24, false, false},
      // Values of metadata are printed in the description; a line break inside one continues
      // with blanks and ": ", as ffmpeg printed these.
      {"metadata that reads like the description",
       "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'clip.mp4':\n  Metadata:\n"
       "    title           : Duration: 10:00:00.00\n"
       "    comment         : x\n"
       "                    :   Stream #9:9: Video: h264, rgba, 4000x3000, 60 fps\n"
       "                    :       displaymatrix: rotation of 90.00 degrees\n"
       "                    :       alpha_mode : 1\n"
       "  Duration: 00:00:03.00, start: 0.000000, bitrate: 290 kb/s\n" +
           h264,
       true, 3.0, 320, 240, 25, false, false},
      // Still PNGs and APNGs: the probe then decodes the stream for its duration.
      {"duration N/A", described(h264, "N/A"), true, 0, 320, 240, 25, false, false},
      {"audio only", described("  Stream #0:0: Audio: aac (LC), 44100 Hz, mono, fltp\n"), false, 0,
       0, 0, 0, false, false},
      {"no description at all", "clip.mp4: No such file or directory\n", false, 0, 0, 0, 0, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse_video_description(c.text);
    // Stops the test on a mismatch, so that neither d.error() nor d-> below is used on a result of
    // the other kind.
    ASSERT_EQ(d.has_value(), c.ok);
    if (!c.ok) {
      // Sound without picture and a missing file give the same message.
      EXPECT_EQ(d.error(), "Format vidéo non reconnu ou non pris en charge.");
      continue;
    }
    EXPECT_DOUBLE_EQ(d->duration, c.duration);
    // The case is picked out by its name: renaming it in the table without changing this text
    // makes the check fail. A duration of 0 there means unknown, not empty.
    EXPECT_EQ(d->duration_unknown, std::string_view(c.name) == "duration N/A");
    EXPECT_EQ(d->width, c.width);
    EXPECT_EQ(d->height, c.height);
    EXPECT_DOUBLE_EQ(d->fps, c.fps);
    EXPECT_EQ(d->alpha_pixel_format, c.alpha_pixel_format);
    EXPECT_EQ(d->declared_alpha, c.declared_alpha);
  }
}

TEST(VideoDescription, RotationSwapsOnlyNearQuarterTurns) {
  // The tolerance lies between the entries: 89.5, half a degree off, still counts as a quarter
  // turn, while 271, one degree off, does not. The sign makes no difference, and a half turn keeps
  // width and height as they are.
  const std::vector<std::pair<std::string, bool>> angles = {
      {"-90", true},   {"90", true},   {"270", true}, {"-270", true}, {"89.5", true},
      {"90.00", true}, {"180", false}, {"0", false},  {"271", false}};
  for (const auto& [angle, swapped] : angles) {
    auto d = parse_video_description(
        described("  Stream #0:0: Video: h264, yuv420p, 320x240, 24 fps\n      displaymatrix: "
                  "rotation of " +
                  angle + " degrees\n"));
    ASSERT_TRUE(d) << angle;
    EXPECT_EQ(d->width, swapped ? 240u : 320u) << angle;
    EXPECT_EQ(d->height, swapped ? 320u : 240u) << angle;
  }
}

TEST(VideoDescription, AlphaPixelFormats) {
  for (std::string format : {"yuva420p", "rgba", "rgba64le", "bgra", "argb", "abgr", "gbrap10le",
                             "ya8", "ya16le", "yuv420p", "rgb24"}) {
    // The format is followed directly by "(pc)", as ffmpeg prints a colour range, so the parser
    // has to find the name without a comma after it.
    auto d = parse_video_description(
        described("  Stream #0:0: Video: png, " + format + "(pc), 64x64, 10 fps\n"));
    ASSERT_TRUE(d) << format;
    // The last two formats of the list are the ones without alpha; a new opaque format must be
    // added to this condition too.
    EXPECT_EQ(d->alpha_pixel_format, format != "yuv420p" && format != "rgb24") << format;
  }
}

TEST(VideoInfoJson, KeysInDocumentedOrder) {
  const Json json = VideoInfo{2.5, 320, 240, 25, true, false};
  // Comparing the dumped text, not the parsed values, makes the order of the keys part of the
  // check. It also pins fps as a floating-point number: 25 is written as 25.0, while width and
  // height stay integers.
  EXPECT_EQ(
      json.dump(),
      R"({"duration":2.5,"width":320,"height":240,"fps":25.0,"hasAlpha":true,"alphaUnsupported":false})");
}

}  // namespace
}  // namespace zelvo::core
