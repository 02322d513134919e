#include "server/find_interface.h"

#include <string.h>

#include "forwarding/cjotrelay.h"
#include "include/jotrelay.h"

namespace jotrelay {

const InterfaceEntry kClassFactoryInterfaceTable[] = {
    {&IID_IClassFactory, 0, kInterfaceEntryOffset},
    {nullptr, 0, kInterfaceEntryEnd},
};

const InterfaceEntry kJotrelayInterfaceTable[] = {
    {&IID_IJotrelay, 0, kInterfaceEntryOffset},
    {&IID_IJotrelayBatch, CJotrelay::BatchInterfaceOffset(), kInterfaceEntryOffset},
    {nullptr, 0, kInterfaceEntryEnd},
};

namespace {

bool SameIdentifier(REFIID left, const IID& right) { return memcmp(&left, &right, sizeof(IID)) == 0; }

}  // namespace

HRESULT FindInterface(void* object, const InterfaceEntry* table, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const InterfaceEntry* found = nullptr;
  if (SameIdentifier(iid, IID_IUnknown)) {
    found = table;
  } else {
    for (const InterfaceEntry* row = table; row->kind != kInterfaceEntryEnd; ++row) {
      if (SameIdentifier(iid, *row->iid)) {
        found = row;
        break;
      }
    }
    if (found == nullptr) return E_NOINTERFACE;
  }
  IUnknown* pointer = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + found->offset);
  pointer->AddRef();
  *out = pointer;
  return S_OK;
}

}  // namespace jotrelay
