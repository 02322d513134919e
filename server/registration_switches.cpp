// The scan of the command line for RegServer and UnregServer, and the two runs they start.
#include "registration_switches.h"

#include "server_module.h"

namespace {

constexpr UINT kApplicationIdScript = 100;

}  // namespace

const char* FindSwitch(const char* text, const char* markers) {
  for (; *text != '\0'; ++text) {
    for (const char* marker = markers; *marker != '\0'; ++marker) {
      if (*text == *marker) return text + 1;
    }
  }
  return nullptr;
}

SwitchScan ScanSwitches(const char* commandLine) {
  if (commandLine == nullptr) return SwitchScan{false, S_OK};
  // The whole rest of the line must be the switch: nothing may follow it, not even a blank.
  for (const char* token = FindSwitch(commandLine, "-/"); token != nullptr; token = FindSwitch(token, "-/")) {
    if (lstrcmpiA(token, "UnregServer") == 0) {
      // The application identifier's script does not decide the exit code.
      (void)g_serverModule.ApplyRegistryResource(kApplicationIdScript, FALSE);
      return SwitchScan{true, g_serverModule.UnregisterClasses()};
    }
    if (lstrcmpiA(token, "RegServer") == 0) {
      (void)g_serverModule.ApplyRegistryResource(kApplicationIdScript, TRUE);
      return SwitchScan{true, g_serverModule.RegisterClasses(TRUE)};
    }
  }
  return SwitchScan{false, S_OK};
}
