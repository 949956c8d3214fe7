// The argument readers the core's commands and the shell's plug-in calls share.
#include "wire/json_decode.hpp"

#include <gtest/gtest.h>

namespace zelvo::wire {
namespace {

// Each key holds one shape the readers must tell apart: a string, a null, a list of strings, a
// list with a wrong element and a negative integer.
const Json kArgs = Json::parse(
    R"({"path": "/v.mp4", "n": null, "list": ["a", "b"], "mixed": ["a", 2], "count": -3})");

// Null separates the three readers: required_arg and optional_arg both refuse it as a wrong type,
// and optional_arg falls back only when the key is absent, while nullable_arg takes null as the
// fallback. A value of the wrong type is an error even for nullable_arg.
TEST(JsonDecode, ArgumentsReadWithTheBridgeWording) {
  struct Case {
    const char* name;
    Decoded<std::string> got;
    Decoded<std::string> want;
  };
  const std::string prefix = "invalid args `n` for command `plugin:dialog|save`: ";
  const Case cases[] = {
      {"present", required_arg(kArgs, "path", "c", decode_string), "/v.mp4"},
      {"missing", required_arg(kArgs, "title", "plugin:dialog|save", decode_string),
       std::unexpected("invalid args `title` for command `plugin:dialog|save`: command "
                       "plugin:dialog|save missing required key title")},
      {"no object", required_arg(Json::array(), "path", "c", decode_string),
       std::unexpected("invalid args `path` for command `c`: command c missing required key path")},
      {"null required", required_arg(kArgs, "n", "plugin:dialog|save", decode_string),
       std::unexpected(prefix + "invalid type: null, expected a string")},
      {"optional left out", optional_arg(kArgs, "title", "c", decode_string, std::string("T")),
       "T"},
      {"optional null",
       optional_arg(kArgs, "n", "plugin:dialog|save", decode_string, std::string("T")),
       std::unexpected(prefix + "invalid type: null, expected a string")},
      {"nullable null", nullable_arg(kArgs, "n", "c", decode_string, std::string("T")), "T"},
      {"nullable wrong type", nullable_arg(kArgs, "count", "c", decode_string, std::string()),
       std::unexpected("invalid args `count` for command `c`: invalid type: integer `-3`, "
                       "expected a string")},
  };
  // Compares the whole result, so an error must match word for word, with the key and the command
  // in it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(JsonDecode, SequencesAndIntegers) {
  EXPECT_EQ(decode_strings(kArgs["list"]), (std::vector<std::string>{"a", "b"}));
  // One wrong element fails the whole list, and the error names that element.
  EXPECT_EQ(decode_strings(kArgs["mixed"]).error(), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(decode_strings(kArgs["path"]).error(),
            "invalid type: string \"/v.mp4\", expected a sequence");
  // A negative integer is the right type but out of range, so it reads "invalid value" and not
  // "invalid type".
  EXPECT_EQ(decode_u64(kArgs["count"]).error(), "invalid value: integer `-3`, expected u64");
  // The largest u64, 2^64 - 1, which would not survive a detour through a signed integer or a
  // double.
  EXPECT_EQ(decode_u64(Json(18446744073709551615u)), 18446744073709551615u);
  // 2^31, one more than an i32 can hold.
  EXPECT_EQ(decode_i32(Json(2147483648u)).error(),
            "invalid value: integer `2147483648`, expected i32");
  // A whole number written as floating point is still refused, not converted.
  EXPECT_EQ(decode_u32(Json(15.0)).error(), "invalid type: floating point `15.0`, expected u32");
}

}  // namespace
}  // namespace zelvo::wire
