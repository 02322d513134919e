// A rillcore.dll whose helpers do nothing but count finished entries: what remains of a
// delivery is the server's own cost.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "include/rillcore.h"

namespace {

volatile LONG g_finished = 0;

struct NoopHelper {
  DeliveryHelper base;
  LONG references;
};

HRESULT WINAPI NoopQueryInterface(DeliveryHelper*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG WINAPI NoopAddRef(DeliveryHelper* helper) { return ++reinterpret_cast<NoopHelper*>(helper)->references; }
ULONG WINAPI NoopRelease(DeliveryHelper* helper) {
  NoopHelper* self = reinterpret_cast<NoopHelper*>(helper);
  const LONG count = --self->references;
  if (count == 0) HeapFree(GetProcessHeap(), 0, self);
  return static_cast<ULONG>(count);
}
HRESULT WINAPI NoopTake(DeliveryHelper*, const char*) { return S_OK; }
HRESULT WINAPI NoopReserved(DeliveryHelper*) { return S_OK; }
HRESULT WINAPI NoopFinish(DeliveryHelper*) {
  InterlockedIncrement(&g_finished);
  return S_OK;
}
HRESULT WINAPI NoopTakePayload(DeliveryHelper*, const char*, ULONG) { return S_OK; }

const DeliveryHelperVtbl kNoopTable = {NoopQueryInterface, NoopAddRef, NoopRelease,     NoopTake, NoopReserved,
                                       NoopReserved,       NoopFinish, NoopTakePayload, NoopTake};

}  // namespace

extern "C" HRESULT WINAPI RillObtain(const char* destination, DeliveryHelper** helper) {
  // "hold=MS" keeps the delivery thread away for a while, so submissions run uncontended.
  if (destination != nullptr && std::strncmp(destination, "hold=", 5) == 0) Sleep(std::atoi(destination + 5));
  NoopHelper* created = static_cast<NoopHelper*>(HeapAlloc(GetProcessHeap(), 0, sizeof(NoopHelper)));
  if (created == nullptr) return E_OUTOFMEMORY;
  created->base.lpVtbl = &kNoopTable;
  created->references = 1;
  *helper = &created->base;
  return S_OK;
}

// Entries finished so far; the benchmark finds it with GetProcAddress.
extern "C" LONG WINAPI NoopFinishedCount() { return g_finished; }
