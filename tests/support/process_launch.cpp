#include "tests/support/process_launch.h"

#include <string>

DWORD RunCommandLine(const char* commandLine, DWORD timeoutMilliseconds, DWORD* exitCode) {
  std::string line(commandLine);  // CreateProcessA may write to its command line
  STARTUPINFOA startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return GetLastError();
  }
  CloseHandle(process.hThread);
  DWORD status = ERROR_SUCCESS;
  if (WaitForSingleObject(process.hProcess, timeoutMilliseconds) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 0xDEAD);
    status = WAIT_TIMEOUT;
  } else if (!GetExitCodeProcess(process.hProcess, exitCode)) {
    status = GetLastError();
  }
  CloseHandle(process.hProcess);
  return status;
}
