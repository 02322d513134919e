// The library's exports and its entry point. The one DeliveryLibrary of the process lives from
// the load of the DLL to its unload.
#include <windows.h>

#include "common/memory.h"
#include "include/rillcore.h"
#include "rillcore/delivery_helper.h"
#include "rillcore/library.h"

using jotrelay::DeliveryHelperObject;
using jotrelay::DeliveryLibrary;

namespace {

DeliveryLibrary* g_library = nullptr;  // made at the load of the DLL

}  // namespace

// Refuses, with no helper written, a destination that routes to no sink.
extern "C" HRESULT WINAPI RillObtain(const char* destination, DeliveryHelper** helper) {
  if (helper == nullptr) return E_POINTER;
  *helper = nullptr;
  if (g_library == nullptr) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  *helper = DeliveryHelperObject::Obtain(g_library, destination, &hr);
  return hr;
}

// The optional routines are exported from here rather than from rillcore.def: that file is also
// the export list of the stand-in libraries, which need not offer them. --kill-at gives them
// their plain names.
extern "C" __declspec(dllexport) HRESULT WINAPI RillNoteRefusedSubmissions(ULONG refusedSinceStart) {
  if (g_library != nullptr) g_library->NoteRefusedSubmissions(refusedSinceStart);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI RillNoteReplayedEntries(ULONG replayedSinceStart) {
  if (g_library != nullptr) g_library->NoteReplayedEntries(replayedSinceStart);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI RillShutdown(ULONG timeoutMs) {
  if (g_library != nullptr) g_library->Shutdown(timeoutMs);
  return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    g_library = jotrelay::NewRecord<DeliveryLibrary>(instance);
    return g_library != nullptr;
  }
  if (reason == DLL_PROCESS_DETACH && g_library != nullptr) {
    // The last resort, for a process that ends or unloads the library without RillShutdown:
    // no thread is stopped here. A sending thread holds a reference on the library, so an
    // unload comes only once every one has left; at a process exit the platform has ended
    // them already, and what they had not sent is in the spools, for the next process.
    const bool processExit = reserved != nullptr;
    g_library->Unload(processExit);
    if (!processExit) {
      DeliveryHelperObject::ReleaseSpare();
      jotrelay::DeleteRecord(g_library);
      g_library = nullptr;
    }
  }
  return TRUE;
}
