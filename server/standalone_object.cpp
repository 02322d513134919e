#include "server/standalone_object.h"

#include "server/find_interface.h"
#include "server/object_lifetime.h"

namespace jotrelay {

HRESULT STDMETHODCALLTYPE StandaloneObject::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kJotrelayInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE StandaloneObject::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE StandaloneObject::Release() { return ReleaseObjectForm(this, referenceCount_); }

HRESULT CreateStandalone(REFIID iid, void** out) {
  return CompleteCreation(NewRecord<StandaloneObject>(), iid, out);
}

}  // namespace jotrelay
