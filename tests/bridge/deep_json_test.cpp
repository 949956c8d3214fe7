// Requests nested deeper, wider or longer than any call needs are refused while they are read:
// copying or printing a deep value recurses once per level and would overflow the stack, each
// key of an ordered object costs a search of the keys before it, and a line is held whole.
#include <fstream>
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

// `count` members "k0":0, "k1":0, ... of one object, or `count` objects {"k":0} in one array.
std::string object_of_keys(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i)
    text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}
std::string array_of_objects(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i > 0 ? R"(,{"k":0})" : R"({"k":0})";
  return text + "]";
}

// A cancel_conversion request padded to exactly `bytes` bytes by a string argument.
std::string request_of_length(int id, std::size_t bytes) {
  const std::string head =
      R"({"id":)" + std::to_string(id) + R"(,"cmd":"cancel_conversion","args":{"p":")";
  const std::string tail = R"("}})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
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
      // Keys are counted over the whole request (id, cmd, args and options are four of them).
      {R"({"id":6,"cmd":"cancel_conversion","args":{"options":)" + object_of_keys(996) + "}}",
       {{"id", 6}, {"ok", nullptr}}},
      {R"({"id":7,"cmd":"estimate_output_size","args":{"options":)" + object_of_keys(997) + "}}",
       {{"id", 7},
        {"error",
         "invalid args `options` for command `estimate_output_size`: more than 1000 keys"}}},
      {R"({"id":8,"cmd":"cancel_conversion","args":{"x":)" + array_of_objects(5'000) + "}}",
       {{"id", 8},
        {"error", "invalid args `x` for command `cancel_conversion`: more than 1000 keys"}}},
      // 90,000 keys in one object: a search of all the keys before each new one would take
      // seconds.
      {R"({"id":9,"cmd":"cancel_conversion","args":)" + object_of_keys(90'000) + "}",
       {{"id", 9}, {"error", "invalid request: more than 1000 keys"}}},
      // A line is read up to 1 MiB; the next byte makes it too long to read at all.
      {request_of_length(10, wire::kMaxRequestBytes), {{"id", 10}, {"ok", nullptr}}},
      {request_of_length(11, wire::kMaxRequestBytes + 1),
       {{"id", nullptr}, {"error", "invalid request: longer than 1048576 bytes"}}},
  };
  std::string input;
  for (const Case& c : cases) input += c.line + "\n";
  input += R"({"id":12,"cmd":"cancel_conversion"})"
           "\n";
  const std::vector<std::string> lines = run_bridge_with_input(input);
  ASSERT_EQ(lines.size(), cases.size() + 1) << "the bridge ended early";
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(Json::parse(lines[i]), cases[i].answer) << cases[i].line.substr(0, 80);
  EXPECT_EQ(Json::parse(lines.back()), (Json{{"id", 12}, {"ok", nullptr}}));
}

// The most the process has held resident so far, from /proc.
std::size_t peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

TEST(DeepJson, ALineWithNoLineFeedIsDroppedAsItArrives) {
  BridgeClient bridge;
  ASSERT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 1}, {"ok", nullptr}}));
  const std::size_t before = peak_resident_kib(bridge.pid());
  const std::string mebibyte(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) bridge.send_raw(mebibyte);
  bridge.send_raw("\n");
  EXPECT_EQ(bridge.call("cancel_conversion"), (Json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_LT(peak_resident_kib(bridge.pid()) - before, 8u * 1024) << "the line was held";
  // The same at the end of the input, where no line feed ever comes.
  bridge.send_raw("{" + mebibyte + mebibyte);
  EXPECT_EQ(bridge.finish(), 0);
  const Json too_long = {{"id", nullptr}, {"error", "invalid request: longer than 1048576 bytes"}};
  EXPECT_EQ(bridge.messages(),
            (std::vector<Json>{
                {{"id", 1}, {"ok", nullptr}}, too_long, {{"id", 2}, {"ok", nullptr}}, too_long}));
}

TEST(DeepJson, ParsingKeepsEverythingWithinTheBound) {
  const auto parsed =
      wire::parse_bounded_json(R"({"cmd":"c","args":{"a":[[1]],"b":{"c":[2,{"d":3}]}},"id":7})");
  EXPECT_FALSE(parsed.beyond_bound);
  EXPECT_EQ(parsed.value["args"]["b"]["c"][1]["d"], 3);
  EXPECT_EQ(parsed.value["id"], 7);
  // The key that led down is the argument's, not a sibling's read before it.
  const auto deep = wire::parse_bounded_json(R"({"args":{"a":{"k":1},"b":)" + nested_arrays(100) +
                                             R"(},"cmd":"c"})");
  EXPECT_EQ(deep.beyond_bound, "nested deeper than 64 levels");
  EXPECT_EQ(deep.beyond_bound_arg, "b");
  EXPECT_EQ(deep.value["cmd"], "c");
  EXPECT_TRUE(wire::parse_bounded_json("[1,").value.is_discarded());
}

}  // namespace
}  // namespace zelvo::test
