// jr_launch: runs the command line held in JOTRELAY_LAUNCH_COMMAND exactly as given and reports
// its full 32-bit exit code: printed as "exit code 0x........" and returned as its own.
#include <windows.h>

#include <cstdio>

#include "tests/support/process_launch.h"

int main() {
  char command[32768];
  const DWORD length = GetEnvironmentVariableA("JOTRELAY_LAUNCH_COMMAND", command, sizeof(command));
  if (length == 0 || length >= sizeof(command)) {
    std::fprintf(stderr, "jr_launch: set JOTRELAY_LAUNCH_COMMAND to the command line to run\n");
    return 2;
  }
  DWORD exitCode = 0;
  const DWORD status = RunCommandLine(command, 120000, &exitCode);
  if (status != ERROR_SUCCESS) {
    std::fprintf(stderr, "jr_launch: could not run the command: error %lu\n", status);
    return 3;
  }
  std::printf("exit code 0x%08lX\n", exitCode);
  std::fflush(stdout);
  return static_cast<int>(exitCode);
}
