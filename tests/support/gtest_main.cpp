// The test programs' main: runs the tests, then returns only once every thread of the process
// has started.
//
// GoogleTest starts a thread that watches each thread which keeps per-thread state, the main
// thread's among them during the first test. On a loaded machine that thread may not have run
// yet when a short test ends, and Wine 8 ending a process while one of its threads is just
// starting kills it with SIGSEGV: the program has printed PASSED, yet the shell sees status 139.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The ids of the threads that have started, recorded by the loader's thread notification. Plain
// zero-initialised data: the main thread's notification comes before any constructor has run.
constexpr LONG kMaxStartedThreads = 4096;
DWORD g_startedThreads[kMaxStartedThreads];
LONG g_startedCount;
SRWLOCK g_startedLock = SRWLOCK_INIT;

void NTAPI OnThreadNotification(void* /*module*/, DWORD reason, void* /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH && reason != DLL_THREAD_ATTACH) return;
  AcquireSRWLockExclusive(&g_startedLock);
  if (g_startedCount < kMaxStartedThreads) g_startedThreads[g_startedCount++] = GetCurrentThreadId();
  ReleaseSRWLockExclusive(&g_startedLock);
}

bool HasStarted(DWORD threadId) {
  AcquireSRWLockShared(&g_startedLock);
  bool found = false;
  for (LONG i = 0; i < g_startedCount && !found; ++i) found = g_startedThreads[i] == threadId;
  ReleaseSRWLockShared(&g_startedLock);
  return found;
}

// True when every thread the process has now has passed its start; false if one has not, or
// the threads cannot be listed.
bool AllThreadsStarted() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  bool all = true;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more && all; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self && !HasStarted(entry.th32ThreadID)) all = false;
  }
  CloseHandle(snapshot);
  return all;
}

// Bounded: a thread that never starts costs this wait, not the run.
void WaitUntilAllThreadsStarted() {
  constexpr ULONGLONG kPatienceMilliseconds = 10000;
  const ULONGLONG deadline = GetTickCount64() + kPatienceMilliseconds;
  while (!AllThreadsStarted()) {
    if (GetTickCount64() >= deadline) {
      std::fprintf(stderr, "note: a thread of this process had not started after %llu ms\n",
                   kPatienceMilliseconds);
      return;
    }
    Sleep(1);
  }
}

}  // namespace

// The loader calls the entries between .CRT$XLA and .CRT$XLZ on every thread's start.
extern "C" __attribute__((used, section(".CRT$XLJ"))) const PIMAGE_TLS_CALLBACK
    jr_thread_notification = OnThreadNotification;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  WaitUntilAllThreadsStarted();
  return result;
}
