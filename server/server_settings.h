// The server's own settings, which the administrator sets as REG_DWORD values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Jotrelay. A missing key or value, or a value that is not a
// REG_DWORD, gives the default. Read once per run, when the server starts; the delivery code
// gets its part handed down (HandDownToDelivery).
#pragma once

#include <windows.h>

#include "common/settings_key.h"
#include "forwarding/delivery_settings.h"

namespace jotrelay {

constexpr char kQueueLimitValue[] = "QueueLimitMB";
constexpr char kLingerValue[] = "LingerMs";
constexpr DWORD kDefaultQueueLimitMB = 64;
constexpr DWORD kDefaultLingerMs = 5000;

struct ServerSettings {
  DWORD queueLimitMB = kDefaultQueueLimitMB;  // queued text the server holds at most
  DWORD lingerMs = kDefaultLingerMs;          // class objects stay published after the last lock
};

// On the thread that starts serving.
ServerSettings ReadServerSettings();
// One value; `fallback` when it is missing or not a REG_DWORD.
DWORD ReadServerSetting(const char* valueName, DWORD fallback);

// Gives delivery what it needs of `settings`, with the server's module record as the record that
// keeps the server alive. Before the first object is made.
void HandDownToDelivery(const ServerSettings& settings);

}  // namespace jotrelay
