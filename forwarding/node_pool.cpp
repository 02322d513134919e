#include "forwarding/node_pool.h"

#include <cstring>

#include "common/memory.h"

namespace jotrelay {

namespace {

uint32_t RoundUp(uint32_t value, uint32_t alignment) {
  return alignment * ((value + alignment - 1) / alignment);
}

uint64_t RoundUp64(uint64_t value, uint64_t alignment) { return alignment * ((value + alignment - 1) / alignment); }

// A page must be one heap block that 32-bit arithmetic can describe, its trailer included.
constexpr uint64_t kLargestPage = 0x7FFFFFF0;

bool PageFits(uint32_t elementSize, uint32_t slotsPerPage, uint32_t alignment) {
  const uint64_t pageHeader = RoundUp64(sizeof(PageHeader), alignment);
  const uint64_t stride = RoundUp64(elementSize + RoundUp64(sizeof(SlotHeader), alignment), alignment);
  if (pageHeader > kLargestPage || stride > kLargestPage) return false;
  return pageHeader + slotsPerPage * stride <= kLargestPage;  // below 2^63: no wrap
}

uint32_t TagWord(int index) {
  uint32_t word;
  std::memcpy(&word, kPoolTags + 4 * index, sizeof word);
  return word;
}

SlotHeader* SlotAt(PageHeader* page, uint32_t pageHeaderSize, uint32_t stride, uint32_t index) {
  return reinterpret_cast<SlotHeader*>(reinterpret_cast<char*>(page) + pageHeaderSize + index * stride);
}

}  // namespace

static_assert(kFreeTag == 0x45455246 && kUsedTag == 0x44455355 && kPageTag == 0x45474150, "tags");

HRESULT NodePool::Init(uint32_t elementSize, uint32_t slotsPerPage, uint32_t initialPages,
                       uint32_t reclaimEmptyPages, uint32_t alignment) {
  if (elementSize == 0 || slotsPerPage == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0 ||
      !PageFits(elementSize, slotsPerPage, alignment)) {
    return E_INVALIDARG;
  }
  if (initialised_ != 0) Destroy();
  pageHeaderSize_ = RoundUp(sizeof(PageHeader), alignment);
  reclaimEmptyPages_ = reclaimEmptyPages;
  slotHeaderSize_ = RoundUp(sizeof(SlotHeader), alignment);
  if (reclaimEmptyPages != 0 && initialPages > 1) initialPages = 1;
  slotsPerPage_ = slotsPerPage;
  elementSize_ = elementSize;
  pageCount_ = 0;
  initialised_ = 1;
  slotStride_ = RoundUp(elementSize + slotHeaderSize_, alignment);
  pageBytes_ = pageHeaderSize_ + slotsPerPage * slotStride_;

  for (uint32_t i = 0; i < initialPages; ++i) {
    PageHeader* page = NewPage();
    if (page == nullptr) {
      Destroy();
      return E_OUTOFMEMORY;
    }
    page->nextPage = firstPage_;
    firstPage_ = page;
    if (lastPage_ == nullptr) lastPage_ = page;
  }
  // Pages made here stand newest first; rank them in list order, all of them open.
  RenumberPages();
  for (PageHeader* page = firstPage_; page != nullptr; page = page->nextPage) PushOpenPage(page);
  return S_OK;
}

HRESULT NodePool::Alloc(void** elementOut) {
  if (initialised_ == 0) return E_UNEXPECTED;
  if (elementOut == nullptr) return E_INVALIDARG;
  PageHeader* page = openCount_ != 0 ? openPages_[0] : nullptr;
  if (page == nullptr) {
    page = NewPage();
    if (page == nullptr) return E_OUTOFMEMORY;
    if (nextRank_ == UINT32_MAX) RenumberPages();
    TrailerOf(page)->rank = nextRank_++;
    if (lastPage_ != nullptr) {
      lastPage_->nextPage = page;
    } else {
      firstPage_ = page;
    }
    lastPage_ = page;
    PushOpenPage(page);
  }
  SlotHeader* slot = page->freeSlots;
  page->usedSlots += 1;
  page->freeSlots = slot->nextFree;
  slot->nextFree = nullptr;
  slot->tag = TagWord(1);
  // Only the first open page is ever taken from, so a page that fills is the heap's top.
  if (page->freeSlots == nullptr) RemoveOpenPageAt(0);
  *elementOut = reinterpret_cast<char*>(slot) + slotHeaderSize_;
  return S_OK;
}

HRESULT NodePool::Free(void* element) {
  if (initialised_ == 0) return E_UNEXPECTED;
  if (element == nullptr) return E_INVALIDARG;  // no header to read before it
  SlotHeader* slot = reinterpret_cast<SlotHeader*>(static_cast<char*>(element) - slotHeaderSize_);
  if (!IsSlotHeader(slot)) return E_INVALIDARG;
  PageHeader* page = slot->page;
  if (!IsPageHeader(page)) return E_FAIL;
  if (!IsSlotInPage(slot, page)) return E_FAIL;
  if (slot->tag != TagWord(1)) return E_FAIL;
  const bool wasFull = page->freeSlots == nullptr;
  slot->tag = TagWord(0);
  slot->nextFree = page->freeSlots;
  page->usedSlots -= 1;
  page->freeSlots = slot;
  if (wasFull) PushOpenPage(page);
  if (reclaimEmptyPages_ != 0 && page->usedSlots == 0) ReclaimEmptyPage();
  return S_OK;
}

void NodePool::Destroy() {
  while (firstPage_ != nullptr) {
    PageHeader* next = firstPage_->nextPage;
    DeletePage(firstPage_);
    firstPage_ = next;
  }
  FreeRecord(openPages_);
  firstPage_ = nullptr;
  pageBytes_ = slotsPerPage_ = elementSize_ = slotStride_ = 0;
  pageCount_ = 0;
  reclaimEmptyPages_ = initialised_ = pageHeaderSize_ = slotHeaderSize_ = 0;
  openPages_ = nullptr;
  openCount_ = openCapacity_ = nextRank_ = 0;
  lastPage_ = nullptr;
}

PageHeader* NodePool::NewPage() {
  // Room in the index for this page first: Free must never need memory.
  if (!ReserveOpenPages(static_cast<uint32_t>(pageCount_) + 1)) return nullptr;
  const uint32_t trailerOffset = RoundUp(pageBytes_, alignof(PageTrailer));
  PageHeader* page = static_cast<PageHeader*>(AllocateRecord(trailerOffset + sizeof(PageTrailer)));
  if (page == nullptr) return nullptr;
  SlotHeader* previous = nullptr;
  for (uint32_t i = 0; i < slotsPerPage_; ++i) {
    SlotHeader* slot = SlotAt(page, pageHeaderSize_, slotStride_, i);
    slot->tag = TagWord(0);
    slot->page = page;
    slot->nextFree = previous;
    previous = slot;
  }
  page->nextPage = nullptr;
  page->usedSlots = 0;
  page->tag = TagWord(2);
  page->freeSlots = previous;
  TrailerOf(page)->rank = 0;
  pageCount_ += 1;
  return page;
}

void NodePool::DeletePage(PageHeader* page) {
  FreeRecord(page);
  pageCount_ -= 1;
}

bool NodePool::ReclaimEmptyPage() {
  PageHeader* candidate = nullptr;
  PageHeader* beforeCandidate = nullptr;
  bool reason = false;
  PageHeader* previous = nullptr;
  for (PageHeader* page = firstPage_; page != nullptr; previous = page, page = page->nextPage) {
    if (page->usedSlots == 0 && candidate == nullptr) {
      candidate = page;
      beforeCandidate = previous;
    } else if (page->usedSlots == 0 || page->usedSlots < slotsPerPage_ / 2) {
      reason = true;
    }
    if (candidate != nullptr && reason) break;
  }
  if (candidate == nullptr || !reason) return false;
  if (beforeCandidate != nullptr) {
    beforeCandidate->nextPage = candidate->nextPage;
  } else {
    firstPage_ = candidate->nextPage;
  }
  if (lastPage_ == candidate) lastPage_ = beforeCandidate;
  // An empty page is open; the search is no dearer than the walk above.
  for (uint32_t i = 0; i < openCount_; ++i) {
    if (openPages_[i] == candidate) {
      RemoveOpenPageAt(i);
      break;
    }
  }
  DeletePage(candidate);
  return true;
}

bool NodePool::IsSlotHeader(const SlotHeader* slot) {
  return slot->tag == TagWord(0) || slot->tag == TagWord(1);
}

bool NodePool::IsPageHeader(const PageHeader* page) { return page->tag == TagWord(2); }

bool NodePool::IsSlotInPage(const SlotHeader* slot, const PageHeader* page) const {
  const uintptr_t address = reinterpret_cast<uintptr_t>(slot);
  const uintptr_t start = reinterpret_cast<uintptr_t>(page);
  return address >= start + pageHeaderSize_ && address <= start + pageBytes_ - slotStride_;
}

NodePool::PageTrailer* NodePool::TrailerOf(PageHeader* page) const {
  return reinterpret_cast<PageTrailer*>(reinterpret_cast<char*>(page) +
                                        RoundUp(pageBytes_, alignof(PageTrailer)));
}

bool NodePool::ReserveOpenPages(uint32_t pages) {
  if (pages <= openCapacity_) return true;
  // Grow by a quarter: the index stays within a few bytes per page.
  uint32_t capacity = openCapacity_ + openCapacity_ / 4;
  if (capacity < pages) capacity = pages;
  if (capacity < 8) capacity = 8;
  PageHeader** grown = static_cast<PageHeader**>(AllocateRecord(capacity * sizeof(PageHeader*)));
  if (grown == nullptr) return false;
  if (openCount_ != 0) std::memcpy(grown, openPages_, openCount_ * sizeof(PageHeader*));
  FreeRecord(openPages_);
  openPages_ = grown;
  openCapacity_ = capacity;
  return true;
}

void NodePool::PushOpenPage(PageHeader* page) {
  openPages_[openCount_] = page;
  SiftUp(openCount_++);
}

void NodePool::RemoveOpenPageAt(uint32_t index) {
  openCount_ -= 1;
  if (index == openCount_) return;
  openPages_[index] = openPages_[openCount_];
  SiftDown(index);
  SiftUp(index);
}

void NodePool::SiftUp(uint32_t index) {
  PageHeader* page = openPages_[index];
  const uint32_t rank = RankOf(page);
  while (index > 0) {
    const uint32_t parent = (index - 1) / 2;
    if (RankOf(openPages_[parent]) <= rank) break;
    openPages_[index] = openPages_[parent];
    index = parent;
  }
  openPages_[index] = page;
}

void NodePool::SiftDown(uint32_t index) {
  PageHeader* page = openPages_[index];
  const uint32_t rank = RankOf(page);
  for (;;) {
    uint32_t child = 2 * index + 1;
    if (child >= openCount_) break;
    if (child + 1 < openCount_ && RankOf(openPages_[child + 1]) < RankOf(openPages_[child])) child += 1;
    if (RankOf(openPages_[child]) >= rank) break;
    openPages_[index] = openPages_[child];
    index = child;
  }
  openPages_[index] = page;
}

// Ranks only compare pages; giving them again in list order keeps every comparison, so the
// index stays ordered.
void NodePool::RenumberPages() {
  nextRank_ = 0;
  for (PageHeader* page = firstPage_; page != nullptr; page = page->nextPage) TrailerOf(page)->rank = nextRank_++;
}

}  // namespace jotrelay
