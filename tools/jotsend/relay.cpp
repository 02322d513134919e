#include "tools/jotsend/relay.h"

namespace jotrelay {

bool IsTransientActivationFailure(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_CALL_FAILED):
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
    case E_FAIL:
      return true;
    default:
      return false;
  }
}

bool IsDisconnectionBeforeAcceptance(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
      return true;
    default:
      return false;
  }
}

void NoteRetry(const char* what, HRESULT hr, int attempt) {
  if (!Verbose()) return;
  Complain("jotsend: %s failed with HRESULT 0x%08lX; trying again (attempt %d of %d)\n", what,
           static_cast<unsigned long>(hr), attempt + 1, kAttempts);
}

}  // namespace jotrelay
