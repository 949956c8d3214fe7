#include <gtest/gtest.h>

#include <string>

#include "animation_file.hpp"
#include "bridge_client.hpp"
#include "test_support.hpp"

namespace zelvo::test {
namespace {

// Sources whose pixels are not square are drawn as a player shows them: the probe tells the
// displayed size, and previews and exports keep the displayed shape.
TEST(PixelShape, NonSquarePixelsKeepTheirDisplayedShape) {
  struct Case {
    const char* clip;
    std::uint32_t shown_width, shown_height;  // what the probe answers
    std::uint32_t height_at_96;               // an output 96 pixels wide
  };
  const Case cases[] = {
      {"sar_12_11", 192, 144, 72},  // 176x144 coded
      {"sar_16_15", 768, 576, 72},  // 720x576 coded
      {"h264", 320, 240, 72},       // square pixels, unchanged
  };
  BridgeClient bridge;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clip);
    Json probe = bridge.call("probe_video", {{"path", fixture_clip(c.clip).string()}});
    ASSERT_TRUE(probe.contains("ok")) << probe.dump();
    EXPECT_EQ(probe["ok"]["width"], c.shown_width);
    EXPECT_EQ(probe["ok"]["height"], c.shown_height);

    for (const char* format : {"gif", "apng"}) {
      SCOPED_TRACE(format);
      ScratchDir scratch;
      Json options = render_options(fixture_clip(c.clip), format);
      options.update({{"start", 0}, {"end", 0.5}, {"width", 96}});
      Json preview = bridge.call("render_preview_frame", {{"options", options}, {"time", 0.2}});
      ASSERT_TRUE(preview.contains("ok")) << preview.dump();
      const std::string url = preview["ok"].get<std::string>();
      auto frame = parse_animation(base64_decode(url.substr(url.find(',') + 1)));
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->width, 96u);
      EXPECT_EQ(frame->height, c.height_at_96);

      options["output"] =
          (scratch / (std::string("out.") + (format == std::string("gif") ? "gif" : "png")))
              .string();
      Json exported = bridge.call("export_animation", {{"options", options}});
      ASSERT_TRUE(exported.contains("ok")) << exported.dump();
      auto animation = parse_animation(read_file(options["output"].get<std::string>()));
      ASSERT_TRUE(animation);
      EXPECT_EQ(animation->width, 96u);
      EXPECT_EQ(animation->height, c.height_at_96);
    }
  }
}

}  // namespace
}  // namespace zelvo::test
