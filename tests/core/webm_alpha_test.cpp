#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "animation_file.hpp"
#include "apng_canvas.hpp"
#include "bridge_client.hpp"
#include "core/context/render_queue.hpp"
#include "core/render/export_segments.hpp"
#include "decoded_frames.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;

// The decoder that keeps the alpha of each WebM fixture.
std::string libvpx_for(const std::string& source) {
  return source == "vp8_alpha" ? "libvpx" : "libvpx-vp9";
}

// An ffmpeg beside a copy of the bridge that writes each command line to a file of its own, one
// argument a line, and runs the real one. A width of 3840 is rendered at 160, so that a selection
// takes the paths of frames too large to hold, at the cost of small ones. `without_libvpx`: as an
// ffmpeg built without libvpx, which lists no such decoder and refuses one named.
struct LoggingFfmpeg {
  explicit LoggingFfmpeg(bool without_libvpx = false) {
    fs::create_directory(scratch / "bin");
    fs::create_directory(scratch / "runs");
    fs::create_directory(scratch / "tmp");
    const std::string real = "'" + real_ffmpeg().string() + "'";
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (scratch / "runs").string() +
                         "/'$(date +%s%N)-$$\n";
    if (without_libvpx)
      script += "case \" $* \" in *' -decoders '*) " + real +
                " \"$@\" | grep -v libvpx; exit 0;;\n"
                "*' -c:v libvpx'*) echo 'Unknown decoder' >&2; exit 1;; esac\n";
    script +=
        "for a; do shift; set -- \"$@\" \"$(printf '%s' \"$a\" | "
        "sed 's/scale=3840:/scale=160:/')\"; done\nexec " +
        real + " \"$@\"\n";
    write_fake_ffmpeg(scratch / "bin", script);
  }
  BridgeOptions bridge(bool one_core = false) const {
    auto options = BridgeOptions()
                       .with_env("TMPDIR", (scratch / "tmp").string())
                       .with_ffmpeg_dir(scratch / "bin");
    if (one_core) options.wrapper = {"/usr/bin/taskset", "-c", "0"};
    return options;
  }
  // Each run's arguments, in the order they started.
  std::vector<std::vector<std::string>> runs() const {
    auto names = directory_entries(scratch / "runs");
    std::sort(names.begin(), names.end());
    std::vector<std::vector<std::string>> all;
    for (const auto& name : names) all.push_back(read_lines(scratch / "runs" / name));
    return all;
  }
  ScratchDir scratch;
};

bool has(const std::vector<std::string>& run, const std::string& argument) {
  return std::find(run.begin(), run.end(), argument) != run.end();
}

// The runs that decode the source's pictures: every render, and the probe's alpha check (not
// the description, the frame times, nor the frames read back from our own files).
std::vector<std::vector<std::string>> source_decodes(
    const std::vector<std::vector<std::string>>& runs) {
  std::vector<std::vector<std::string>> decodes;
  for (const auto& run : runs) {
    const auto input = std::find(run.begin(), run.end(), "-i");
    const bool reads_source = input != run.end() && std::next(input) != run.end() &&
                              std::next(input)->starts_with("/proc/");
    const bool alpha_check = !run.empty() && run.back().ends_with("-alpha.png");
    if (reads_source && (has(run, "-filter_complex") || alpha_check)) decodes.push_back(run);
  }
  return decodes;
}

// The decoder a run names for its input, or "" when it leaves the choice to ffmpeg.
std::string decoder_of(const std::vector<std::string>& run) {
  const auto input = std::find(run.begin(), run.end(), "-i");
  const auto named = std::find(run.begin(), input, "-c:v");
  return named == input || std::next(named) == input ? "" : *std::next(named);
}

// The source's frames decoded by libvpx, through the export's frame rate and scale.
Masks source_masks(const std::string& source, int fps, int width, double seconds,
                   const fs::path& work) {
  const auto raw = work / "source.rgba";
  EXPECT_TRUE(run_ffmpeg({"-c:v", libvpx_for(source), "-t", std::to_string(seconds), "-i",
                          fixture_clip(source).string(), "-an", "-vf",
                          "fps=" + std::to_string(fps) + ",scale=" + std::to_string(width) +
                              ":-2:flags=lanczos,format=rgba",
                          "-f", "rawvideo", raw.string()}));
  const std::string pixels = read_file(raw);
  fs::remove(raw);
  const std::size_t frame_bytes = std::size_t(width) * (width * 3 / 4) * 4;
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + frame_bytes <= pixels.size(); at += frame_bytes)
    frames.push_back(pixels.substr(at, frame_bytes));
  return masks_of(frames);
}

