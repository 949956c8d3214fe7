#include "core/process/line_cutter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

struct CutCase {
  std::vector<std::string> chunks;
  std::vector<std::string> lines;  // the last one may be unterminated
};

TEST(LineCutter, CutsAtLineFeedThenCarriageReturn) {
  const std::vector<CutCase> cases = {
      {{"a\nb\n"}, {"a\n", "b\n"}},
      {{"last"}, {"last"}},
      {{"pro", "gress\r", "x\n"}, {"progress\r", "x\n"}},
      {{"a\rb\n"}, {"a\rb\n"}},        // CR then LF in the same data: one line
      {{"a\rb"}, {"a\r", "b"}},        // CR with no LF after it ends a line
      {{"a\r", "\n"}, {"a\r", "\n"}},  // LF only arrives later
      {{"x\r\ny"}, {"x\r\n", "y"}},
      {{"", "\n\n"}, {"\n", "\n"}},
  };
  for (const auto& c : cases) {
    LineCutter cutter;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      for (auto& line : cutter.feed(chunk)) got.push_back(line);
    if (auto rest = cutter.finish()) got.push_back(*rest);
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.chunks);
  }
}

}  // namespace
}  // namespace zelvo::core
