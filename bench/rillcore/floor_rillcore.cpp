// A rillcore.dll with no sink behind its helper: Finish writes the payload it was given, as it
// stands, with one WriteFile on an append handle like the file sink's. Driven with the file
// sink's own line as the payload, it is the floor of any file sink behind the server's
// helper calls: what those calls and the write cost together, with nothing formatted, copied,
// counted or locked.
#include <windows.h>

#include "include/rillcore.h"

namespace {

HANDLE g_file = INVALID_HANDLE_VALUE;
HMODULE g_module = nullptr;

struct FloorHelper {
  DeliveryHelper base;
  const char* payload;
  ULONG length;
};

// floor.log beside the library.
HANDLE OpenFloorFile() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(g_module, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return INVALID_HANDLE_VALUE;
  char* name = path + length;
  while (name > path && name[-1] != '\\') --name;
  if (name - path + sizeof("floor.log") > MAX_PATH) return INVALID_HANDLE_VALUE;
  lstrcpyA(name, "floor.log");
  return CreateFileA(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

FloorHelper* From(DeliveryHelper* helper) { return reinterpret_cast<FloorHelper*>(helper); }

HRESULT WINAPI FloorQueryInterface(DeliveryHelper*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
ULONG WINAPI FloorReference(DeliveryHelper*) { return 1; }
HRESULT WINAPI FloorTake(DeliveryHelper*, const char*) { return S_OK; }
HRESULT WINAPI FloorReserved(DeliveryHelper*) { return E_NOTIMPL; }
HRESULT WINAPI FloorTakePayload(DeliveryHelper* helper, const char* payload, ULONG length) {
  From(helper)->payload = payload;
  From(helper)->length = payload != nullptr ? length : 0;
  return S_OK;
}
// Reads the payload after its own call, which the product library never does: the benchmark
// keeps it alive until Release.
HRESULT WINAPI FloorFinish(DeliveryHelper* helper) {
  if (g_file == INVALID_HANDLE_VALUE) g_file = OpenFloorFile();
  DWORD written = 0;
  if (!WriteFile(g_file, From(helper)->payload, From(helper)->length, &written, nullptr)) return E_FAIL;
  return S_OK;
}

const DeliveryHelperVtbl kFloorTable = {FloorQueryInterface, FloorReference, FloorReference,
                                        FloorTake,           FloorReserved,  FloorReserved,
                                        FloorFinish,         FloorTakePayload, FloorTake};

// One helper for the one thread that calls: the product library keeps its last one too.
FloorHelper g_helper = {{&kFloorTable}, nullptr, 0};

}  // namespace

extern "C" HRESULT WINAPI RillObtain(const char*, DeliveryHelper** helper) {
  *helper = &g_helper.base;
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  if (reason == DLL_PROCESS_DETACH && g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
  return TRUE;
}
