/*
 * Feeds JSON objects to decode_export_options and checks the decoded ExportOptions or the exact
 * error text. One complete object, kPageOptions, is the base: edited() parses a fresh copy and
 * applies a case's changes, so a case states only what differs from a valid request. The accepted
 * cases show that the decoder judges kind and integer range, not whether a value makes sense for
 * an export. The rejected ones fix both the wording of each error and which fault is reported when
 * there are two.
 */
#include "core/options/export_options.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

// What the page sends for an export, as text, so numbers keep their JSON kind.
constexpr const char* kPageOptions = R"({
  "input": "/videos/clip.mov", "output": "/videos/clip.gif", "format": "gif",
  "start": 2.5, "end": 6.5, "fps": 15, "width": 480, "loopCount": 0, "colors": 256,
  "dither": "sierra2_4a", "keepAlpha": true, "apngPalette": true, "apngMaxCompression": true,
  "gifEngine": "imagequant", "gifQuality": 70
})";

// One change to the page's object: a key set to a JSON text, or removed when `json` is null.
struct Edit {
  const char* key;
  const char* json;
};

// Edits are applied in order to a new parse, so cases cannot affect one another and a later edit
// of the same key wins.
Json edited(const std::vector<Edit>& edits) {
  auto object = Json::parse(kPageOptions);
  for (const auto& edit : edits) {
    if (edit.json == nullptr) {
      object.erase(edit.key);
    } else {
      // The value goes through the parser so that its JSON kind survives: 15 is an integer and
      // 15.0 a floating point number. A string therefore needs its own quotes inside the raw
      // literal, as in R"("x")".
      object[edit.key] = Json::parse(edit.json);
    }
  }
  return object;
}

TEST(ExportOptions, DecodesEveryField) {
  const auto decoded = decode_export_options(Json::parse(kPageOptions));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->input, "/videos/clip.mov");
  EXPECT_EQ(decoded->output, "/videos/clip.gif");
  EXPECT_EQ(decoded->format, OutputFormat::gif);
  // Exact comparison works because 2.5 and 6.5 have exact binary forms.
  EXPECT_EQ(decoded->start, 2.5);
  EXPECT_EQ(decoded->end, 6.5);
  EXPECT_EQ(decoded->fps, 15u);
  EXPECT_EQ(decoded->width, 480u);
  EXPECT_EQ(decoded->loop_count, 0);
  EXPECT_EQ(decoded->colors, 256u);
  EXPECT_EQ(decoded->dither, "sierra2_4a");
  EXPECT_TRUE(decoded->keep_alpha);
  EXPECT_TRUE(decoded->apng_palette);
  EXPECT_TRUE(decoded->apng_max_compression);
  EXPECT_EQ(decoded->gif_engine, GifEngine::imagequant);
  EXPECT_EQ(decoded->gif_quality, 70u);
}

// Each default differs from the value in kPageOptions, for example 90 against 70 for gifQuality,
// so a value left over from the base object cannot pass for a default.
TEST(ExportOptions, OptionalKeysTakeTheirDefaults) {
  const auto decoded = decode_export_options(edited({{"output", nullptr},
                                                     {"keepAlpha", nullptr},
                                                     {"apngPalette", nullptr},
                                                     {"apngMaxCompression", nullptr},
                                                     {"gifEngine", nullptr},
                                                     {"gifQuality", nullptr}}));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->gif_engine, GifEngine::palettegen);
  EXPECT_EQ(decoded->gif_quality, 90u);
  EXPECT_EQ(decoded->output, "");
  EXPECT_FALSE(decoded->keep_alpha);
  EXPECT_FALSE(decoded->apng_palette);
  EXPECT_FALSE(decoded->apng_max_compression);
}

struct AcceptedCase {
  const char* name;
  std::vector<Edit> edits;
  std::function<void(const ExportOptions&)> check;
};

