// The entry routine of jotrelay.exe: registers or unregisters when a switch asks for it,
// otherwise serves CJotrelay until the last lock is gone.
#include <windows.h>
#include <objbase.h>

#include "message_loop.h"
#include "object_map.h"
#include "registration_switches.h"
#include "server_module.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  const char* commandLine = GetCommandLineA();
  (void)CoInitialize(nullptr);

  g_serverModule.recordSize = kServerModuleRecordSize;
  (void)g_serverModule.Initialize(g_objectMap, instance);
  g_serverModule.mainThreadId = GetCurrentThreadId();

  HRESULT exitCode = S_OK;
  const SwitchScan scan = ScanSwitches(commandLine);
  if (scan.ranRegistration) {
    exitCode = scan.result;
  } else {
    // Publication failing changes nothing here: the loop still runs (and a launched server still
    // ends after its grace period).
    (void)g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    const DWORD gracePeriod = StartedByComRuntime(commandLine) ? kLaunchGracePeriodMs : 0;
    (void)ServeUntilUnlocked(g_serverModule, gracePeriod);
  }

  CoUninitialize();
  // The process exit code carries all 32 bits of the HRESULT.
  return static_cast<int>(exitCode);
}
