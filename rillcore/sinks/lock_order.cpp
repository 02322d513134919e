#include "rillcore/sinks/lock_order.h"

namespace jotrelay {

namespace {

DWORD RanksSlot() {
  static const DWORD slot = TlsAlloc();
  return slot;
}

}  // namespace

unsigned HeldLockRanks() {
  const DWORD slot = RanksSlot();
  return slot == TLS_OUT_OF_INDEXES ? 0 : static_cast<unsigned>(reinterpret_cast<UINT_PTR>(TlsGetValue(slot)));
}

void SetHeldLockRanks(unsigned ranks) {
  const DWORD slot = RanksSlot();
  if (slot != TLS_OUT_OF_INDEXES) TlsSetValue(slot, reinterpret_cast<void*>(static_cast<UINT_PTR>(ranks)));
}

}  // namespace jotrelay
