#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

namespace fs = std::filesystem;
Json noisy_options(const std::string& format) {
  Json o = render_options(fixture_clip("noisy_motion"), format);
  o["start"] = 0;
  o["end"] = 4.5;  // the sampled path of the estimate
  o["fps"] = 25;
  o["width"] = 320;
  return o;
}

Json estimate_of(BridgeClient& bridge, const Json& options) {
  return bridge.call("estimate_output_size", {{"options", options}});
}

TEST(FitOutputSize, FitsWhenItCanAndSaysSoWhenItCannot) {
  BridgeClient bridge;
  for (const std::string format : {"gif", "apng"}) {
    SCOPED_TRACE(format);
    Json user = noisy_options(format);
    const auto full = estimate_of(bridge, user)["ok"].get<std::uint64_t>();
    struct Case {
      const char* name;
      std::uint64_t limit;
      bool fits;
    };
    std::vector<Case> cases{{"tight: a third", full / 3, true}, {"impossible", 2000, false}};
    if (format == "gif") {
      cases.push_back({"easy: already fits", full, true});
      cases.push_back({"tight: four fifths", full * 4 / 5, true});
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Json args = {{"options", user}, {"maxBytes", c.limit}};
      // Given the estimate the caller already has, the search answers the same.
      if (c.limit == full / 3) args["estimate"] = full;
      Json answer = bridge.call("fit_output_size", args);
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      const Json& fit = answer["ok"];
      const Json& o = fit["options"];
      EXPECT_EQ(fit["fits"], c.fits);
      const auto estimate = fit["estimate"].get<std::uint64_t>();
      if (c.fits) {
        EXPECT_LE(estimate, c.limit);
      }
      if (!c.fits) {
        EXPECT_GT(estimate, c.limit);
      }
      // The answer's estimate is that of the options it gives.
      if (c.limit == full / 3) {
        EXPECT_EQ(estimate_of(bridge, o)["ok"], fit["estimate"]);
      }

      // Selection, format and the rest stay; the three settings only go down, one at a time:
      // one moves only once those lowered before it are at their floors.
      for (const char* key : {"input", "format", "start", "end", "dither", "loopCount"})
        EXPECT_EQ(o[key], user[key]) << key;
      const auto colors = o["colors"].get<int>(), fps = o["fps"].get<int>(),
                 width = o["width"].get<int>();
      EXPECT_LE(colors, 256);
      EXPECT_LE(fps, 25);
      EXPECT_LE(width, 320);
      if (format == "apng") {
        EXPECT_EQ(colors, 256);
      }
      const int between = (format == "gif" && colors > 64 && colors < 256) +
                          (fps > 10 && fps < 25) + (width > 160 && width < 320);
      EXPECT_LE(between, 1) << o.dump();
      if (c.limit >= full) {  // nothing shrunk that did not need it
        EXPECT_EQ(colors, 256);
        EXPECT_EQ(fps, 25);
        EXPECT_EQ(width, 320);
        EXPECT_EQ(estimate, full);
      }
      if (!c.fits) {  // the floors, measured
        EXPECT_EQ(fps, 10);
        EXPECT_EQ(width, 160);
        if (format == "gif") {
          EXPECT_EQ(colors, 64);
        }
      }
      // The file should not be needlessly small either.
      if (c.fits && c.limit < full) {
        EXPECT_GE(estimate, c.limit / 2);
      }
    }
  }
}

// The fit lowers first what costs the least look per byte saved on the sample frames: on grainy
// motion, where every dropped frame is a new grain missing, the width goes before the frame
// rate. With our own engine the quality goes before anything else.
TEST(FitOutputSize, LowersFirstWhatCostsTheLeastLook) {
  struct Case {
    const char* name;
    Json extra;
    double share;
    Json kept;  // settings the fit must leave as the user set them
    const char* lowered;
  };
  const Case cases[] = {
      {"palettegen", Json::object(), 0.33, {{"fps", 25}}, "width"},
      {"our own engine",
       {{"gifEngine", "imagequant"}, {"gifQuality", 90}},
       0.8,
       {{"fps", 25}, {"width", 320}, {"colors", 256}},
       "gifQuality"},
  };
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json user = noisy_options("gif");
    user.update(c.extra);
    const auto full = estimate_of(bridge, user)["ok"].get<std::uint64_t>();
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(full) * c.share);
    Json answer = bridge.call("fit_output_size", {{"options", user}, {"maxBytes", limit}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const Json& o = answer["ok"]["options"];
    EXPECT_TRUE(answer["ok"]["fits"].get<bool>()) << answer.dump();
    EXPECT_LE(answer["ok"]["estimate"].get<std::uint64_t>(), limit);
    for (const auto& [key, value] : c.kept.items()) EXPECT_EQ(o[key], value) << key;
    EXPECT_LT(o[c.lowered].get<int>(), user[c.lowered].get<int>()) << o.dump();
  }
}