// The edge numbers are the last ones that fit: 4294967295 is 2^32 - 1, and the loop counts are
// both ends of a signed 32-bit integer. The minimum is written -2147483647 - 1 because 2147483648
// does not fit an int, so negating it would give a wider type.
TEST(ExportOptions, AcceptsValuesAsSentWithoutClamping) {
  const std::vector<AcceptedCase> cases = {
      {"integer start", {{"start", "3"}}, [](auto& o) { EXPECT_EQ(o.start, 3.0); }},
      {"negative start", {{"start", "-2.25"}}, [](auto& o) { EXPECT_EQ(o.start, -2.25); }},
      {"end before start", {{"start", "5"}, {"end", "1"}}, [](auto& o) { EXPECT_EQ(o.end, 1.0); }},
      {"apng", {{"format", R"("apng")"}}, [](auto& o) { EXPECT_EQ(o.format, OutputFormat::apng); }},
      {"capitalised dither",
       {{"dither", R"("Bayer")"}},
       [](auto& o) { EXPECT_EQ(o.dither, "Bayer"); }},
      {"empty dither", {{"dither", R"("")"}}, [](auto& o) { EXPECT_EQ(o.dither, ""); }},
      {"zero fps, tiny width",
       {{"fps", "0"}, {"width", "1"}},
       [](auto& o) {
         EXPECT_EQ(o.fps, 0u);
         EXPECT_EQ(o.width, 1u);
       }},
      {"u32 maximum",
       {{"colors", "4294967295"}},
       [](auto& o) { EXPECT_EQ(o.colors, 4294967295u); }},
      {"i32 minimum",
       {{"loopCount", "-2147483648"}},
       [](auto& o) { EXPECT_EQ(o.loop_count, -2147483647 - 1); }},
      {"i32 maximum",
       {{"loopCount", "2147483647"}},
       [](auto& o) { EXPECT_EQ(o.loop_count, 2147483647); }},
      {"unknown keys, even null or misnamed",
       {{"extra", "null"}, {"loop_count", R"("x")"}, {"Format", "[]"}},
       [](auto& o) {
         // Keys match by exact spelling. Had "Format" been read as "format", its array would have
         // been a type error, and "loop_count" is the C++ member's name, not the page's key.
         EXPECT_EQ(o.format, OutputFormat::gif);
         EXPECT_EQ(o.loop_count, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_export_options(edited(c.edits));
    // A failure here ends the whole test, because the check below dereferences the result.
    ASSERT_TRUE(decoded) << decoded.error();
    c.check(*decoded);
  }
}

struct RejectedCase {
  std::vector<Edit> edits;
  std::string error;
};

// Two faults in one object show the order. With input and dither both missing, input is named, so
// the order is not alphabetical. With a bad start and a bad fps, start is named. Numbers are
// judged by kind before range: 15.0 is refused for a u32 although it is whole, while -1 has the
// right kind and fails as a value.
TEST(ExportOptions, RejectsWithTheFirstFaultInDeclaredOrder) {
  const std::vector<RejectedCase> cases = {
      {{{"format", nullptr}, {"fps", nullptr}}, "missing field `format`"},
      {{{"input", nullptr}, {"dither", nullptr}}, "missing field `input`"},
      {{{"dither", nullptr}}, "missing field `dither`"},
      // A present key of the wrong type is found while reading, before any absence.
      {{{"format", nullptr}, {"fps", R"("x")"}}, "invalid type: string \"x\", expected u32"},
      {{{"start", R"("a")"}, {"fps", "1.5"}}, "invalid type: string \"a\", expected f64"},
      {{{"fps", "15.5"}}, "invalid type: floating point `15.5`, expected u32"},
      {{{"fps", "15.0"}}, "invalid type: floating point `15.0`, expected u32"},
      {{{"fps", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {{{"width", "4294967296"}}, "invalid value: integer `4294967296`, expected u32"},
      {{{"colors", "-3"}}, "invalid value: integer `-3`, expected u32"},
      {{{"loopCount", "2147483648"}}, "invalid value: integer `2147483648`, expected i32"},
      {{{"loopCount", "-2147483649"}}, "invalid value: integer `-2147483649`, expected i32"},
      {{{"loopCount", "0.5"}}, "invalid type: floating point `0.5`, expected i32"},
      {{{"format", R"("GIF")"}}, "unknown variant `GIF`, expected `gif` or `apng`"},
      {{{"format", R"("webp")"}}, "unknown variant `webp`, expected `gif` or `apng`"},
      {{{"format", "3"}}, "invalid type: integer `3`, expected `gif` or `apng`"},
      {{{"keepAlpha", "null"}}, "invalid type: null, expected a boolean"},
      {{{"apngMaxCompression", "1"}}, "invalid type: integer `1`, expected a boolean"},
      {{{"output", "null"}}, "invalid type: null, expected a string"},
      {{{"gifEngine", R"("gifski")"}},
       "unknown variant `gifski`, expected `palettegen` or `imagequant`"},
      {{{"gifQuality", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {{{"end", "true"}}, "invalid type: boolean `true`, expected f64"},
      {{{"input", "{}"}}, "invalid type: map, expected a string"},
      {{{"dither", "[]"}}, "invalid type: sequence, expected a string"},
      {{{"fps", R"("say \"hi\"")"}}, R"(invalid type: string "say \"hi\"", expected u32)"},
  };
  for (const auto& c : cases) {
    const auto object = edited(c.edits);
    // The cases have no names, so the edited object itself identifies a failing one.
    SCOPED_TRACE(object.dump());
    const auto decoded = decode_export_options(object);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
}

// Json() is null and Json("gif") is a JSON string, not text to be parsed. In these errors the
// expected part names the whole struct instead of a field's type.
TEST(ExportOptions, RejectsAValueThatIsNoObject) {
  EXPECT_EQ(decode_export_options(Json()).error(),
            "invalid type: null, expected struct ExportOptions");
  EXPECT_EQ(decode_export_options(Json::parse(R"(["gif"])")).error(),
            "invalid type: sequence, expected struct ExportOptions");
  EXPECT_EQ(decode_export_options(Json("gif")).error(),
            "invalid type: string \"gif\", expected struct ExportOptions");
}

// The extension comes without a dot, and an animated PNG keeps the ordinary png one.
TEST(ExportOptions, ExtensionOfEachFormat) {
  EXPECT_EQ(extension_for(OutputFormat::gif), "gif");
  EXPECT_EQ(extension_for(OutputFormat::apng), "png");
}

}  // namespace
}  // namespace zelvo::core
