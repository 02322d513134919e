// The lifetime shared by the two object forms: each holds one server lock from its creation to
// its destruction, and its last Release destroys it.
#pragma once

#include <windows.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "server/server_module.h"

namespace jotrelay {

// The Release of an object form, on its own count.
template <typename Object>
ULONG ReleaseObjectForm(Object* object, volatile LONG& count) {
  const LONG left = InterlockedDecrement(&count);
  if (left == 0) {
    // Held at 1 so that a reference taken and dropped during teardown cannot destroy it twice.
    count = 1;
    // The server lock goes before the CJotrelay teardown drops the worker reference: while the
    // delivery thread runs, its own lock keeps the server alive until the entries it was
    // signalled are delivered.
    g_serverModule.Unlock();
    DeleteRecord(object);
  }
  return static_cast<ULONG>(left);
}

// Ends a creator: takes the new object's server lock and queries it for iid. Any result other
// than S_OK destroys the object again (through its count, so that its lock is dropped too).
// A null object is an allocation that failed: E_OUTOFMEMORY, *out left as it was.
template <typename Object>
HRESULT CompleteCreation(Object* object, REFIID iid, void** out) {
  RETURN_IF_NULL_ALLOC(object);
  g_serverModule.Lock();
  const HRESULT hr = object->QueryInterface(iid, out);
  if (hr != S_OK) {
    object->AddRef();
    object->Release();
    return hr;
  }
  return S_OK;
}

}  // namespace jotrelay
