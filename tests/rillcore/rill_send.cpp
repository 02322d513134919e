// rill_send DLL DESTINATION DETAIL PAYLOAD...
// Loads the given copy of rillcore.dll, delivers one entry per payload in the server's call
// order, and exits: one short-lived "server process" for the restart scenario. Prints each
// failure; exit code 1 when any entry failed. \xHH in a payload is the byte HH.
#include <stdio.h>

#include <stdlib.h>

#include <string>

#include "rill_client.h"

// \xHH in a payload stands for that ANSI byte: command lines cross the Unix locale, bytes do not.
static std::string Decode(const char* text) {
  std::string bytes;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'x' && p[2] != '\0' && p[3] != '\0') {
      const char hex[3] = {p[2], p[3], '\0'};
      bytes += static_cast<char>(strtoul(hex, nullptr, 16));
      p += 3;
    } else {
      bytes += *p;
    }
  }
  return bytes;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: rill_send DLL DESTINATION DETAIL PAYLOAD...\n");
    return 2;
  }
  RillLibrary library;
  if (!library.Load(argv[1])) {
    fprintf(stderr, "cannot load %s: %lu\n", argv[1], GetLastError());
    return 2;
  }
  int failures = 0;
  for (int i = 4; i < argc; ++i) {
    const HRESULT hr = library.Send(argv[2], argv[3], Decode(argv[i]).c_str());
    if (FAILED(hr)) {
      fprintf(stderr, "entry %d: 0x%08lX\n", i - 3, static_cast<unsigned long>(hr));
      ++failures;
    }
  }
  // Leave without FreeLibrary, the way the server ends: the process exit unloads the library.
  ExitProcess(failures == 0 ? 0 : 1);
}
