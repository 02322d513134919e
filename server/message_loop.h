// The main thread's serving loop.
#pragma once

#include <windows.h>

#include "server/server_module.h"

namespace jotrelay {

// A server that has had no lock within this time ends by itself: clients that activate at the
// same moment can each launch a server ("-Embedding"), and the extras never receive an object;
// one started by hand, or with an unknown switch, that no client reaches ends the same way.
inline constexpr DWORD kLaunchGracePeriodMs = 60 * 1000;

// When the loop withdraws the class objects and when it gives up waiting for a first client.
struct ServingRules {
  // Non-zero: the loop ends once this time has passed without a single lock.
  DWORD launchGracePeriodMs = 0;
  // How long the class objects stay published after the count has dropped to zero, so that a
  // client that creates, uses and releases in a loop finds the running server instead of one
  // that is going away. 0 withdraws at the first drop to zero.
  DWORD lingerMs = 0;
};

// Pumps the calling thread's messages (it must be module.mainThreadId) until the count has
// dropped to zero and stayed there for the linger; a lock taken within the linger keeps it
// serving, and its next drop to zero starts the linger again. Then it withdraws the class
// objects, dispatches what is already queued (an activation that arrived just in time) and ends
// if no lock is held; otherwise it serves on until the count drops to zero again, with no new
// client able to arrive. Returns the withdrawal's result.
HRESULT ServeUntilUnlocked(ServerModule& module, const ServingRules& rules);

}  // namespace jotrelay
