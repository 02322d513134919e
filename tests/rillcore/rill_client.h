// Test side of the delivery library: loads a copy of the product rillcore.dll from a folder of
// its own (so its rillcore.ini, logs, spool and status never meet another test's) and drives it
// in the server's call order.
#pragma once

#include <windows.h>

#include <string>

#include "include/rillcore.h"

// A Linux path as Wine sees it, on drive Z:.
inline std::string LinuxToWindows(const std::string& linux) {
  std::string path = "Z:" + linux;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// The build tree (the Linux path CTest hands over) as a Windows path.
inline std::string BuildFolder() {
  char linux[MAX_PATH] = "";
  GetEnvironmentVariableA("JOTRELAY_BUILD_DIR", linux, sizeof(linux));
  return LinuxToWindows(linux);
}

class RillLibrary {
 public:
  RillLibrary() = default;
  ~RillLibrary() { Unload(); }
  RillLibrary(const RillLibrary&) = delete;
  RillLibrary& operator=(const RillLibrary&) = delete;

  // dllPath: full path of a copy of rillcore.dll.
  bool Load(const std::string& dllPath) {
    module_ = LoadLibraryA(dllPath.c_str());
    if (module_ == nullptr) return false;
    obtain_ = reinterpret_cast<decltype(&RillObtain)>(GetProcAddress(module_, "RillObtain"));
    return obtain_ != nullptr;
  }
  // As the server leaves it: RillShutdown, then the unload.
  void Unload() {
    if (module_ != nullptr) {
      const auto shutdown = reinterpret_cast<RillShutdownRoutine>(GetProcAddress(module_, "RillShutdown"));
      if (shutdown != nullptr) shutdown(3000);
      FreeLibrary(module_);
    }
    module_ = nullptr;
    obtain_ = nullptr;
  }
  decltype(&RillObtain) obtain() const { return obtain_; }

  // The server's sequence for one entry. Returns the first failure, else Finish's result.
  HRESULT Send(const char* destination, const char* detail, const char* payload, ULONG length) {
    DeliveryHelper* helper = nullptr;
    HRESULT hr = obtain_(destination, &helper);
    if (SUCCEEDED(hr)) hr = helper->lpVtbl->TakePayload(helper, payload, length);
    if (SUCCEEDED(hr)) hr = helper->lpVtbl->TakeDestination(helper, destination);
    if (SUCCEEDED(hr)) hr = helper->lpVtbl->TakeDetail(helper, detail);
    if (helper != nullptr) {
      const HRESULT finished = helper->lpVtbl->Finish(helper);
      if (SUCCEEDED(hr)) hr = finished;
      helper->lpVtbl->Release(helper);
    }
    return hr;
  }
  HRESULT Send(const char* destination, const char* detail, const char* payload) {
    return Send(destination, detail, payload, payload != nullptr ? static_cast<ULONG>(lstrlenA(payload)) : 0);
  }

 private:
  HMODULE module_ = nullptr;
  decltype(&RillObtain) obtain_ = nullptr;
};
