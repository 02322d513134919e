#include "forwarding/node_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/memory.h"

using namespace jotrelay;


namespace jotrelay {
struct NodePoolTestAccess {
  static void SetNextRank(NodePool& pool, uint32_t rank) { pool.nextRank_ = rank; }
};
}  // namespace jotrelay

namespace {

char* Bytes(void* p) { return static_cast<char*>(p); }
SlotHeader* SlotOf(const NodePool& pool, void* element) {
  return reinterpret_cast<SlotHeader*>(Bytes(element) - pool.slotHeaderSize());
}
PageHeader* PageOf(const NodePool& pool, void* element) { return SlotOf(pool, element)->page; }

std::vector<PageHeader*> Pages(const NodePool& pool) {
  std::vector<PageHeader*> pages;
  for (PageHeader* page = pool.firstPage(); page != nullptr; page = page->nextPage) pages.push_back(page);
  return pages;
}

// The page Alloc must choose: the first in list order with a free slot, else a new one.
PageHeader* ExpectedPage(const NodePool& pool) {
  for (PageHeader* page : Pages(pool)) {
    if (page->freeSlots != nullptr) return page;
  }
  return nullptr;
}

void* AllocOrFail(NodePool& pool) {
  void* element = nullptr;
  EXPECT_EQ(S_OK, pool.Alloc(&element));
  return element;
}

TEST(NodePool, SizesFollowTheAlignment) {
  struct Case {
    uint32_t elementSize, slots, alignment, pageHeader, slotHeader, stride, pageBytes;
  };
  const Case kCases[] = {
      {8, 10, 4, 16, 12, 20, 216}, {8, 10, 8, 16, 16, 24, 256}, {8, 10, 16, 16, 16, 32, 336},
      {8, 10, 32, 32, 32, 64, 672}, {1, 1, 1, 16, 12, 13, 29},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("alignment " + std::to_string(c.alignment) + ", element " + std::to_string(c.elementSize));
    NodePool pool;
    ASSERT_EQ(S_OK, pool.Init(c.elementSize, c.slots, 1, 0, c.alignment));
    EXPECT_EQ(c.pageHeader, pool.pageHeaderSize());
    EXPECT_EQ(c.slotHeader, pool.slotHeaderSize());
    EXPECT_EQ(c.stride, pool.slotStride());
    EXPECT_EQ(c.pageBytes, pool.pageBytes());
    void* element = AllocOrFail(pool);
    EXPECT_EQ(0u, (Bytes(element) - Bytes(pool.firstPage())) % c.alignment);
  }
}

TEST(NodePool, InitRejectsBadParametersAndLeavesThePoolAsItWas) {
  struct Case {
    const char* name;
    uint32_t elementSize, slots, alignment;
  };
  const Case kCases[] = {{"alignment 0", 8, 10, 0}, {"alignment 3", 8, 10, 3},
                         {"element size 0", 0, 10, 4}, {"no slots", 8, 0, 4},
                         {"page beyond 32-bit sizes", 0xFFFFFFF0u, 10, 4},
                         {"slots beyond 32-bit sizes", 8, 0x10000000u, 4},
                         {"alignment beyond 32-bit sizes", 8, 10, 0x80000000u}};
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 2, 0, 4));
  PageHeader* first = pool.firstPage();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(E_INVALIDARG, pool.Init(c.elementSize, c.slots, 1, 0, c.alignment));
    EXPECT_TRUE(pool.initialised());
    EXPECT_EQ(first, pool.firstPage());
    EXPECT_EQ(2, pool.pageCount());
    EXPECT_EQ(216u, pool.pageBytes());
  }
}

