// A local server that answers IJotrelay and does nothing: the baseline that the benchmarks hold
// jotrelay.exe against. Same apartment, same loop, same lifetime rule; no queue, no worker.
// With "-linger MS" on its command line it keeps its class after the last client for that long,
// as jotrelay.exe does, and serves a client that comes back meanwhile; without, it ends at once.
#include <windows.h>
#include <objbase.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include "bench/server/bare_identifiers.h"
#include "include/jotrelay.h"

namespace {

volatile LONG g_locks = 0;
DWORD g_mainThread = 0;

void Lock() { InterlockedIncrement(&g_locks); }
void Unlock() {
  if (InterlockedDecrement(&g_locks) == 0) PostThreadMessageA(g_mainThread, WM_QUIT, 0, 0);
}

class BareRelay final : public IJotrelay {
 public:
  BareRelay() { Lock(); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IJotrelay)) return E_NOINTERFACE;
    *out = static_cast<IJotrelay*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&count_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG count = InterlockedDecrement(&count_);
    if (count == 0) {
      delete this;
      Unlock();
    }
    return count;
  }
  HRESULT STDMETHODCALLTYPE SubmitLogEntry(BSTR, BSTR, BSTR) override { return S_OK; }

 private:
  volatile LONG count_ = 1;
};

class BareFactory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static storage
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    BareRelay* relay = new (std::nothrow) BareRelay();
    if (relay == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = relay->QueryInterface(iid, out);
    relay->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      Lock();
    } else {
      Unlock();
    }
    return S_OK;
  }
};

BareFactory g_factory;

}  // namespace

// The "-linger MS" switch, or 0.
UINT LingerMs(const char* commandLine) {
  const char* found = strstr(commandLine, "-linger ");
  return found == nullptr ? 0 : static_cast<UINT>(strtoul(found + 8, nullptr, 10));
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) {
  (void)CoInitialize(nullptr);
  g_mainThread = GetCurrentThreadId();
  const UINT lingerMs = LingerMs(commandLine);
  DWORD cookie = 0;
  (void)CoRegisterClassObject(kBareServerClassId, &g_factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  MSG message;
  UINT_PTR linger = 0;
  for (;;) {
    const BOOL got = GetMessageA(&message, nullptr, 0, 0);
    if (got < 0) break;
    if (got == 0) {  // the last client has gone
      if (lingerMs == 0) break;
      linger = SetTimer(nullptr, linger, lingerMs, nullptr);
      if (linger == 0) break;
      continue;
    }
    if (linger != 0 && message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == linger) {
      KillTimer(nullptr, linger);
      linger = 0;
      if (g_locks <= 0) break;  // a client that came back posts the next quit when it goes
      continue;
    }
    DispatchMessageA(&message);
  }
  (void)CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
