#include "aggregated_object.h"

#include "find_interface.h"
#include "memory.h"
#include "result_macros.h"
#include "server_lock.h"

HRESULT STDMETHODCALLTYPE ContainedPart::QueryInterface(REFIID iid, void** out) {
  return outer_->QueryInterface(iid, out);
}

ULONG STDMETHODCALLTYPE ContainedPart::AddRef() { return outer_->AddRef(); }

ULONG STDMETHODCALLTYPE ContainedPart::Release() { return outer_->Release(); }

HRESULT STDMETHODCALLTYPE AggregatedObject::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  return FindInterface(&part_, kJotrelayInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE AggregatedObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE AggregatedObject::Release() {
  const LONG count = InterlockedDecrement(&referenceCount_);
  if (count == 0) Destroy();
  return count;
}

void AggregatedObject::Destroy() {
  // Held at 1 so that a reference taken and dropped during teardown cannot destroy it twice.
  referenceCount_ = 1;
  // Server lock first, then the part's worker reference (see StandaloneObject::Destroy).
  ServerUnlock();
  DeleteRecord(this);
}

HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** out) {
  AggregatedObject* object = NewRecord<AggregatedObject>(outer);
  RETURN_IF_NULL_ALLOC(object);
  ServerLock();
  const HRESULT hr = object->QueryInterface(iid, out);
  if (hr != S_OK) {
    object->Destroy();
    return hr;
  }
  return S_OK;
}
