// The main thread's serving loop.
#pragma once

#include <windows.h>

#include "server_module.h"

// A server that the COM runtime launched for a client ("-Embedding") but that has had no lock
// within this time ends by itself: clients that activate at the same moment can each launch a
// server, and the extras never receive an object.
inline constexpr DWORD kLaunchGracePeriodMs = 60 * 1000;

// True when the command line carries the switch that the COM runtime appends when it launches a
// local server: "-Embedding" or "/Embedding" as a word of its own, in any case.
[[nodiscard]] bool StartedByComRuntime(const char* commandLine);

// Pumps the calling thread's messages (it must be module.mainThreadId) until the quit message
// arrives while no lock is held. The first quit message withdraws the class objects; a lock
// taken before the loop saw that message (a client that activated just in time) keeps it
// serving until the count drops to zero again. With a non-zero launchGracePeriodMs the loop also
// ends once that time has passed without a single lock. Returns the withdrawal's result.
HRESULT ServeUntilUnlocked(ServerModule& module, DWORD launchGracePeriodMs);