// The frames of an animation as a viewer draws them.
Masks animation_masks(const fs::path& file, const fs::path& work) {
  const std::string bytes = read_file(file);
  auto info = parse_animation(bytes);
  if (!info) return {};
  if (info->kind == AnimationFile::Kind::gif) return masks_of(decode_frames(file, work).pixels);
  auto frames = composited_frames(bytes);
  return frames ? masks_of(*frames) : Masks{};
}

void expect_same_masks(const Masks& got, const Masks& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].size(), expected[f].size());
    std::size_t wrong = 0, transparent = 0;
    for (std::size_t i = 0; i < got[f].size(); ++i) {
      wrong += got[f][i] != expected[f][i];
      transparent += expected[f][i];
    }
    EXPECT_EQ(wrong, 0u) << "frame " << f << " (" << transparent << " transparent in the source)";
  }
}

// A transparent VP8 or VP9 sticker exported on each path: every pass decodes it with libvpx, and
// every frame is transparent exactly where the source's is (an APNG in full, a GIF at its one
// level).
TEST(WebmAlpha, EveryExportPathKeepsTheSourcesAlpha) {
  enum class Path { one_run, palette_file, parts, decode_once, gif_engine };
  struct Case {
    const char* name;
    Path path;
    Json settings;
    int shown_width;  // the width the frames are rendered at
  };
  const Case cases[] = {
      {"APNG, one run", Path::one_run, {{"format", "apng"}, {"fps", 12}}, 160},
      {"palette APNG, one run", Path::one_run, {{"format", "apng"}, {"apngPalette", true}}, 160},
      {"GIF, one run", Path::one_run, {{"format", "gif"}, {"fps", 12}}, 160},
      // Frames too large to hold: the palette first, then the frames, in two runs.
      {"GIF, two runs", Path::palette_file, {{"format", "gif"}, {"fps", 4}, {"width", 3840}}, 160},
      {"APNG, parts", Path::parts, {{"format", "apng"}, {"fps", 15}, {"width", 640}}, 640},
      {"GIF, frames decoded once",
       Path::decode_once,
       {{"format", "gif"}, {"fps", 15}, {"width", 640}},
       640},
      {"palette APNG, frames decoded once",
       Path::decode_once,
       {{"format", "apng"}, {"apngPalette", true}, {"fps", 15}, {"width", 640}},
       640},
      {"GIF, our own engine",
       Path::gif_engine,
       {{"format", "gif"}, {"gifEngine", "imagequant"}},
       160},
  };
  const bool splits = parts_at_once() >= 2;
  for (const char* source : {"vp9_alpha", "vp8_alpha"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source) + ", " + c.name);
      const bool split = c.path == Path::parts || c.path == Path::decode_once;
      if (split && !splits) continue;  // one core: exports keep one run
      LoggingFfmpeg ffmpeg;
      const std::string format = c.settings.value("format", "gif");
      const fs::path output = ffmpeg.scratch / (format == "gif" ? "out.gif" : "out.png");
      Json options = render_options(fixture_clip(source), format);
      options.update({{"start", 0}, {"end", 3}, {"keepAlpha", true}});
      options.update(c.settings);
      options["output"] = output.string();
      BridgeClient bridge(ffmpeg.bridge(!split));
      Json answer = bridge.call("export_animation", {{"options", options}});
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();

      const auto runs = ffmpeg.runs();
      auto took = [&](const std::string& argument) {
        return std::any_of(runs.begin(), runs.end(),
                           [&](const auto& run) { return has(run, argument); });
      };
      std::size_t animations = 0;
      for (const auto& run : runs)
        if (has(run, "-filter_complex") && (has(run, "gif") || has(run, "apng"))) ++animations;
      switch (c.path) {
        case Path::one_run:
          EXPECT_EQ(animations, 1u);
          break;
        case Path::palette_file:
          EXPECT_TRUE(took("image2"));
          break;
        case Path::parts:
          EXPECT_GE(animations, 2u);
          break;
        case Path::decode_once:
          EXPECT_TRUE(took("segment"));
          break;
        case Path::gif_engine:
          EXPECT_TRUE(took("image2pipe"));
          break;
      }
      const auto decodes = source_decodes(runs);
      ASSERT_FALSE(decodes.empty());
      for (const auto& run : decodes) EXPECT_EQ(decoder_of(run), libvpx_for(source));

      const int fps = options["fps"].get<int>();
      expect_same_masks(animation_masks(output, ffmpeg.scratch.path()),
                        source_masks(source, fps, c.shown_width, 3, ffmpeg.scratch.path()));
    }
  }
}

