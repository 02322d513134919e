// Every heap record and task-memory block of the server is allocated through these functions.
// They are the one seam through which a test can make memory refuse, and through which a
// benchmark counts what the heap hands out. Failure yields null; freeing null does nothing.
#pragma once

#include <windows.h>

#include <new>
#include <utility>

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
