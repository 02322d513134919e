#include "forwarding/pending_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>

#include "common/memory.h"

using namespace jotrelay;


namespace {

// The queue never looks into an entry; distinct addresses are all it needs.
LogEntry* FakeEntry(uintptr_t n) { return reinterpret_cast<LogEntry*>(n * 16); }

TEST(PendingQueue, PopOnAnEmptyOrUninitialisedQueueWritesNothing) {
  PendingQueue queue;
  LogEntry* entry = FakeEntry(99);
  EXPECT_FALSE(queue.Pop(&entry));
  EXPECT_EQ(FakeEntry(99), entry);
  ASSERT_EQ(S_OK, queue.Init(10));
  EXPECT_FALSE(queue.Pop(&entry));
  EXPECT_EQ(FakeEntry(99), entry);
}

TEST(PendingQueue, InitOnceWithTheQueuesPool) {
  PendingQueue queue;
  EXPECT_EQ(E_INVALIDARG, queue.Init(0));
  EXPECT_FALSE(queue.initialised());
  ASSERT_EQ(S_OK, queue.Init(10));
  const NodePool& pool = queue.pool();
  EXPECT_EQ(216u, pool.pageBytes());
  EXPECT_EQ(1, pool.pageCount());
  PageHeader* page = pool.firstPage();
  EXPECT_EQ(E_UNEXPECTED, queue.Init(10));
  EXPECT_EQ(page, pool.firstPage());
  EXPECT_EQ(1, pool.pageCount());
}

TEST(PendingQueue, PushBeforeInitIsOutOfMemory) {
  PendingQueue queue;
  EXPECT_EQ(E_OUTOFMEMORY, queue.Push(FakeEntry(1)));
  EXPECT_TRUE(queue.empty());
}

TEST(PendingQueue, AFailedInitCanBeRetried) {
  PendingQueue queue;
  allocation_seam::RefuseAfter(0, -1);
  EXPECT_EQ(E_OUTOFMEMORY, queue.Init(10));
  allocation_seam::Clear();
  EXPECT_FALSE(queue.initialised());
  EXPECT_EQ(S_OK, queue.Init(10));
}

TEST(PendingQueue, EntriesComeOutInPushOrderAcrossPages) {
  PendingQueue queue;
  ASSERT_EQ(S_OK, queue.Init(10));
  std::deque<LogEntry*> model;
  uintptr_t next = 1;
  // Waves of pushes and pops that grow past several pages, shrink and grow again.
  for (int wave : {25, -7, 30, -40, 12, -20}) {
    for (int i = 0; i < (wave > 0 ? wave : -wave); ++i) {
      if (wave > 0) {
        ASSERT_EQ(S_OK, queue.Push(FakeEntry(next)));
        model.push_back(FakeEntry(next++));
      } else {
        LogEntry* entry = nullptr;
        ASSERT_TRUE(queue.Pop(&entry));
        EXPECT_EQ(model.front(), entry);
        model.pop_front();
      }
      ASSERT_EQ(model.size(), queue.count());
    }
  }
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(5, queue.pool().pageCount()) << "as many pages as the deepest queue needed";
}

TEST(PendingQueue, APushThatCannotGetANodeLeavesTheQueueAsItWas) {
  PendingQueue queue;
  ASSERT_EQ(S_OK, queue.Init(10));
  for (uintptr_t n = 1; n <= 10; ++n) ASSERT_EQ(S_OK, queue.Push(FakeEntry(n)));
  allocation_seam::RefuseAfter(0, -1);
  EXPECT_EQ(E_OUTOFMEMORY, queue.Push(FakeEntry(11)));
  allocation_seam::Clear();
  EXPECT_EQ(10u, queue.count());
  ASSERT_EQ(S_OK, queue.Push(FakeEntry(12)));
  for (uintptr_t n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}) {
    LogEntry* entry = nullptr;
    ASSERT_TRUE(queue.Pop(&entry));
    EXPECT_EQ(FakeEntry(n), entry);
  }
  EXPECT_TRUE(queue.empty());
}

}  // namespace