// The preview shows the frame the export would, transparent where the source is; the renders of
// the estimate and of the fit decode as the export does.
TEST(WebmAlpha, PreviewEstimateAndFitDecodeTheAlpha) {
  const Json settings[] = {
      {{"format", "apng"}}, {{"format", "gif"}}, {{"format", "gif"}, {"gifEngine", "imagequant"}}};
  for (const char* source : {"vp9_alpha", "vp8_alpha"}) {
    for (const auto& setting : settings) {
      SCOPED_TRACE(std::string(source) + ", " + setting.dump());
      LoggingFfmpeg ffmpeg;
      BridgeClient bridge(ffmpeg.bridge());
      const std::string format = setting["format"];
      Json options = render_options(fixture_clip(source), format);
      options.update({{"start", 0}, {"end", 3}, {"fps", 12}, {"keepAlpha", true}});
      options.update(setting);
      Json preview = bridge.call("render_preview_frame", {{"options", options}, {"time", 1.0}});
      ASSERT_TRUE(preview.contains("ok")) << preview.dump();
      const std::string url = preview["ok"].get<std::string>();
      const fs::path image = ffmpeg.scratch / (format == "gif" ? "p.gif" : "p.png");
      write_file(image, base64_decode(url.substr(url.find(',') + 1)));
      const Masks all = source_masks(source, 12, 160, 3, ffmpeg.scratch.path());
      ASSERT_GT(all.size(), 12u);
      expect_same_masks(animation_masks(image, ffmpeg.scratch.path()), {all[12]});

      Json estimate = bridge.call("estimate_output_size", {{"options", options}});
      ASSERT_TRUE(estimate.contains("ok")) << estimate.dump();
      if (setting.contains("gifEngine")) {
        // Under half the estimate: the fit measures what each setting costs through the
        // engine's own samples, then searches.
        const auto half = estimate["ok"].get<std::uint64_t>() / 2;
        Json fit = bridge.call("fit_output_size", {{"options", options}, {"maxBytes", half}});
        ASSERT_TRUE(fit.contains("ok")) << fit.dump();
      }
      const auto decodes = source_decodes(ffmpeg.runs());
      ASSERT_FALSE(decodes.empty());
      for (const auto& run : decodes) EXPECT_EQ(decoder_of(run), libvpx_for(source));
    }
  }
}

// Where the ffmpeg we run has no libvpx, nothing names it: the probe says the alpha cannot be
// kept, and the export is opaque but made.
TEST(WebmAlpha, WithoutLibvpxTheAlphaIsDeclaredUnsupported) {
  LoggingFfmpeg ffmpeg(true);
  BridgeClient bridge(ffmpeg.bridge());
  Json probe = bridge.call("probe_video", {{"path", fixture_clip("vp9_alpha").string()}});
  ASSERT_TRUE(probe.contains("ok")) << probe.dump();
  EXPECT_EQ(probe["ok"]["hasAlpha"], false);
  EXPECT_EQ(probe["ok"]["alphaUnsupported"], true);

  const fs::path output = ffmpeg.scratch / "out.png";
  Json options = render_options(fixture_clip("vp9_alpha"), "apng");
  options.update({{"keepAlpha", true}, {"output", output.string()}});
  Json answer = bridge.call("export_animation", {{"options", options}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  for (const auto& run : source_decodes(ffmpeg.runs())) EXPECT_EQ(decoder_of(run), "");
  const Masks masks = animation_masks(output, ffmpeg.scratch.path());
  ASSERT_FALSE(masks.empty());
  for (const auto& mask : masks) EXPECT_EQ(std::count(mask.begin(), mask.end(), true), 0);
}

}  // namespace
}  // namespace zelvo::test
