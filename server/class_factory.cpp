#include "server/class_factory.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "server/find_interface.h"
#include "server/server_module.h"

namespace jotrelay {

HRESULT STDMETHODCALLTYPE ClassFactory::QueryInterface(REFIID iid, void** out) {
  return FindInterface(this, kClassFactoryInterfaceTable, iid, out);
}

ULONG STDMETHODCALLTYPE ClassFactory::AddRef() { return InterlockedIncrement(&referenceCount_); }

ULONG STDMETHODCALLTYPE ClassFactory::Release() {
  const LONG count = InterlockedDecrement(&referenceCount_);
  if (count == 0) Destroy();
  return count;
}

HRESULT STDMETHODCALLTYPE ClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return creator_(outer, iid, out);
}

HRESULT STDMETHODCALLTYPE ClassFactory::LockServer(BOOL lock) {
  if (lock) {
    g_serverModule.Lock();
  } else {
    g_serverModule.Unlock();
  }
  return S_OK;
}

void ClassFactory::Destroy() {
  // Held at 1 so that a reference taken and dropped during teardown cannot destroy it twice.
  referenceCount_ = 1;
  DeleteRecord(this);
}

HRESULT CreateClassObject(void* creator, REFIID iid, void** out) {
  ClassFactory* factory = NewRecord<ClassFactory>(reinterpret_cast<CreatorRoutine>(creator));
  RETURN_IF_NULL_ALLOC(factory);
  const HRESULT hr = factory->QueryInterface(iid, out);
  if (hr != S_OK) {
    DeleteRecord(factory);
    return hr;
  }
  return S_OK;
}

}  // namespace jotrelay
