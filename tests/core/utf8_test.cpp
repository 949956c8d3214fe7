/*
 * Checks that decode_utf8_lossy keeps valid UTF-8 and replaces bad bytes with U+FFFD.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace zelvo::core {
namespace {

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(decode_utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(decode_utf8_lossy("a\xFF"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_utf8_lossy("\xC3"), "\xEF\xBF\xBD");
  // An encoded surrogate is invalid: its three bytes give three replacements.
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelvo::core