TEST(FitOutputSize, ArgumentsDecodeStrictly) {
  BridgeClient bridge;
  Json options = render_options(fixture_clip("h264"), "gif");
  const std::string prefix = "invalid args `maxBytes` for command `fit_output_size`: ";
  struct Case {
    const char* name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing",
       {{"options", options}},
       prefix + "command fit_output_size missing required key maxBytes"},
      {"negative",
       {{"options", options}, {"maxBytes", -1}},
       prefix + "invalid value: integer `-1`, expected u64"},
      {"fraction",
       {{"options", options}, {"maxBytes", 1.5}},
       prefix + "invalid type: floating point `1.5`, expected u64"},
      {"text",
       {{"options", options}, {"maxBytes", "2000000"}},
       prefix + "invalid type: string \"2000000\", expected u64"},
      {"null",
       {{"options", options}, {"maxBytes", nullptr}},
       prefix + "invalid type: null, expected u64"},
      {"estimate of the wrong type",
       {{"options", options}, {"maxBytes", 1}, {"estimate", "1"}},
       "invalid args `estimate` for command `fit_output_size`: invalid type: string \"1\", "
       "expected u64"},
      {"options first",
       {{"maxBytes", "x"}},
       "invalid args `options` for command `fit_output_size`: command fit_output_size missing "
       "required key options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bridge.call("fit_output_size", c.args).value("error", ""), c.error);
  }
  options["output"] = "/nonexistent/never.gif";
  EXPECT_EQ(bridge.call("export_animation", {{"options", options}, {"maxBytes", nullptr}})
                .value("error", ""),
            "invalid args `maxBytes` for command `export_animation`: invalid type: null, expected "
            "u64");
}

bool is_progress(const Json& line) {
  return line.value("event", "") == "export-progress";
}

TEST(ExportWithinLimit, RendersAgainUntilTheFileFitsAndSaysWithWhat) {
  ScratchDir scratch;
  BridgeClient bridge;
  Json user = noisy_options("gif");
  user["output"] = (scratch / "plain.gif").string();
  const auto full = bridge.call("export_animation", {{"options", user}})["ok"].get<std::uint64_t>();

  // A limit the estimate-free first render misses by far: at least one more render.
  const std::uint64_t limit = full / 3;
  fs::path output = scratch / "fitted.gif";
  write_file(output, "earlier");
  user["output"] = output.string();
  std::size_t before = bridge.messages().size();
  Json answer = bridge.call("export_animation", {{"options", user}, {"maxBytes", limit}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& result = answer["ok"];
  EXPECT_LE(result["bytes"].get<std::uint64_t>(), limit);
  EXPECT_EQ(result["bytes"].get<std::uint64_t>(), fs::file_size(output));
  EXPECT_EQ(result["adjusted"], true);
  EXPECT_LT(result["options"]["colors"].get<int>() + result["options"]["fps"].get<int>() +
                result["options"]["width"].get<int>(),
            256 + 25 + 320);
  EXPECT_EQ(result["options"]["output"], output.string());

  // One bar for the whole sequence: never backwards, and past the first render's share.
  std::vector<double> ratios;
  auto lines = bridge.messages();
  for (std::size_t i = before; i < lines.size(); ++i)
    if (is_progress(lines[i])) ratios.push_back(lines[i]["payload"]["ratio"].get<double>());
  ASSERT_FALSE(ratios.empty());
  EXPECT_TRUE(std::is_sorted(ratios.begin(), ratios.end()));
  EXPECT_GT(ratios.back(), 0.7);
  EXPECT_LE(ratios.back(), 1.0);
  EXPECT_EQ(directory_entries(scratch.path()).size(), 2u);  // no partial file left

  // Settings that fit at once: one render, today's file, nothing adjusted.
  Json easy = bridge.call("export_animation", {{"options", user}, {"maxBytes", full * 2}});
  ASSERT_TRUE(easy.contains("ok")) << easy.dump();
  EXPECT_EQ(easy["ok"]["bytes"], full);
  EXPECT_EQ(easy["ok"]["adjusted"], false);
  for (const char* key : {"colors", "fps", "width", "output"})
    EXPECT_EQ(easy["ok"]["options"][key], user[key]) << key;
}

TEST(ExportWithinLimit, AnImpossibleLimitKeepsTheEarlierFile) {
  ScratchDir scratch;
  fs::path output = scratch / "out.gif";
  write_file(output, "earlier");
  Json options = noisy_options("gif");
  options["output"] = output.string();
  BridgeClient bridge;
  Json answer = bridge.call("export_animation", {{"options", options}, {"maxBytes", 1000}});
  EXPECT_EQ(answer.value("error", ""),
            "Le fichier dépasse encore le poids maximal, même avec des réglages plus légers. "
            "Raccourcis la sélection ou baisse les réglages.");
  EXPECT_TRUE(read_file(output) == "earlier");
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
}

TEST(ExportWithinLimit, CancelDuringALaterRenderStopsTheSequence) {
  ScratchDir tools, scratch;
  // Every render reads its input at the native rate, so each lasts the three seconds of the
  // selection and the cancel surely falls inside the second one.
  write_fake_ffmpeg(tools.path(), "#!/bin/sh\nexec '" + real_ffmpeg().string() + "' -re \"$@\"\n");
  fs::path output = scratch / "out.gif";
  write_file(output, "earlier");
  Json options = render_options(fixture_clip("h264"), "gif");
  options["start"] = 0;
  options["end"] = 3;
  options["output"] = output.string();
  BridgeClient bridge(BridgeOptions().with_ffmpeg_dir(tools.path()));
  int id = bridge.send("export_animation", {{"options", options}, {"maxBytes", 1000}});
  ASSERT_TRUE(bridge.wait_until([](const std::vector<Json>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const Json& line) {
      return is_progress(line) && line["payload"]["ratio"].get<double>() > 0.7;
    });
  }));
  bridge.call("cancel_conversion");
  EXPECT_EQ(bridge.answer(id), (Json{{"id", id}, {"error", "cancelled"}}));
  EXPECT_TRUE(read_file(output) == "earlier");
  EXPECT_EQ(directory_entries(scratch.path()), std::vector<std::string>{"out.gif"});
  // Nothing runs on: no progress arrives after the answer.
  std::size_t answered = bridge.messages().size();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(bridge.messages().size(), answered);
}

}  // namespace
}  // namespace zelvo::test
