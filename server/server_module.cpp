#include "server_module.h"

#include <objbase.h>

#include "server_lock.h"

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
  IUnknown* classObject = nullptr;
  HRESULT hr = row.createClassObject(reinterpret_cast<void*>(row.createObject), IID_IUnknown,
                                     reinterpret_cast<void**>(&classObject));
  if (SUCCEEDED(hr)) {
    hr = CoRegisterClassObject(*row.classId, classObject, classContext, flags, &row.registrationCookie);
  }
  // After a registration the runtime holds its own reference; otherwise this destroys it.
  if (classObject != nullptr) classObject->Release();
  return hr;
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

LONG ServerLock() { return g_serverModule.Lock(); }
LONG ServerUnlock() { return g_serverModule.Unlock(); }