// The queue's pool: a fresh page, byte for byte, and the order in which it hands out slots.
TEST(NodePool, AFreshPageIsLaidOutAndHandedOutFromItsLastSlot) {
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 1, 0, 4));
  PageHeader* page = pool.firstPage();
  char* start = Bytes(page);
  EXPECT_EQ(0, std::memcmp(start, "PAGE", 4));
  EXPECT_EQ(0u, page->usedSlots);
  EXPECT_EQ(reinterpret_cast<SlotHeader*>(start + 196), page->freeSlots);
  EXPECT_EQ(nullptr, page->nextPage);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    SlotHeader* slot = reinterpret_cast<SlotHeader*>(start + 16 + 20 * i);
    EXPECT_EQ(0, std::memcmp(slot, "FREE", 4));
    EXPECT_EQ(page, slot->page);
    EXPECT_EQ(i == 0 ? nullptr : reinterpret_cast<SlotHeader*>(start + 16 + 20 * (i - 1)), slot->nextFree);
  }
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE("node " + std::to_string(n + 1));
    void* element = AllocOrFail(pool);
    EXPECT_EQ(start + 208 - 20 * n, element);
    SlotHeader* slot = SlotOf(pool, element);
    EXPECT_EQ(0, std::memcmp(slot, "USED", 4));
    EXPECT_EQ(nullptr, slot->nextFree);
  }
  EXPECT_EQ(10u, page->usedSlots);
  EXPECT_EQ(nullptr, page->freeSlots);
  EXPECT_EQ(0, std::memcmp(kPoolTags, "FREEUSEDPAGE", 12));
}

TEST(NodePool, TheEleventhNodeMakesASecondPageThatStaysAllocated) {
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 1, 0, 4));
  std::vector<void*> elements;
  for (int i = 0; i < 11; ++i) elements.push_back(AllocOrFail(pool));
  ASSERT_EQ(2, pool.pageCount());
  const std::vector<PageHeader*> pages = Pages(pool);
  ASSERT_EQ(2u, pages.size());
  EXPECT_EQ(pages[1], PageOf(pool, elements[10])) << "linked behind the first";
  EXPECT_EQ(Bytes(pages[1]) + 208, elements[10]);
  for (void* element : elements) EXPECT_EQ(S_OK, pool.Free(element));
  EXPECT_EQ(2, pool.pageCount());
  EXPECT_EQ(pages, Pages(pool));
  EXPECT_EQ(0u, pages[0]->usedSlots);
  EXPECT_EQ(0u, pages[1]->usedSlots);
}

TEST(NodePool, ASlotGivenBackIsTheNextOneHandedOut) {
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 1, 0, 4));
  AllocOrFail(pool);
  void* second = AllocOrFail(pool);
  AllocOrFail(pool);
  ASSERT_EQ(S_OK, pool.Free(second));
  EXPECT_EQ(second, AllocOrFail(pool));
  EXPECT_EQ(1, pool.pageCount());
}

// With many pages full, a slot given back anywhere is found again at once, and always in the
// first page in list order that has one.
TEST(NodePool, AllocTakesTheFirstPageInListOrderWithAFreeSlot) {
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 3, 0, 4));  // made newest first: list order is the reverse
  const std::vector<PageHeader*> initial = Pages(pool);
  std::vector<void*> elements;
  for (int i = 0; i < 500; ++i) {
    PageHeader* expected = ExpectedPage(pool);
    elements.push_back(AllocOrFail(pool));
    if (expected != nullptr) ASSERT_EQ(expected, PageOf(pool, elements.back())) << "allocation " << i;
  }
  EXPECT_EQ(initial[0], PageOf(pool, elements[0]));
  EXPECT_EQ(initial[2], PageOf(pool, elements[29]));
  ASSERT_EQ(50, pool.pageCount());
  const std::vector<PageHeader*> pages = Pages(pool);
  ASSERT_EQ(S_OK, pool.Free(elements[420]));  // page 42
  ASSERT_EQ(S_OK, pool.Free(elements[125]));  // page 12
  ASSERT_EQ(S_OK, pool.Free(elements[499]));  // page 49
  EXPECT_EQ(elements[125], AllocOrFail(pool));
  EXPECT_EQ(elements[420], AllocOrFail(pool));
  EXPECT_EQ(elements[499], AllocOrFail(pool));
  EXPECT_EQ(pages.back(), PageOf(pool, elements[499]));
  void* fresh = AllocOrFail(pool);
  EXPECT_EQ(51, pool.pageCount());
  EXPECT_EQ(Pages(pool).back(), PageOf(pool, fresh));
}

