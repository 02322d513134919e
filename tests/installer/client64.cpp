// A 64-bit client of the 32-bit server, as most programs on 64-bit Windows are: it resolves both
// ProgIDs, activates both classes out of process and submits one entry through each.
//   client64 DESTINATION PAYLOAD
// Exit code: 0 both entries were accepted; otherwise the failing HRESULT's step (1 to 6).
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <stdio.h>

#include "include/jotrelay.h"

namespace {

template <typename Interface>
struct Released {
  Interface* pointer = nullptr;
  ~Released() {
    if (pointer != nullptr) pointer->Release();
  }
};

int Fail(int step, const char* what, HRESULT hr) {
  fprintf(stderr, "client64: %s failed with HRESULT 0x%08lX\n", what, static_cast<unsigned long>(hr));
  return step;
}

int Submit(const wchar_t* destination, const wchar_t* payload) {
  CLSID relayClass, scriptingClass;
  HRESULT hr = CLSIDFromProgID(L"Jotrelay.Jotrelay.1", &relayClass);
  if (FAILED(hr)) return Fail(1, "CLSIDFromProgID(Jotrelay.Jotrelay.1)", hr);
  hr = CLSIDFromProgID(L"Jotrelay.Scripting", &scriptingClass);
  if (FAILED(hr)) return Fail(2, "CLSIDFromProgID(Jotrelay.Scripting)", hr);

  BSTR destinationText = SysAllocString(destination);
  BSTR payloadText = SysAllocString(payload);
  BSTR relayDetail = SysAllocString(L"client64");
  BSTR scriptingDetail = SysAllocString(L"client64-scripting");
  int result = 0;
  {
    Released<IJotrelay> relay;
    Released<IJotrelayScripting> scripting;
    hr = CoCreateInstance(relayClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay,
                          reinterpret_cast<void**>(&relay.pointer));
    if (FAILED(hr)) result = Fail(3, "CoCreateInstance(CJotrelay)", hr);
    if (result == 0) {
      hr = relay.pointer->SubmitLogEntry(destinationText, relayDetail, payloadText);
      if (FAILED(hr)) result = Fail(4, "IJotrelay::SubmitLogEntry", hr);
    }
    if (result == 0) {
      hr = CoCreateInstance(scriptingClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelayScripting,
                            reinterpret_cast<void**>(&scripting.pointer));
      if (FAILED(hr)) result = Fail(5, "CoCreateInstance(Jotrelay.Scripting)", hr);
    }
    if (result == 0) {
      hr = scripting.pointer->SubmitLogEntry(destinationText, scriptingDetail, payloadText);
      if (FAILED(hr)) result = Fail(6, "IJotrelayScripting::SubmitLogEntry", hr);
    }
  }
  SysFreeString(destinationText);
  SysFreeString(payloadText);
  SysFreeString(relayDetail);
  SysFreeString(scriptingDetail);
  return result;
}

}  // namespace

int main() {
  static_assert(sizeof(void*) == 8, "the point of this client is to be 64-bit");
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 3) {
    fprintf(stderr, "usage: client64 DESTINATION PAYLOAD\n");
    return 9;
  }
  int result = 8;
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    result = Submit(arguments[1], arguments[2]);
    CoUninitialize();
  }
  LocalFree(arguments);
  return result;
}
