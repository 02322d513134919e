// A delivery library that accepts every entry and does nothing with it. Beside the benchmark's
// copy of jotrelay.exe it takes the sinks out of the figures, so that they show what the server
// itself costs (its queue and delivery thread included) against the bare server.
#include <windows.h>

#include "include/rillcore.h"

namespace {

HRESULT WINAPI QueryInterface(DeliveryHelper*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG WINAPI AddRef(DeliveryHelper*) { return 2; }
ULONG WINAPI Release(DeliveryHelper*) { return 1; }
HRESULT WINAPI Take(DeliveryHelper*, const char*) { return S_OK; }
HRESULT WINAPI Nothing(DeliveryHelper*) { return S_OK; }
HRESULT WINAPI TakePayload(DeliveryHelper*, const char*, ULONG) { return S_OK; }

const DeliveryHelperVtbl kOperations = {QueryInterface, AddRef, Release, Take, Nothing,
                                        Nothing,        Nothing, TakePayload, Take};
DeliveryHelper g_helper = {&kOperations};

}  // namespace

extern "C" HRESULT WINAPI RillObtain(const char*, DeliveryHelper** helper) {
  *helper = &g_helper;
  return S_OK;
}
