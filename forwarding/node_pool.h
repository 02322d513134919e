// A pool of equal-sized elements carved out of heap pages. Every page and slot carries a tag, so
// an element handed back is checked before it is taken in. No lock: the caller serialises.
//
// Inner-container rule: an out-argument is written only on success.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace jotrelay {

// The three tags, stored together and read as consecutive little-endian words.
inline constexpr char kPoolTags[] = "FREEUSEDPAGE";
inline constexpr uint32_t kFreeTag = 0x45455246;  // "FREE"
inline constexpr uint32_t kUsedTag = 0x44455355;  // "USED"
inline constexpr uint32_t kPageTag = 0x45474150;  // "PAGE"

struct SlotHeader;

struct PageHeader {
  uint32_t tag;         // kPageTag
  uint32_t usedSlots;   // slots of this page handed out
  SlotHeader* freeSlots;  // head of this page's free list; null when the page is full
  PageHeader* nextPage;   // next page in list order; null for the last
};

struct SlotHeader {
  uint32_t tag;         // kFreeTag or kUsedTag
  PageHeader* page;     // the page holding the slot; never changes
  SlotHeader* nextFree;  // next free slot of the page; null while handed out
};

static_assert(sizeof(PageHeader) == 16, "four page-header words");
static_assert(offsetof(PageHeader, tag) == 0 && offsetof(PageHeader, usedSlots) == 4 &&
              offsetof(PageHeader, freeSlots) == 8 && offsetof(PageHeader, nextPage) == 12,
              "page-header order");
static_assert(sizeof(SlotHeader) == 12, "three slot-header words");
static_assert(offsetof(SlotHeader, tag) == 0 && offsetof(SlotHeader, page) == 4 &&
              offsetof(SlotHeader, nextFree) == 8,
              "slot-header order");

class NodePool {
 public:
  NodePool() = default;
  ~NodePool() { Destroy(); }
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  // S_OK; E_INVALIDARG for a zero element size or slot count, an alignment that is not a power
  // of two, or a page too large for 32-bit sizes (the pool unchanged); E_OUTOFMEMORY when a page cannot be made (the pool then holds
  // nothing and is not initialised). On an initialised pool it starts afresh.
  [[nodiscard]] HRESULT Init(uint32_t elementSize, uint32_t slotsPerPage, uint32_t initialPages,
                             uint32_t reclaimEmptyPages, uint32_t alignment);
  // The first page in list order with a free slot gives its first free slot; a new page is made
  // at the end of the list when none has one. E_UNEXPECTED, E_INVALIDARG, E_OUTOFMEMORY.
  [[nodiscard]] HRESULT Alloc(void** elementOut);
  // Takes back an element that Alloc handed out. E_UNEXPECTED, E_INVALIDARG (null, no slot tag),
  // E_FAIL (a foreign page, a slot outside its page, or an element already given back).
  [[nodiscard]] HRESULT Free(void* element);
  // Frees every page and zeroes every field.
  void Destroy();

  PageHeader* firstPage() const { return firstPage_; }
  uint32_t pageBytes() const { return pageBytes_; }
  uint32_t slotsPerPage() const { return slotsPerPage_; }
  uint32_t elementSize() const { return elementSize_; }
  uint32_t slotStride() const { return slotStride_; }
  int32_t pageCount() const { return pageCount_; }
  bool initialised() const { return initialised_ != 0; }
  uint32_t pageHeaderSize() const { return pageHeaderSize_; }
  uint32_t slotHeaderSize() const { return slotHeaderSize_; }

 private:
  // Each page block has a small trailer behind its slots (outside the page's own layout): its
  // rank in list order. The pages with a free slot sit in a binary min-heap keyed by rank, so
  // Alloc finds the first of them in constant time whatever the number of full pages.
  struct PageTrailer {
    uint32_t rank;
  };

  PageHeader* NewPage();
  void DeletePage(PageHeader* page);
  bool ReclaimEmptyPage();
  static bool IsSlotHeader(const SlotHeader* slot);
  static bool IsPageHeader(const PageHeader* page);
  bool IsSlotInPage(const SlotHeader* slot, const PageHeader* page) const;

  PageTrailer* TrailerOf(PageHeader* page) const;
  uint32_t RankOf(PageHeader* page) const { return TrailerOf(page)->rank; }
  [[nodiscard]] bool ReserveOpenPages(uint32_t pages);
  void PushOpenPage(PageHeader* page);
  void RemoveOpenPageAt(uint32_t index);
  void SiftUp(uint32_t index);
  void SiftDown(uint32_t index);
  void RenumberPages();

  // The ten words of the pool, in this order.
  PageHeader* firstPage_ = nullptr;
  uint32_t pageBytes_ = 0;
  uint32_t slotsPerPage_ = 0;
  uint32_t elementSize_ = 0;
  uint32_t slotStride_ = 0;
  int32_t pageCount_ = 0;
  uint32_t reclaimEmptyPages_ = 0;
  uint32_t initialised_ = 0;
  uint32_t pageHeaderSize_ = 0;
  uint32_t slotHeaderSize_ = 0;

  // The index of pages with a free slot. Its capacity always covers every page, so Free, which
  // cannot fail, never needs memory.
  PageHeader** openPages_ = nullptr;
  uint32_t openCount_ = 0;
  uint32_t openCapacity_ = 0;
  uint32_t nextRank_ = 0;
  PageHeader* lastPage_ = nullptr;

  friend struct NodePoolLayout;
  friend struct NodePoolTestAccess;  // tests reach the rank counter
};

// The pool's own ten words lead the record, as laid out for 32-bit pointers.
struct NodePoolLayout {
  static_assert(offsetof(NodePool, firstPage_) == 0, "firstPage");
  static_assert(offsetof(NodePool, pageBytes_) == 4, "pageBytes");
  static_assert(offsetof(NodePool, slotsPerPage_) == 8, "slotsPerPage");
  static_assert(offsetof(NodePool, elementSize_) == 12, "elementSize");
  static_assert(offsetof(NodePool, slotStride_) == 16, "slotStride");
  static_assert(offsetof(NodePool, pageCount_) == 20, "pageCount");
  static_assert(offsetof(NodePool, reclaimEmptyPages_) == 24, "reclaimEmptyPages");
  static_assert(offsetof(NodePool, initialised_) == 28, "initialised");
  static_assert(offsetof(NodePool, pageHeaderSize_) == 32, "pageHeaderSize");
  static_assert(offsetof(NodePool, slotHeaderSize_) == 36, "slotHeaderSize");
};

}  // namespace jotrelay
