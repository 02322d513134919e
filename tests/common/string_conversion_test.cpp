#include "common/string_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace jotrelay;


TEST(StringConversion, RoundTripsAnsiText) {
  char narrow[64];
  WideToNarrow(narrow, L"caf\x00e9 42", sizeof narrow);
  EXPECT_STREQ("caf\xe9 42", narrow);  // code page 1252 under the pinned locale
  wchar_t wide[64];
  NarrowToWide(wide, narrow, 64);
  EXPECT_STREQ(L"caf\x00e9 42", wide);
}

TEST(StringConversion, UnrepresentableCharactersBecomeTheDefaultCharacter) {
  char narrow[16];
  WideToNarrow(narrow, L"a\x4e2d" L"b", sizeof narrow);
  EXPECT_STREQ("a?b", narrow);
}

TEST(StringConversion, TooSmallBufferLeavesEmptyTerminatedText) {
  char narrow[4];
  std::memset(narrow, 'x', sizeof narrow);
  WideToNarrow(narrow, L"longer than four", sizeof narrow);
  EXPECT_STREQ("", narrow);
  wchar_t wide[3] = {L'x', L'x', L'x'};
  NarrowToWide(wide, "abcdef", 3);
  EXPECT_STREQ(L"", wide);
}

TEST(StringConversion, SizesCountTheTerminator) {
  EXPECT_EQ(4, NarrowSizeOf(L"abc"));
  EXPECT_EQ(1, NarrowSizeOf(L""));
  EXPECT_EQ(4, WideSizeOf("abc"));
}