// Random traffic against the rule itself, with and without reclaiming, and across a renumbering
// of the page ranks.
TEST(NodePool, RandomTrafficAlwaysChoosesTheFirstPageWithAFreeSlot) {
  struct Case {
    const char* name;
    uint32_t slots, reclaim, startRank;
  };
  const Case kCases[] = {{"3 slots", 3, 0, 0}, {"10 slots, reclaiming", 10, 1, 0},
                         {"3 slots, reclaiming", 3, 1, 0},
                         {"ranks run out", 4, 1, 0xFFFFFFF0u}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodePool pool;
    ASSERT_EQ(S_OK, pool.Init(8, c.slots, 1, c.reclaim, 4));
    if (c.startRank != 0) NodePoolTestAccess::SetNextRank(pool, c.startRank);
    std::mt19937 random(7);
    std::vector<void*> live;
    for (int step = 0; step < 4000; ++step) {
      if (live.empty() || random() % 100 < (step < 2000 ? 60u : 40u)) {
        PageHeader* expected = ExpectedPage(pool);
        void* element = AllocOrFail(pool);
        if (expected != nullptr) ASSERT_EQ(expected, PageOf(pool, element)) << "step " << step;
        if (expected == nullptr) ASSERT_EQ(Pages(pool).back(), PageOf(pool, element)) << "step " << step;
        live.push_back(element);
      } else {
        const size_t index = random() % live.size();
        ASSERT_EQ(S_OK, pool.Free(live[index]));
        live[index] = live.back();
        live.pop_back();
      }
    }
    EXPECT_EQ(static_cast<int32_t>(Pages(pool).size()), pool.pageCount());
  }
}

TEST(NodePool, EveryFailureOfAllocChangesNothing) {
  NodePool pool;
  void* untouched = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(E_UNEXPECTED, pool.Alloc(&untouched));
  ASSERT_EQ(S_OK, pool.Init(8, 2, 1, 0, 4));
  EXPECT_EQ(E_INVALIDARG, pool.Alloc(nullptr));
  AllocOrFail(pool);
  AllocOrFail(pool);
  allocation_seam::RefuseAfter(0, -1);
  EXPECT_EQ(E_OUTOFMEMORY, pool.Alloc(&untouched));
  allocation_seam::Clear();
  EXPECT_EQ(reinterpret_cast<void*>(0x1234), untouched);
  EXPECT_EQ(1, pool.pageCount());
  EXPECT_EQ(1u, Pages(pool).size());
  AllocOrFail(pool);
  EXPECT_EQ(2, pool.pageCount());
}

TEST(NodePool, EveryFailureOfFreeChangesNothing) {
  NodePool idle;
  char anything[32] = {};
  EXPECT_EQ(E_UNEXPECTED, idle.Free(anything + 12));

  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 1, 0, 4));
  void* element = AllocOrFail(pool);
  PageHeader* page = pool.firstPage();

  // A header with no slot tag.
  struct FakeSlot {
    SlotHeader header;
    char element[8];
  };
  FakeSlot fake = {{0x12345678, page, nullptr}, {}};
  EXPECT_EQ(E_INVALIDARG, pool.Free(fake.element));
  EXPECT_EQ(E_INVALIDARG, pool.Free(nullptr));
  // A slot tag whose page has no page tag.
  PageHeader notAPage = {0, 0, nullptr, nullptr};
  fake.header = {kUsedTag, &notAPage, nullptr};
  EXPECT_EQ(E_FAIL, pool.Free(fake.element));
  // A real page, but the slot lies outside its slots.
  fake.header = {kUsedTag, page, nullptr};
  EXPECT_EQ(E_FAIL, pool.Free(fake.element));

  ASSERT_EQ(S_OK, pool.Free(element));
  SlotHeader* const freeHead = page->freeSlots;
  EXPECT_EQ(E_FAIL, pool.Free(element)) << "given back twice";
  EXPECT_EQ(0u, page->usedSlots);
  EXPECT_EQ(freeHead, page->freeSlots);
  EXPECT_EQ(element, AllocOrFail(pool));
  EXPECT_EQ(reinterpret_cast<SlotHeader*>(Bytes(page) + 176), page->freeSlots) << "free list intact";
}

