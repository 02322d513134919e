// Every heap record and task-memory block of the server is allocated through these functions.
// They are the one seam through which a test can make memory refuse, and through which a
// benchmark counts what the heap hands out. Failure yields null; freeing null does nothing.
#pragma once

#include <windows.h>

#include <new>
#include <utility>

namespace jotrelay {

void* AllocateRecord(SIZE_T bytes);  // process heap
void FreeRecord(void* block);

void* AllocateTaskMemory(SIZE_T bytes);  // COM task memory
void* ReallocateTaskMemory(void* block, SIZE_T bytes);
void FreeTaskMemory(void* block);

// Constructs a T in a heap record; null when the heap refuses.
template <typename T, typename... Args>
T* NewRecord(Args&&... args) {
  void* block = AllocateRecord(sizeof(T));
  return block == nullptr ? nullptr : new (block) T(std::forward<Args>(args)...);
}
template <typename T>
void DeleteRecord(T* record) {
  if (record == nullptr) return;
  record->~T();
  FreeRecord(record);
}

// Owns one record made by NewRecord; its close is DeleteRecord. Move-only.
template <typename T>
class OwnedRecord {
 public:
  OwnedRecord() = default;
  explicit OwnedRecord(T* record) : record_(record) {}
  ~OwnedRecord() { DeleteRecord(record_); }
  OwnedRecord(const OwnedRecord&) = delete;
  OwnedRecord& operator=(const OwnedRecord&) = delete;
  OwnedRecord(OwnedRecord&& other) noexcept : record_(other.release()) {}
  OwnedRecord& operator=(OwnedRecord&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T* get() const { return record_; }
  T* operator->() const { return record_; }
  explicit operator bool() const { return record_ != nullptr; }
  void reset(T* record = nullptr) {
    T* old = record_;
    record_ = record;
    DeleteRecord(old);
  }
  [[nodiscard]] T* release() {
    T* record = record_;
    record_ = nullptr;
    return record;
  }

 private:
  T* record_ = nullptr;
};

namespace allocation_seam {

// After `successes` more allocations (records and task memory alike) succeed, the next
// `failures` are refused; a negative `failures` refuses all that follow. Clear() ends it.
void RefuseAfter(LONG successes, LONG failures);
void Clear();

// Live process-heap records, and the bytes the heap reports for them (HeapSize, so rounding
// is counted; block headers are not). Blocks are always counted; bytes only while CountBytes
// is on, and only for blocks allocated and freed while it is on.
void CountBytes(bool on);
struct HeapFigures {
  LONG liveBlocks;
  LONGLONG liveBytes;
};
HeapFigures CurrentHeapFigures();

}  // namespace allocation_seam

}  // namespace jotrelay
