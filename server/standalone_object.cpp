#include "standalone_object.h"

#include "find_interface.h"
#include "object_lifetime.h"

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kJotrelayInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE StandaloneObject::Release() { return ReleaseObjectForm(this, referenceCount_); }

HRESULT CreateStandalone(REFIID iid, void** out) {
  return CompleteCreation(NewRecord<StandaloneObject>(), iid, out);
}