TEST(NodePool, InitThatCannotMakeAPageLeavesNothing) {
  const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
  NodePool pool;
  allocation_seam::RefuseAfter(3, 1);  // the index and two pages, then the third page
  EXPECT_EQ(E_OUTOFMEMORY, pool.Init(8, 10, 3, 0, 4));
  allocation_seam::Clear();
  EXPECT_FALSE(pool.initialised());
  EXPECT_EQ(nullptr, pool.firstPage());
  EXPECT_EQ(0, pool.pageCount());
  EXPECT_EQ(0u, pool.pageBytes());
  EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
}

TEST(NodePool, InitAgainFreesTheOldPagesAndCountsOnlyTheNewOnes) {
  const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 3, 0, 4));
  for (int i = 0; i < 40; ++i) AllocOrFail(pool);
  ASSERT_EQ(S_OK, pool.Init(16, 5, 2, 0, 8));
  EXPECT_EQ(2, pool.pageCount());
  EXPECT_EQ(2u, Pages(pool).size());
  EXPECT_EQ(before.liveBlocks + 3, allocation_seam::CurrentHeapFigures().liveBlocks) << "two pages and the index";
  pool.Destroy();
  EXPECT_FALSE(pool.initialised());
  EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
}

TEST(NodePool, ReclaimingMakesOnePageAtFirst) {
  NodePool pool;
  ASSERT_EQ(S_OK, pool.Init(8, 10, 5, 1, 4));
  EXPECT_EQ(1, pool.pageCount());
}

// Pages are filled in list order, then emptied page by page as listed; the last free is the one
// that empties a page and may reclaim. The result is the pages that remain, by fill index.
TEST(NodePool, ReclaimFreesTheFirstEmptyPageOnlyWithAReason) {
  struct Free {
    int page;
    int count;
  };
  struct Case {
    const char* name;
    uint32_t slots;
    int pages;
    std::vector<Free> frees;
    std::vector<int> remaining;
  };
  const Case kCases[] = {
      {"empty, 4 used: the first goes", 10, 2, {{1, 6}, {0, 10}}, {1}},
      {"5 used, empty: nothing goes", 10, 2, {{0, 5}, {1, 10}}, {0, 1}},
      {"empty, empty: the first goes", 10, 2, {{0, 10}, {1, 10}}, {1}},
      {"6, empty, 7, empty: the second goes", 10, 4, {{0, 4}, {2, 3}, {1, 10}, {3, 10}}, {0, 2, 3}},
      {"3 slots: empty beside 1 used stays", 3, 2, {{1, 2}, {0, 3}}, {0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NodePool pool;
    ASSERT_EQ(S_OK, pool.Init(8, c.slots, 1, 1, 4));
    std::vector<std::vector<void*>> byPage(c.pages);
    for (int i = 0; i < c.pages * static_cast<int>(c.slots); ++i) byPage[i / c.slots].push_back(AllocOrFail(pool));
    const std::vector<PageHeader*> pages = Pages(pool);
    ASSERT_EQ(static_cast<size_t>(c.pages), pages.size());
    for (const Free& f : c.frees) {
      for (int k = 0; k < f.count; ++k) {
        ASSERT_EQ(S_OK, pool.Free(byPage[f.page].back()));
        byPage[f.page].pop_back();
      }
    }
    std::vector<PageHeader*> expected;
    for (int index : c.remaining) expected.push_back(pages[index]);
    EXPECT_EQ(expected, Pages(pool));
    EXPECT_EQ(static_cast<int32_t>(expected.size()), pool.pageCount());
    PageHeader* next = ExpectedPage(pool);
    EXPECT_EQ(next, PageOf(pool, AllocOrFail(pool))) << "the choice survives the reclaim";
  }
}

}  // namespace
