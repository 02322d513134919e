// Servers the benchmarks wait out: a run starts only once the servers of the one before (which
// linger after their last client) have ended, so that no client meets a server of another run.
// The benchmark's prefix is its own, so any process of that image is a benchmark's.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

inline bool AnyRunning(const wchar_t* image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
    found = lstrcmpiW(entry.szExeFile, image) == 0;
  }
  CloseHandle(snapshot);
  return found;
}

// False when a process of that image still runs after timeoutMs.
inline bool WaitUntilGone(const wchar_t* image, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (AnyRunning(image)) {
    if (GetTickCount64() > deadline) return false;
    Sleep(20);
  }
  return true;
}
