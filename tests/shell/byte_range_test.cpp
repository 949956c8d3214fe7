/*
 * Checks how parse_range_header turns a Range header and a file size into a ByteRange with both
 * ends inclusive, an Unsatisfiable or a WholeFile. Each row of the table at the end becomes one
 * test, named by case_name and shown in failures through PrintTo. The kind of answer is compared
 * first, the bounds only when a range came back.
 */
#include "shell/byte_range.hpp"

#include <cctype>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace zelvo::shell {
namespace {

struct RangeCase {
  const char* header;
  std::uint64_t size;
  RangeRequest expected;
};

// gtest prints the case by its header, not as the bytes of the struct.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << '"' << c.header << "\" of " << c.size;
}

// bytes_0_99_of_1000: the header, with what a test name may not hold as '_'.
std::string case_name(const ::testing::TestParamInfo<RangeCase>& info) {
  std::string name = *info.param.header ? info.param.header : "empty";
  // Two headers of one size that differ only in punctuation would get the same name, which gtest
  // refuses. The cast matters because isalnum is undefined for a negative char.
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + "_of_" + std::to_string(info.param.size);
}

class ByteRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ByteRangeTest, ReadsTheHeader) {
  const RangeCase& c = GetParam();
  const RangeRequest got = parse_range_header(c.header, c.size);
  // Must stop the test on a mismatch: std::get below throws when the expected value holds another
  // kind.
  ASSERT_EQ(got.index(), c.expected.index()) << c.header;
  if (const auto* range = std::get_if<ByteRange>(&got)) {
    EXPECT_EQ(*range, std::get<ByteRange>(c.expected)) << c.header;
  }
}

// With 1000 bytes the last valid position is 999, so a start of 1000 is already unsatisfiable. A
// suffix longer than the file gives the range 0-999, not WholeFile. Numbers too long for 64 bits
// must not wrap: as an end they are cut to 999, as a start they lie past the file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteRangeTest,
    ::testing::Values(RangeCase{"bytes=0-99", 1000, ByteRange{0, 99}},
                      RangeCase{"bytes=500-", 1000, ByteRange{500, 999}},
                      RangeCase{"Bytes=10-20", 1000, ByteRange{10, 20}},
                      RangeCase{"bytes=900-5000", 1000, ByteRange{900, 999}},  // end past the file
                      RangeCase{"bytes=-100", 1000, ByteRange{900, 999}},      // suffix
                      RangeCase{"bytes=-5000", 1000, ByteRange{0, 999}},
                      RangeCase{"bytes=999-999", 1000, ByteRange{999, 999}},
                      RangeCase{"bytes=0-99999999999999999999999", 1000, ByteRange{0, 999}},
                      RangeCase{"bytes=1000-", 1000, Unsatisfiable{}},
                      RangeCase{"bytes=99999999999999999999999-", 1000, Unsatisfiable{}},
                      RangeCase{"bytes=-0", 1000, Unsatisfiable{}},
                      RangeCase{"bytes=0-", 0, Unsatisfiable{}},
                      RangeCase{"bytes=20-10", 1000, WholeFile{}},  // malformed: ignored
                      RangeCase{"bytes=0-1,5-6", 1000, WholeFile{}},
                      RangeCase{"items=0-1", 1000, WholeFile{}},
                      RangeCase{"bytes=a-b", 1000, WholeFile{}},
                      RangeCase{"bytes=-", 1000, WholeFile{}}, RangeCase{"", 1000, WholeFile{}}),
    case_name);

}  // namespace
}  // namespace zelvo::shell
