#include "server/object_forms.h"

#include "server/find_interface.h"
#include "server/object_lifetime.h"

namespace jotrelay {

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kJotrelayInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE StandaloneObject::Release() { return ReleaseObjectForm(this, referenceCount_); }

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

ULONG STDMETHODCALLTYPE AggregatedObject::Release() { return ReleaseObjectForm(this, referenceCount_); }

HRESULT CreateStandalone(REFIID iid, void** out) {
  return CompleteCreation(NewRecord<StandaloneObject>(), iid, out);
}

HRESULT CreateAggregated(IUnknown* outer, REFIID iid, void** out) {
  return CompleteCreation(NewRecord<AggregatedObject>(outer), iid, out);
}

HRESULT CreateObject(void* outer, REFIID iid, void** out) {
  if (outer == nullptr) return CreateStandalone(iid, out);
  return CreateAggregated(static_cast<IUnknown*>(outer), iid, out);
}

}  // namespace jotrelay
