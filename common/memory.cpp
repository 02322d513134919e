#include "common/memory.h"

#include <objbase.h>

namespace jotrelay {

namespace {

// The seam's state: touched only by tests and benchmarks; unarmed, it costs one read.
volatile LONG g_armed = 0;
volatile LONG g_successesBeforeRefusal = 0;
volatile LONG g_refusalsLeft = 0;
volatile LONG g_liveBlocks = 0;
// Asking the heap for a block's size takes the heap lock; only benchmarks that measure bytes
// turn it on, so the delivery thread and the callers do not contend on it otherwise.
volatile LONG g_countBytes = 0;
volatile LONGLONG g_liveBytes = 0;

bool Refuse() {
  if (g_armed == 0) return false;
  if (InterlockedDecrement(&g_successesBeforeRefusal) >= 0) return false;
  if (g_refusalsLeft < 0) return true;
  if (InterlockedDecrement(&g_refusalsLeft) >= 0) return true;
  g_armed = 0;
  return false;
}

}  // namespace

void* AllocateRecord(SIZE_T bytes) {
  if (Refuse()) return nullptr;
  void* block = HeapAlloc(GetProcessHeap(), 0, bytes);
  if (block != nullptr) {
    InterlockedIncrement(&g_liveBlocks);
    if (g_countBytes != 0) {
      InterlockedExchangeAdd64(&g_liveBytes, static_cast<LONGLONG>(HeapSize(GetProcessHeap(), 0, block)));
    }
  }
  return block;
}

void FreeRecord(void* block) {
  if (block == nullptr) return;
  InterlockedDecrement(&g_liveBlocks);
  if (g_countBytes != 0) {
    InterlockedExchangeAdd64(&g_liveBytes, -static_cast<LONGLONG>(HeapSize(GetProcessHeap(), 0, block)));
  }
  HeapFree(GetProcessHeap(), 0, block);
}

void* AllocateTaskMemory(SIZE_T bytes) { return Refuse() ? nullptr : CoTaskMemAlloc(bytes); }

void* ReallocateTaskMemory(void* block, SIZE_T bytes) {
  return Refuse() ? nullptr : CoTaskMemRealloc(block, bytes);
}

void FreeTaskMemory(void* block) { CoTaskMemFree(block); }

namespace allocation_seam {

void RefuseAfter(LONG successes, LONG failures) {
  g_armed = 0;
  g_refusalsLeft = failures;
  g_successesBeforeRefusal = successes;
  InterlockedExchange(&g_armed, 1);
}

void Clear() { InterlockedExchange(&g_armed, 0); }

void CountBytes(bool on) { InterlockedExchange(&g_countBytes, on ? 1 : 0); }

HeapFigures CurrentHeapFigures() { return HeapFigures{g_liveBlocks, g_liveBytes}; }

}  // namespace allocation_seam

}  // namespace jotrelay
