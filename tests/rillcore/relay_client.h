// What the C++ clients of the server in these tests share: one object of the server through real
// activation, in a single-threaded apartment of the calling thread.
#pragma once

#include <windows.h>
#include <ole2.h>

#include <stdio.h>

#include "include/jotrelay.h"

// 0 with `*relay` an object of the server (the caller releases it and leaves the apartment);
// else the client's exit code: 2 when the apartment could not be entered, 1 when the activation
// failed, said on standard error.
inline int ActivateRelay(IJotrelay** relay) {
  *relay = nullptr;
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
  const HRESULT hr =
      CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, reinterpret_cast<void**>(relay));
  if (FAILED(hr)) {
    fprintf(stderr, "CoCreateInstance: 0x%08lX\n", static_cast<unsigned long>(hr));
    CoUninitialize();
    return 1;
  }
  return 0;
}
