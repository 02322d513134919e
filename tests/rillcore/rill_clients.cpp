// rill_clients DLL DESTINATION CLIENTS COUNT
// Loads the given copy of rillcore.dll and has CLIENTS threads deliver COUNT numbered entries
// each at once, as clients of one server do: payload "c<k> <n>" for n = 1..COUNT, detail "c<k>".
// RILL_CLIENTS_PAUSE_MS: each client pauses that long after every 20 entries, so that the
// entries flow for a while. RILL_SEND_LINGER_MS: before exiting, wait up to that long for
// rillcore-status.ini to show nothing pending. Exit code 1 when any entry was not accepted.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/rillcore/rill_client.h"
#include "tests/rillcore/rill_driver.h"

static DWORD EnvironmentNumber(const char* name) {
  char text[16] = "";
  return GetEnvironmentVariableA(name, text, sizeof(text)) != 0 ? strtoul(text, nullptr, 10) : 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: rill_clients DLL DESTINATION CLIENTS COUNT\n");
    return 2;
  }
  RillLibrary library;
  if (!LoadNamedLibrary(&library, argv[1])) return 2;
  const int clients = atoi(argv[3]);
  const int count = atoi(argv[4]);
  const DWORD pauseMs = EnvironmentNumber("RILL_CLIENTS_PAUSE_MS");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string name = "c" + std::to_string(c);
      for (int n = 1; n <= count; ++n) {
        const HRESULT hr = library.Send(argv[2], name.c_str(), (name + " " + std::to_string(n)).c_str());
        if (FAILED(hr)) {
          fprintf(stderr, "%s %d: 0x%08lX\n", name.c_str(), n, static_cast<unsigned long>(hr));
          ++failures;
        }
        if (pauseMs != 0 && n % 20 == 0) Sleep(pauseMs);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  LingerWhilePending(argv[1]);
  // Leave without FreeLibrary, the way the server ends: the process exit unloads the library.
  ExitProcess(failures == 0 ? 0 : 1);
}
