#include "server/server_module.h"

#include <objbase.h>

#include "common/result_macros.h"

#include "common/unique_handle.h"

namespace jotrelay {

ServerModule g_serverModule;

HRESULT ServerModule::Initialize(ObjectMapEntry* map, HINSTANCE moduleInstance) {
  if (recordSize < kServerModuleRecordSize) return E_INVALIDARG;
  lockCount = 0;
  lockTaken = 0;
  objectMap = map;
  typeLibInstance = moduleInstance;
  instance = moduleInstance;
  return S_OK;
}

LONG ServerModule::Lock() {
  const LONG count = InterlockedIncrement(&lockCount);
  if (lockTaken == 0) InterlockedExchange(&lockTaken, 1);
  return count;
}

LONG ServerModule::Unlock() {
  const LONG count = InterlockedDecrement(&lockCount);
  if (count == 0) PostThreadMessageA(mainThreadId, WM_QUIT, 0, 0);
  return count;
}

namespace {

HRESULT PublishClassObject(ObjectMapEntry& row, DWORD classContext, DWORD flags) {
  ComPtr<IUnknown> classObject;
  RETURN_IF_FAILED(row.createClassObject(reinterpret_cast<void*>(row.createObject), IID_IUnknown,
                                         classObject.put_void()));
  // After a registration the runtime holds its own reference; ours goes with classObject.
  return CoRegisterClassObject(*row.classId, classObject.get(), classContext, flags, &row.registrationCookie);
}

}  // namespace

HRESULT ServerModule::PublishClassObjects(DWORD classContext, DWORD flags) {
  HRESULT hr = S_OK;
  for (ObjectMapEntry* row = objectMap; row != nullptr && row->classId != nullptr && hr == S_OK; ++row) {
    hr = PublishClassObject(*row, classContext, flags);
  }
  return hr;
}

HRESULT ServerModule::WithdrawClassObjects() {
  HRESULT hr = S_OK;
  for (ObjectMapEntry* row = objectMap; row != nullptr && row->classId != nullptr && hr == S_OK; ++row) {
    hr = CoRevokeClassObject(row->registrationCookie);
    if (SUCCEEDED(hr)) row->registrationCookie = 0;
  }
  return hr;
}

}  // namespace jotrelay
