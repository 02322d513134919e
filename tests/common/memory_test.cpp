#include "common/memory.h"

#include <gtest/gtest.h>

using namespace jotrelay;


TEST(AllocationSeam, RefusesAfterTheGivenNumberOfSuccesses) {
  allocation_seam::RefuseAfter(2, 1);
  void* first = AllocateRecord(8);
  void* second = AllocateTaskMemory(8);
  void* refused = AllocateRecord(8);
  void* afterwards = AllocateRecord(8);
  EXPECT_NE(nullptr, first);
  EXPECT_NE(nullptr, second);
  EXPECT_EQ(nullptr, refused);
  EXPECT_NE(nullptr, afterwards);
  FreeRecord(first);
  FreeTaskMemory(second);
  FreeRecord(afterwards);
  allocation_seam::Clear();
}

TEST(AllocationSeam, RefusesEverythingUntilCleared) {
  allocation_seam::RefuseAfter(0, -1);
  EXPECT_EQ(nullptr, AllocateRecord(1));
  EXPECT_EQ(nullptr, ReallocateTaskMemory(nullptr, 1));
  allocation_seam::Clear();
  void* block = AllocateRecord(1);
  EXPECT_NE(nullptr, block);
  FreeRecord(block);
}

TEST(AllocationSeam, CountsLiveRecords) {
  allocation_seam::CountBytes(true);
  const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
  void* block = AllocateRecord(100);
  const allocation_seam::HeapFigures during = allocation_seam::CurrentHeapFigures();
  EXPECT_EQ(before.liveBlocks + 1, during.liveBlocks);
  EXPECT_GE(during.liveBytes - before.liveBytes, 100);
  FreeRecord(block);
  EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
  EXPECT_EQ(before.liveBytes, allocation_seam::CurrentHeapFigures().liveBytes);
  allocation_seam::CountBytes(false);
}
