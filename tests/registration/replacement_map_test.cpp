#include "registration/replacement_map.h"

#include <gtest/gtest.h>

#include <string>

#include "common/memory.h"

using namespace jotrelay;


namespace {

class ReplacementMapTest : public ::testing::Test {
 protected:
  void TearDown() override { allocation_seam::Clear(); }
};

TEST_F(ReplacementMapTest, FindIgnoresCaseAndTheFirstPairWins) {
  ReplacementMap map;
  ASSERT_EQ(S_OK, map.Add(L"Module", L"first"));
  ASSERT_EQ(S_OK, map.Add(L"MODULE", L"second"));
  ASSERT_EQ(S_OK, map.Add(L"Other", L"other"));
  for (const char* name : {"Module", "MODULE", "module"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(nullptr, map.Find(name));
    EXPECT_STREQ(L"first", map.Find(name));
  }
  EXPECT_STREQ(L"other", map.Find("other"));
  EXPECT_EQ(nullptr, map.Find("Modul"));
  EXPECT_EQ(nullptr, map.Find(""));
}

TEST_F(ReplacementMapTest, TheEleventhPairDoublesTheCapacityAndKeepsTheOrder) {
  ReplacementMap map;
  EXPECT_EQ(10, map.capacity());
  for (int i = 0; i < 21; ++i) {
    const std::wstring name = L"n" + std::to_wstring(i);
    const std::wstring value = L"v" + std::to_wstring(i);
    ASSERT_EQ(S_OK, map.Add(name.c_str(), value.c_str()));
    if (i == 9) EXPECT_EQ(10, map.capacity());
    if (i == 10) EXPECT_EQ(20, map.capacity());
  }
  EXPECT_EQ(40, map.capacity());
  ASSERT_EQ(21, map.count());
  for (int i = 0; i < 21; ++i) {
    EXPECT_EQ(L"n" + std::to_wstring(i), map.at(i)->name);
    EXPECT_EQ(L"v" + std::to_wstring(i), map.at(i)->value);
  }
  EXPECT_EQ(S_OK, map.Clear());
  EXPECT_EQ(0, map.count());
  EXPECT_EQ(40, map.capacity());
  EXPECT_EQ(nullptr, map.Find("n0"));
}

// Without its first array the map starts empty and grows on the first addition, instead of
// writing through a null array.
TEST_F(ReplacementMapTest, AMapWithoutItsFirstArrayStillWorks) {
  allocation_seam::RefuseAfter(0, 1);
  ReplacementMap map;
  allocation_seam::Clear();
  EXPECT_EQ(0, map.capacity());
  ASSERT_EQ(S_OK, map.Add(L"Module", L"path"));
  EXPECT_EQ(10, map.capacity());
  EXPECT_STREQ(L"path", map.Find("module"));
}

TEST_F(ReplacementMapTest, ARefusedAdditionLeavesTheMapAsItWas) {
  const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
  {
    ReplacementMap map;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(S_OK, map.Add(L"n", L"v"));
    // Pair record, name copy, value copy, then the grown array: refuse each in turn.
    for (int successes = 0; successes < 4; ++successes) {
      SCOPED_TRACE(successes);
      allocation_seam::RefuseAfter(successes, 1);
      EXPECT_EQ(E_OUTOFMEMORY, map.Add(L"eleventh", L"value"));
      allocation_seam::Clear();
      EXPECT_EQ(10, map.count());
      EXPECT_EQ(10, map.capacity());
      EXPECT_EQ(nullptr, map.Find("eleventh"));
    }
    ASSERT_EQ(S_OK, map.Add(L"eleventh", L"value"));
    EXPECT_STREQ(L"value", map.Find("ELEVENTH"));
  }
  EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks) << "every record freed";
}

}  // namespace
