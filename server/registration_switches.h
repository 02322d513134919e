// The command-line switches that turn a run into registration or unregistration.
#pragma once

#include <windows.h>

struct SwitchScan {
  bool ranRegistration;  // a RegServer or UnregServer run was made
  HRESULT result;        // its HRESULT: the process exit code
};

// Finds "-" or "/" followed by RegServer or UnregServer at the very end of the command line
// and runs that registration against g_serverModule.
SwitchScan ScanSwitches(const char* commandLine);

// The position just after the first byte of text that is in markers, or null.
const char* FindSwitch(const char* text, const char* markers);
