#include "core/render/decode_lead.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/conversion_args.hpp"
#include "test_support.hpp"

namespace zelvo::core {
namespace {

using Args = std::vector<std::string>;

ExportOptions gif_options() {
  ExportOptions o;
  o.input = "/videos/clip.mp4";
  o.format = OutputFormat::gif;
  o.fps = 10;
  o.width = 160;
  o.colors = 256;
  o.dither = "sierra2_4a";
  return o;
}

// Everything before "-i": where the input is sought and how its timestamps shift.
Args input_head(const Args& args) {
  return Args(args.begin(), std::find(args.begin(), args.end(), "-i"));
}

TEST(DecodeLead, SeeksEarlierAndShiftsBackByAsMuch) {
  RenderPart second_part;  // frames 20.. of a 10 fps selection, one lead frame: sought at +1.9 s
  second_part.first_frame = 20;
  second_part.lead_frames = 1;
  second_part.frame_count = 20;
  struct Case {
    const char* name;
    double start;
    RenderPart part;
    double lead;
    Args head;
  };
  const Case cases[] = {
      {"no lead: the list of a plain seek",
       5,
       {},
       0,
       {"-hide_banner", "-nostats", "-ss", "5.000", "-t", "1.000"}},
      {"two seconds",
       5,
       {},
       2,
       {"-hide_banner", "-nostats", "-ss", "3.000", "-itsoffset", "-2.000", "-t", "1.000"}},
      {"from the start",
       5.0004,
       {},
       1e300,
       {"-hide_banner", "-nostats", "-ss", "0.000", "-itsoffset", "-5.000", "-t", "1.000"}},
      {"never before the start",
       1.25,
       {},
       2,
       {"-hide_banner", "-nostats", "-ss", "0.000", "-itsoffset", "-1.250", "-t", "1.000"}},
      {"no seek, nothing to lead",
       0,
       {},
       10,
       {"-hide_banner", "-nostats", "-ss", "0.000", "-t", "1.000"}},
      {"a part's own seek",
       5,
       second_part,
       2,
       // Its timestamps count from the selection's start: the second offset replaces the first,
       // which the check of a clean decode reads alone.
       {"-hide_banner", "-nostats", "-ss", "4.900", "-itsoffset", "-2.000", "-t", "4.000",
        "-itsoffset", "-0.100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPart part = c.part;
    part.decode_lead = c.lead;
    const auto args = build_conversion_args(gif_options(), "/tmp/out.gif", c.start,
                                            c.part.frame_count ? 4.0 : 1.0, part);
    EXPECT_EQ(input_head(args), c.head);
    // Only the head changes.
    const auto plain = build_conversion_args(gif_options(), "/tmp/out.gif", c.start,
                                             c.part.frame_count ? 4.0 : 1.0, c.part);
    EXPECT_EQ(Args(args.end() - 11, args.end()), Args(plain.end() - 11, plain.end()));
  }
}

TEST(DecodeLead, LongerLeadsEndAtTheStartOfTheFileOrAtThirtySeconds) {
  struct Case {
    double start;
    std::vector<double> leads;  // what each retry decodes before the start
  };
  const Case cases[] = {
      {250, {2, 10, 30}},  // however far into the file
      {20, {2, 10, 30}},   // 30 s reaches the start
      {5, {2, 10}},        // 10 s already reaches the start
      {1.5, {2}},    // the first retry decodes from the start
      {0, {}},       // no seek: nothing to redo
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    std::vector<double> leads;
    RenderPart part;
    while (auto longer = with_longer_decode_lead(gif_options(), c.start, 1.0, part)) {
      part = *longer;
      leads.push_back(part.decode_lead);
      ASSERT_LE(leads.size(), 3u);
    }
    EXPECT_EQ(leads, c.leads);
  }
}

TEST(DecodeLead, TellsDamagedDecodingFromOrdinaryOutput) {
  // What ffmpeg 5.1 printed after seeks into files whose sync points do not decode alone.
  for (const char* line : {
           "[h264 @ 0x55e0e2258d80] co located POCs unavailable",
           "[h264 @ 0x56515b8e9000] reference picture missing during reorder",
           "[h264 @ 0x56515b8e9000] Missing reference picture, default is 65532",
           "[h264 @ 0x56515b92fec0] mmco: unref short failure",
           "[h264 @ 0x5581d6e4a1c0] error while decoding MB 12 7, bytestream -5",
           "[h264 @ 0x5581d6e4a1c0] concealing 280 DC, 280 AC, 280 MV errors in P frame",
           "[hevc @ 0x5581d6e4a1c0] Could not find ref with POC 21",
           "[mpeg2video @ 0x5581d6e4a1c0] Warning MVs not available",
           "/videos/cam.mp4: corrupt decoded frame in stream 0",
       })
    EXPECT_TRUE(reports_damaged_decode(line)) << line;
  for (const char* line : {
           "Stream #0:0 (h264) -> fps:default",
           "Error writing trailer of /tmp/a.gif: Invalid argument",
           "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55e0e2258d80] error while decoding MB",
           "[Parsed_showinfo_2 @ 0x55e0e2258d80] n:   0 pts:      0 pts_time:0",
           "[h264 @ 0x55e0e2258d80] no picture ooo",
           "",
       })
    EXPECT_FALSE(reports_damaged_decode(line)) << line;
  EXPECT_TRUE(log_reports_damaged_decode(
      "Press [q] to stop\n[h264 @ 0x1] mmco: unref short failure\nframe=    0"));
  EXPECT_FALSE(log_reports_damaged_decode("Press [q] to stop\nframe=   10\n"));

  // The closing report's time: where a one-frame render's frame starts.
  EXPECT_EQ(reported_output_time("frame=    1 fps=0.0 q=-0.0 Lsize=       1kB time=00:00:01.01 "
                                 "bitrate=   6.4kbits/s speed=1.2x\nvideo:1kB"),
            1.01);
  EXPECT_EQ(reported_output_time("time=00:00:00.00\nframe= 1 time=01:02:03.50 bitrate=N/A"),
            3723.5);
  EXPECT_EQ(reported_output_time("Output file is empty, nothing was encoded"), std::nullopt);
}

// On a file whose seeks are sound, a render with a lead is the very same file: the frames kept
// after the retry are those of a plain seek.
TEST(DecodeLead, ARenderWithALeadWritesThePlainSeeksFile) {
  test::ScratchDir scratch;
  auto options = gif_options();
  options.input = test::fixture_clip("h264").string();
  std::string files[3];
  const double leads[] = {0, 1.5, 1e300};
  for (int i = 0; i < 3; ++i) {
    RenderPart part;
    part.decode_lead = leads[i];
    const auto out = scratch / ("lead" + std::to_string(i) + ".gif");
    auto args = build_conversion_args(options, out.string(), 2.345, 1.0, part);
    args.erase(args.begin(), args.begin() + 2);  // run_ffmpeg has its own
    ASSERT_TRUE(test::run_ffmpeg(args));
    files[i] = test::read_file(out);
    ASSERT_GT(files[i].size(), 100u);
  }
  EXPECT_EQ(files[1], files[0]);
  EXPECT_EQ(files[2], files[0]);
}

}  // namespace
}  // namespace zelvo::core
