// Requests nested deeper than any call needs are refused while they are read: copying or
// printing such a value recurses once per level and would overflow the stack.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge_faults_support.hpp"
#include "wire/bounded_json.hpp"

namespace zelvo::test {
namespace {

std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DeepJson, TheBridgeRefusesDeepRequestsWithTheArgumentErrorAndGoesOn) {
  const std::string deep = nested_arrays(50'000);  // a 100 KB line
  struct Case {
    std::string line;
    Json answer;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"probe_video","args":{"path":)" + deep + "}}",
       {{"id", 1},
        {"error", "invalid args `path` for command `probe_video`: nested deeper than 64 levels"}}},
      {R"({"id":2,"cmd":"estimate_output_size","args":{"options":{"input":"a.mp4","x":)" + deep +
           "}}}",
       {{"id", 2},
        {"error",
         "invalid args `options` for command `estimate_output_size`: nested deeper than 64 "
         "levels"}}},
      // Deep outside any argument: the request itself is refused, its id still answered.
      {R"({"id":3,"cmd":"cancel_conversion","extra":)" + deep + "}",
       {{"id", 3}, {"error", "invalid request: nested deeper than 64 levels"}}},
      {deep, {{"id", nullptr}, {"error", "invalid request: expected {\"id\", \"cmd\", \"args\"}"}}},
      // Just under the bound is an ordinary request: args count as the second level.
      {R"({"id":4,"cmd":"cancel_conversion","args":{"x":)" +
           nested_arrays(wire::kMaxJsonDepth - 2) + "}}",
       {{"id", 4}, {"ok", nullptr}}},
      {R"({"id":5,"cmd":"cancel_conversion","args":{"x":)" +
           nested_arrays(wire::kMaxJsonDepth - 1) + "}}",
       {{"id", 5},
        {"error",
         "invalid args `x` for command `cancel_conversion`: nested deeper than 64 levels"}}},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  input += R"({"id":6,"cmd":"cancel_conversion"})"
           "\n";
  const std::vector<std::string> lines = run_bridge_with_input(input);
  ASSERT_EQ(lines.size(), cases.size() + 1) << "the bridge ended early";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Json::parse(lines[i]), cases[i].answer) << cases[i].line.substr(0, 80);
  EXPECT_EQ(Json::parse(lines.back()), (Json{{"id", 6}, {"ok", nullptr}}));
}

TEST(DeepJson, ParsingKeepsEverythingWithinTheBound) {
  const auto parsed =
      wire::parse_bounded_json(R"({"cmd":"c","args":{"a":[[1]],"b":{"c":[2,{"d":3}]}},"id":7})");
  EXPECT_FALSE(parsed.too_deep);
  EXPECT_EQ(parsed.value["args"]["b"]["c"][1]["d"], 3);
  EXPECT_EQ(parsed.value["id"], 7);
  // The key that led down is the argument's, not a sibling's read before it.
  const auto deep = wire::parse_bounded_json(R"({"args":{"a":{"k":1},"b":)" + nested_arrays(100) +
                                             R"(},"cmd":"c"})");
  EXPECT_TRUE(deep.too_deep);
  EXPECT_EQ(deep.too_deep_arg, "b");
  EXPECT_EQ(deep.value["cmd"], "c");
  EXPECT_TRUE(wire::parse_bounded_json("[1,").value.is_discarded());
}

}  // namespace
}  // namespace zelvo::test
