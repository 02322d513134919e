// What the short-lived driver programs of the delivery library (rill_send, rill_clients) share:
// the copy of rillcore.dll the command line names, loaded, and the linger before the process
// ends, as the server lingers after its last client.
#pragma once

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/rillcore/rill_client.h"

// False, said on standard error, when the library did not load.
inline bool LoadNamedLibrary(RillLibrary* library, const char* dll) {
  if (library->Load(dll)) return true;
  fprintf(stderr, "cannot load %s: %lu\n", dll, GetLastError());
  return false;
}

// Whether the status file beside `dll` shows no sink with entries pending.
inline bool NothingPending(const std::string& dll) {
  const std::string status = dll.substr(0, dll.find_last_of('\\') + 1) + "rillcore-status.ini";
  FILE* file = fopen(status.c_str(), "rb");
  if (file == nullptr) return false;
  char line[1024];
  bool pending = false;
  while (fgets(line, sizeof(line), file) != nullptr) {
    if (strncmp(line, "pending=", 8) == 0 && strtoull(line + 8, nullptr, 10) != 0) pending = true;
  }
  fclose(file);
  return !pending;
}

// RILL_SEND_LINGER_MS: waits up to that long for the library's sending threads to show nothing
// pending in the status file beside `dll`; no wait without it.
inline void LingerWhilePending(const std::string& dll) {
  char linger[16] = "";
  if (GetEnvironmentVariableA("RILL_SEND_LINGER_MS", linger, sizeof(linger)) == 0) return;
  const DWORD lingerMs = strtoul(linger, nullptr, 10);
  for (const DWORD start = GetTickCount(); GetTickCount() - start < lingerMs && !NothingPending(dll);) Sleep(50);
}
