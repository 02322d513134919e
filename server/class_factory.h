// The class object of CJotrelay. It holds no server lock: a client that keeps only the class
// object does not keep the server running.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "server/server_module.h"

namespace jotrelay {

class ClassFactory final : public IClassFactory {
 public:
  explicit ClassFactory(CreatorRoutine creator) : creator_(creator) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  // Nulls *out; an outer unknown may ask only for IID_IUnknown (else CLASS_E_NOAGGREGATION).
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  // Every call takes (non-zero) or drops (0) one server lock; calls are not matched.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  void Destroy();

  volatile LONG referenceCount_ = 0;
  CreatorRoutine creator_;
};

// The ObjectMap's createClassObject: a ClassFactory that creates with `creator` (the row's
// createObject). On success the caller holds its only reference; E_OUTOFMEMORY when it cannot be
// allocated.
[[nodiscard]] HRESULT CreateClassObject(void* creator, REFIID iid, void** out);

}  // namespace jotrelay
