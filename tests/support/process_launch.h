// Runs an exact Windows command line (no quoting added) and reads its full exit code.
#pragma once

#include <windows.h>

// ERROR_SUCCESS with *exitCode set; the CreateProcessA error; or WAIT_TIMEOUT, after which the
// process is terminated.
DWORD RunCommandLine(const char* commandLine, DWORD timeoutMilliseconds, DWORD* exitCode);
