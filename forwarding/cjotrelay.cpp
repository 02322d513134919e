#include "forwarding/cjotrelay.h"

#include <cstdint>

#include "forwarding/batch_submission.h"

namespace jotrelay {

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntry(BSTR destination, BSTR detail, BSTR payload) {
  return SubmitToDelivery(destination, detail, payload);
}

HRESULT STDMETHODCALLTYPE CJotrelay::SubmitLogEntries(SAFEARRAY* destinations, SAFEARRAY* details,
                                                      SAFEARRAY* payloads) {
  return SubmitEntryArrays(destinations, details, payloads);
}

DWORD CJotrelay::BatchInterfaceOffset() {
  // Any address will do for the arithmetic; no object is touched.
  constexpr uintptr_t kSomeAddress = 0x10000;
  CJotrelay* object = reinterpret_cast<CJotrelay*>(kSomeAddress);
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(static_cast<IJotrelayBatch*>(object)) - kSomeAddress);
}

}  // namespace jotrelay
