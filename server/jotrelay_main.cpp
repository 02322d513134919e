// The entry routine of jotrelay.exe: registers or unregisters when a switch asks for it,
// otherwise serves until the last lock is gone.
#include <windows.h>
#include <objbase.h>

#include "server/message_loop.h"
#include "server/object_map.h"
#include "server/run_mode.h"
#include "server/server_module.h"
#include "server/server_settings.h"
#include "server/teardown_bound.h"

namespace jotrelay {

namespace {

// Every serving run gives up on a client that never comes, so that a server started by hand, or
// with a switch it does not know, does not serve for good. A server the COM runtime launched also
// lingers after its last client; one started by hand ends at its last release.
ServingRules RulesFor(RunMode mode, const ServerSettings& settings) {
  ServingRules rules;
  rules.launchGracePeriodMs = kLaunchGracePeriodMs;
  if (mode == RunMode::kServeLaunched) rules.lingerMs = settings.lingerMs;
  return rules;
}

}  // namespace

}  // namespace jotrelay

using namespace jotrelay;

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  // The result is not examined: a failure leaves publication to fail, and the run to end.
  (void)CoInitialize(nullptr);

  g_serverModule.recordSize = kServerModuleRecordSize;
  // Cannot fail: the record size is set just above.
  (void)g_serverModule.Initialize(g_objectMap, instance);
  g_serverModule.mainThreadId = GetCurrentThreadId();

  HRESULT exitCode = S_OK;
  const RunMode mode = ParseRunMode(GetCommandLineA());
  if (mode == RunMode::kRegister || mode == RunMode::kUnregister) {
    exitCode = g_serverModule.RunRegistrationSwitch(mode == RunMode::kRegister);
  } else {
    const ServerSettings settings = ReadServerSettings();
    HandDownToDelivery(settings);
    // Publication failing changes nothing here: the loop still runs (and still ends after its
    // grace period).
    (void)g_serverModule.PublishClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
    // The withdrawal's result does not change the exit code of a serving run.
    (void)ServeUntilUnlocked(g_serverModule, RulesFor(mode, settings));
  }

  // Everything accepted has been delivered by now (the delivery thread's lock is gone).
  const TeardownBound bound(kTeardownBoundMs, static_cast<UINT>(exitCode));
  CoUninitialize();
  // The process exit code carries all 32 bits of the HRESULT.
  return static_cast<int>(exitCode);
}
