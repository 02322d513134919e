#include "message_loop.h"

namespace {

bool IsWordBoundary(char c) { return c == '\0' || c == ' ' || c == '\t'; }

// Dispatches what is already queued, so that an activation that arrived just behind the quit
// message is served instead of being cut off.
void DispatchQueuedMessages() {
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message != WM_QUIT) DispatchMessageA(&message);
  }
}

}  // namespace

bool StartedByComRuntime(const char* commandLine) {
  static const char kWord[] = "embedding";
  if (commandLine == nullptr) return false;
  for (const char* p = commandLine; *p != '\0'; ++p) {
    if ((*p != '-' && *p != '/') || (p != commandLine && !IsWordBoundary(p[-1]))) continue;
    // Compared byte by byte, so the scan never reads past the end of a short tail.
    const char* q = p + 1;
    const char* w = kWord;
    while (*w != '\0' && (*q | 0x20) == *w) ++q, ++w;
    if (*w == '\0' && IsWordBoundary(*q)) return true;
  }
  return false;
}

HRESULT ServeUntilUnlocked(ServerModule& module, DWORD launchGracePeriodMs) {
  UINT_PTR graceTimer = 0;
  if (launchGracePeriodMs != 0 && module.lockTaken == 0) {
    graceTimer = SetTimer(nullptr, 0, launchGracePeriodMs, nullptr);
  }
  bool withdrawn = false;
  HRESULT withdrawal = S_OK;
  for (;;) {
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
      if (graceTimer != 0 && message.message == WM_TIMER && message.hwnd == nullptr &&
          message.wParam == graceTimer) {
        KillTimer(nullptr, graceTimer);
        graceTimer = 0;
        if (module.lockTaken == 0) break;  // no client ever came
        continue;
      }
      DispatchMessageA(&message);
    }
    if (!withdrawn) {
      withdrawal = module.WithdrawClassObjects();
      withdrawn = true;
    }
    DispatchQueuedMessages();
    // The count may have risen again after the quit message was posted; with the class object
    // withdrawn no new client can arrive, so serving on until the next drop to zero ends it.
    if (module.lockCount <= 0) break;
  }
  if (graceTimer != 0) KillTimer(nullptr, graceTimer);
  return withdrawal;
}
