// What a run of jotrelay.exe does, as its command line says.
#pragma once

#include <windows.h>

namespace jotrelay {

enum class RunMode {
  kServeStartedByHand,  // no switch, or one it does not know: serves until a client has come and
                        // every lock is gone, or until no client came within the grace period
  kServeLaunched,       // "-Embedding": the COM runtime launched it for a client
  kRegister,            // RegServer
  kUnregister,          // UnregServer
};

// The one reading of the command line (the program's path included, as GetCommandLineA gives
// it); a null line is a run by hand.
// - RegServer and UnregServer, in any case, after a "-" or "/", must be the whole rest of the
//   line: nothing may follow, not even a blank. They win over "-Embedding".
// - "-Embedding" or "/Embedding", in any case, counts as a word of its own: at the start of the
//   line or after a blank or tab, and followed by the end, a blank or a tab.
[[nodiscard]] RunMode ParseRunMode(const char* commandLine);

}  // namespace jotrelay
