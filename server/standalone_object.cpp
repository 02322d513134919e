#include "standalone_object.h"

#include "find_interface.h"
#include "memory.h"
#include "result_macros.h"
#include "server_lock.h"

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kJotrelayInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE StandaloneObject::Release() {
  const LONG count = InterlockedDecrement(&referenceCount_);
  if (count == 0) Destroy();
  return count;
}

void StandaloneObject::Destroy() {
  // Held at 1 so that a reference taken and dropped during teardown cannot destroy it twice.
  referenceCount_ = 1;
  // The server lock goes before the worker reference: while the delivery thread runs, its own
  // lock keeps the server alive until the entries it was signalled are delivered.
  ServerUnlock();
  DeleteRecord(this);
}

HRESULT CreateStandalone(REFIID iid, void** out) {
  StandaloneObject* object = NewRecord<StandaloneObject>();
  RETURN_IF_NULL_ALLOC(object);
  ServerLock();
  const HRESULT hr = object->QueryInterface(iid, out);
  if (hr != S_OK) {
    object->Destroy();
    return hr;
  }
  return S_OK;
}
