// The server's own settings, which the administrator sets as REG_DWORD values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Jotrelay. A missing key or value, or a value that is not a
// REG_DWORD, gives the default.
#pragma once

#include <windows.h>

namespace jotrelay {

constexpr char kServerSettingsKey[] = "SOFTWARE\\Jotrelay";
constexpr char kQueueLimitValue[] = "QueueLimitMB";
constexpr char kLingerValue[] = "LingerMs";
constexpr DWORD kDefaultQueueLimitMB = 64;
constexpr DWORD kDefaultLingerMs = 5000;

struct ServerSettings {
  DWORD queueLimitMB = kDefaultQueueLimitMB;  // queued text the server holds at most
  DWORD lingerMs = kDefaultLingerMs;          // class objects stay published after the last lock
};

// Read once per server run, on the thread that starts serving.
ServerSettings ReadServerSettings();
// One value; `fallback` when it is missing or not a REG_DWORD.
DWORD ReadServerSetting(const char* valueName, DWORD fallback);

}  // namespace jotrelay
