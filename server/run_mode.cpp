#include "server/run_mode.h"

namespace jotrelay {

namespace {

bool IsSwitchMarker(char c) { return c == '-' || c == '/'; }
bool IsWordBoundary(char c) { return c == '\0' || c == ' ' || c == '\t'; }

// The length of word when text starts with it in any case (ASCII letters), else 0. Compared
// byte by byte, so a short tail is never read past its end.
int MatchesWord(const char* text, const char* word) {
  int i = 0;
  for (; word[i] != '\0'; ++i) {
    if ((text[i] | 0x20) != word[i]) return 0;
  }
  return i;
}

}  // namespace

RunMode ParseRunMode(const char* commandLine) {
  if (commandLine == nullptr) return RunMode::kServeStartedByHand;
  for (const char* p = commandLine; *p != '\0'; ++p) {
    if (!IsSwitchMarker(*p)) continue;
    if (lstrcmpiA(p + 1, "UnregServer") == 0) return RunMode::kUnregister;
    if (lstrcmpiA(p + 1, "RegServer") == 0) return RunMode::kRegister;
  }
  for (const char* p = commandLine; *p != '\0'; ++p) {
    if (!IsSwitchMarker(*p) || (p != commandLine && !IsWordBoundary(p[-1]))) continue;
    const int length = MatchesWord(p + 1, "embedding");
    if (length != 0 && IsWordBoundary(p[1 + length])) return RunMode::kServeLaunched;
  }
  return RunMode::kServeStartedByHand;
}

}  // namespace jotrelay
