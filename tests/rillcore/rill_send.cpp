// rill_send DLL DESTINATION DETAIL PAYLOAD...
// Loads the given copy of rillcore.dll, delivers one entry per payload in the server's call
// order, and exits: one short-lived "server process" for the restart scenario. Prints each
// failure; exit code 1 when any entry failed. \xHH in a payload is the byte HH.
// RILL_SEND_REPEAT=N: the one payload N times, as "<k> <payload>" for k = 1..N, printing k on
// standard output once entry k was accepted (for a test that kills the process midway).
// RILL_SEND_LINGER_MS: before exiting, wait up to that long for the library's sending threads to
// show nothing pending in rillcore-status.ini, as the server lingers after its last client.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tests/rillcore/rill_client.h"
#include "tests/rillcore/rill_driver.h"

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
  if (!LoadNamedLibrary(&library, argv[1])) return 2;
  int failures = 0;
  char repeat[16] = "";
  if (GetEnvironmentVariableA("RILL_SEND_REPEAT", repeat, sizeof(repeat)) != 0) {
    const unsigned long count = strtoul(repeat, nullptr, 10);
    const std::string payload = Decode(argv[4]);
    for (unsigned long k = 1; k <= count; ++k) {
      if (FAILED(library.Send(argv[2], argv[3], (std::to_string(k) + " " + payload).c_str()))) {
        ++failures;
        continue;
      }
      printf("%lu\n", k);
      fflush(stdout);
    }
    argc = 4;  // the payload is used up
  }
  for (int i = 4; i < argc; ++i) {
    const HRESULT hr = library.Send(argv[2], argv[3], Decode(argv[i]).c_str());
    if (FAILED(hr)) {
      fprintf(stderr, "entry %d: 0x%08lX\n", i - 3, static_cast<unsigned long>(hr));
      ++failures;
    }
  }
  LingerWhilePending(argv[1]);
  // Leave without RillShutdown or FreeLibrary: the library's last resort, for a process that ends
  // without the call, writes the status at the exit, and what was not sent waits in the spool.
  ExitProcess(failures == 0 ? 0 : 1);
}
